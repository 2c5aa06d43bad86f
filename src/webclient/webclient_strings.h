// The browser side's own string table: the module's display name, the
// chooser texts and the error texts that reach the page ("Error"
// notifications). It is separate from the assistant's table, as each
// deliverable on the browser side carries its own texts.
//
//   const char* text = WebClientString(kWebClientErrorBase + 2);
//   // "Not allowed to queue more than %d files for sending"
#pragma once

#include <cstdint>

// Error n of the page's "Error" notifications is string kWebClientErrorBase + n.
inline constexpr int32_t kWebClientErrorBase = 10000;

inline constexpr int32_t kStrDisplayName = 100;     // "VDWebClient"
inline constexpr int32_t kStrPathColumn = 2000;     // "Path"
inline constexpr int32_t kStrUploadTitle = 2001;    // "Upload"
inline constexpr int32_t kStrDownloadTitle = 2002;  // "Download to Folder"

// Error numbers (string kWebClientErrorBase + number).
inline constexpr int kErrLaunchAssistant = 1;  // "Failed to launch Vondrel Assistant"
inline constexpr int kErrFileLimit = 2;        // %d: the file limit
inline constexpr int kErrNameTooLong = 3;      // %s: the file path, %d: 255
inline constexpr int kErrSystemError = 4;      // %s: a path, %d: the system error number
inline constexpr int kErrRequestTooLong = 5;   // %d: the longest request, in characters
inline constexpr int kErrNotUnicode = 6;       // a request with a lone surrogate
inline constexpr int kErrNoAnswer = 7;         // %d: the call time-out, in seconds
inline constexpr int kErrConnectionLost = 8;   // the assistant went away during the request
inline constexpr int kErrFolderTooLong = 9;    // %s: the file path, %d: 1023
// The same as 1 and 7, with what keeps the assistant from answering (%s).
inline constexpr int kErrLaunchAssistantBecause = 10;
inline constexpr int kErrNoAnswerBecause = 11;            // %d: the call time-out, in seconds
inline constexpr int kErrAssistantOutOfDescriptors = 12;  // the assistant runs out of file descriptors
inline constexpr int kErrNotReadable = 13;                // %s: a chosen path (or one below it) the user may not read
// %s: a link met on the way of a chosen path (or one below it) that someone
// else could have put there, which is not followed
inline constexpr int kErrUntrustedLink = 14;

// The UTF-8 text of string `id`, or null when the table has none. The texts
// are static; those of the errors are printf formats.
const char* WebClientString(int32_t id);
