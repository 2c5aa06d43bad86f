/*
 * Looks up a fixed text by its number with a binary search over a constant table. The rows must
 * stay in ascending id order, or the search can miss an id that is present. Errors stand at
 * kWebClientErrorBase plus their number, and the conversions in an error text must match, in order
 * and type, the arguments its sender passes.
 */
#include "webclient/webclient_strings.h"

#include <algorithm>
#include <iterator>

namespace {

// A row; its text is a string literal, so the pointer handed out stays valid for the whole run.
struct StringEntry {
    int32_t id;
    const char* text;
};

// Sorted by id.
constexpr StringEntry kWebClientStrings[] = {
    {kStrDisplayName, "VDWebClient"},
    {kStrPathColumn, "Path"},
    {kStrUploadTitle, "Upload"},
    {kStrDownloadTitle, "Download to Folder"},
    {kWebClientErrorBase, " "},
    {kWebClientErrorBase + kErrLaunchAssistant, "Failed to launch Vondrel Assistant"},
    {kWebClientErrorBase + kErrFileLimit, "Not allowed to queue more than %d files for sending"},
    {kWebClientErrorBase + kErrNameTooLong,
     "Could not add '%s' for upload - the file name exceeds the maximum length of %d characters"},
    {kWebClientErrorBase + kErrSystemError,
     "Could not add '%s' for upload - an operating system error has occurred (%d)"},
    {kWebClientErrorBase + kErrRequestTooLong,
     "Could not pass the request to Vondrel Assistant - it is longer than %d characters"},
    {kWebClientErrorBase + kErrNotUnicode, "Could not pass the request to Vondrel Assistant - it is not valid Unicode text"},
    {kWebClientErrorBase + kErrNoAnswer, "Vondrel Assistant did not answer within %d seconds"},
    {kWebClientErrorBase + kErrConnectionLost, "The connection to Vondrel Assistant was lost"},
    {kWebClientErrorBase + kErrFolderTooLong,
     "Could not add '%s' for upload - its folder path exceeds the maximum length of %d characters"},
    {kWebClientErrorBase + kErrLaunchAssistantBecause, "Failed to launch Vondrel Assistant: %s"},
    {kWebClientErrorBase + kErrNoAnswerBecause, "Vondrel Assistant did not answer within %d seconds: %s"},
    {kWebClientErrorBase + kErrAssistantOutOfDescriptors,
     "Could not pass the request to Vondrel Assistant - it is running but has no file descriptor left for it "
     "(too many open files)"},
    {kWebClientErrorBase + kErrNotReadable, "Could not add '%s' for upload - you may not read it (permission denied)"},
    {kWebClientErrorBase + kErrUntrustedLink,
     "Could not add what the link '%s' leads to for upload - someone else may have put the link there (it is another "
     "user's, or it stands in or below a folder that others may change), so it is not followed. Pick the file it "
     "leads to instead"},
};

}  // namespace

const char* WebClientString(int32_t id)
{
    const auto* end = std::end(kWebClientStrings);
    const auto* found = std::lower_bound(std::begin(kWebClientStrings), end, id,
                                         [](const StringEntry& entry, int32_t key) { return entry.id < key; });
    // lower_bound gives the first row whose id is not below the key, which need not be a match:
    // 10002 finds the file limit text, 101 lands on the row of 2000 and gives null, and 10015 runs
    // off the end and gives null too.
    return found != end && found->id == id ? found->text : nullptr;
}
