// The dropped-folder visitor: a walk node that queues every acceptable file
// below a dropped folder for sending to the drop's contact. Nothing in this
// system starts such a walk; the node is complete for the day a drop does.
//
//     auto root = std::make_unique<CWinAddDragItemNode>(WINFolder::FromPath(u"/home/u/drop"), app, drop);
//     uint32_t rc = WalkTree(std::move(root), true, false);
//
// A file is queued when it is not hidden, its path and relative path are
// shorter than 260 units, and its path, relative path and name are valid
// names (none of < > : " * ? | and the backslash, at most 255 units per
// name; a drive prefix "X:" is allowed). A shortcut must resolve to a file
// with a valid name. Refusals end the walk with 0xB0002 (too long) or
// 0xB0008 (not valid); a shortcut that cannot be resolved with its error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filesystem/fs_walk.h"

class CAssistantAppCommon;

inline constexpr uint32_t kDropErr_PathTooLong = 0xB0002;
inline constexpr uint32_t kDropErr_InvalidName = 0xB0008;

// What one drop queues its files with.
struct FolderDrop {
    uint32_t contactId = 0;
    int32_t options = 0;     // the job id of the queued files
    std::string senderText;  // their metadata (an XML property list), or empty
};

// 0 when the file may be queued, else kDropErr_PathTooLong or
// kDropErr_InvalidName. Paths are '/'-separated.
[[nodiscard]] uint32_t CheckDroppedFile(const std::u16string& fullPath, const std::u16string& relativePath,
                                        const std::u16string& name);

class CWinAddDragItemNode : public IFSNode {
public:
    CWinAddDragItemNode(std::unique_ptr<IFSObject> object, CAssistantAppCommon& application,
                        std::shared_ptr<const FolderDrop> drop);

    std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) override;
    uint32_t visitFolder(IFSFolder& folder) override;
    uint32_t visitFolderAlias(IFSFolderAlias& alias) override;
    uint32_t visitFile(IFSFile& file) override;

private:
    CAssistantAppCommon& mApplication;
    std::shared_ptr<const FolderDrop> mDrop;
};
