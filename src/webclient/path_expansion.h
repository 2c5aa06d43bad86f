// Expansion of chosen paths into upload entries.
//
// The user chooses files and folders (upload chooser, dropping); every file
// below a chosen folder becomes an entry whose relative path keeps the folder
// structure, starting at the chosen folder's own name:
//
//   chosen /data/Photos, holding a.jpg and 2020/b.jpg:
//     (/data/Photos/a.jpg,      "Photos/")
//     (/data/Photos/2020/b.jpg, "Photos/2020/")
//   chosen /data/notes.txt:       (/data/notes.txt, "")
//
// Hidden items (names starting with '.') are left out, a chosen one too
// (that one with a note: the user picked it).
// Shortcuts (symbolic links) are followed: the target is walked as a new
// chosen path, so a linked file gets an empty relative path and a linked
// folder's files relative paths that start at the target folder's name.
// A link is followed only where no one but the user or root could have put
// it there, the way to it and to its target judged as the assistant judges
// a picked file's (plat::RealPathByLinkRule): another user's link, or the
// user's own in or below a folder that others may change, is left out with
// a note (the upload sends only what the user picked, never what such a
// link leads to).
// A link that leads back into a folder the walk is inside (a cycle) is not
// followed, and the walk goes no deeper than kMaxWalkDepth folders and link
// hops. Only regular files become entries (no devices, pipes or sockets).
//
// Failures follow the system's last-error rules: the walk answers false with
// the thread's last error (plat::GetLastError) set and, where it knows one,
// the path that failed; a failure below ends every level above it.
//   2/3 (and other system codes) a path that cannot be read,
//   1168 a link whose target is missing,
//   1223 the per-file step refused an entry (already collected),
//   1921 deeper than kMaxWalkDepth.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Folders and link hops below a chosen path at most.
inline constexpr int kMaxWalkDepth = 256;

class ChosenPathWalker {
public:
    // Receives each file: its full path, its relative path ("" or ending in
    // '/') and its size. True when it was new; false stops the walk (1223).
    using FileStep = std::function<bool(const std::string& path, const std::string& relative, uint64_t size)>;

    enum class Skip {
        LinkCycle,  // a link back into a folder being walked
        NotUtf8,    // a name whose bytes are not UTF-8 (it cannot be named to the page)
        Hidden,     // a chosen path whose own name is hidden
        UntrustedLink,  // a link someone else could have put there (the path is that link)
    };
    // Told of each item left out for a reason the user should hear of.
    using SkipNote = std::function<void(Skip why, const std::string& path)>;

    explicit ChosenPathWalker(FileStep step, SkipNote note = {});

    // Walks one chosen path (UTF-8). On false the thread's last error tells
    // why and `errorPath` names the path that failed, when the walk knows one
    // (else it stays empty and the chosen path is meant).
    [[nodiscard]] bool Walk(const std::string& chosenPath, std::string& errorPath);

private:
    struct Frame;
    struct Item;
    [[nodiscard]] bool WalkTop(const std::string& path, int depth, const Frame* inside, std::string& errorPath);
    [[nodiscard]] bool VisitItem(const Item& item, const std::string& relative, const std::string& levelPath, int depth,
                                 const Frame* inside, std::string& errorPath);
    [[nodiscard]] bool WalkFolder(const std::string& folder, const std::string& relative, int depth,
                                  const Frame* inside, std::string& errorPath);

    FileStep mStep;
    SkipNote mNote;
};
