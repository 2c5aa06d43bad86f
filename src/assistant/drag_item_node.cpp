/*
 * Decides for each file met in a walk over a dropped folder whether it can be sent, and queues it
 * if so. CreateChildNode hands the application and the one shared drop down to each child, so a
 * file at any depth is queued with the same contact, options and metadata. visitFile runs
 * CheckDroppedFile before it queues and returns any refusal code as the visit's result.
 */
#include "assistant/drag_item_node.h"

#include "assistant/assistant_app_common.h"
#include "filesystem/fs_files.h"

#include <string_view>

namespace {

constexpr size_t kMaxDroppedPath = 260;  // units; this many or more is too long
constexpr size_t kMaxDroppedName = 255;

bool IsIllegalInPath(char16_t c)
{
    return c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'*' || c == u'?' || c == u'|' || c == u'\\';
}

bool IsValidDroppedName(std::u16string_view name)
{
    if (name.size() > kMaxDroppedName) return false;
    for (char16_t c : name)
        if (IsIllegalInPath(c) || c == u'/') return false;
    return true;
}

}  // namespace

uint32_t CheckDroppedFile(const std::u16string& fullPath, const std::u16string& relativePath,
                          const std::u16string& name)
{
    if (fullPath.size() >= kMaxDroppedPath || relativePath.size() >= kMaxDroppedPath) return kDropErr_PathTooLong;
    std::u16string_view path = fullPath;
    const auto isLetter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    // Only a leading drive prefix is cut: "C:/a.txt" is tested as "/a.txt", while a colon further
    // on, or one in the relative path, still refuses the file.
    if (path.size() >= 2 && isLetter(path[0]) && path[1] == u':') path.remove_prefix(2);
    for (char16_t c : path)
        if (IsIllegalInPath(c)) return kDropErr_InvalidName;
    std::u16string_view rest = relativePath;
    // "a/b.txt" is tested as "a", then as "b.txt", where find returns npos and the loop ends. An
    // empty part passes, so "a//b" and a trailing slash are accepted.
    while (!rest.empty()) {
        const size_t slash = rest.find(u'/');
        if (!IsValidDroppedName(rest.substr(0, slash))) return kDropErr_InvalidName;
        if (slash == std::u16string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return IsValidDroppedName(name) ? 0 : kDropErr_InvalidName;
}

CWinAddDragItemNode::CWinAddDragItemNode(std::unique_ptr<IFSObject> object, CAssistantAppCommon& application,
                                         std::shared_ptr<const FolderDrop> drop)
    : IFSNode(std::move(object)), mApplication(application), mDrop(std::move(drop))
{
}

std::unique_ptr<IFSNode> CWinAddDragItemNode::CreateChildNode(std::unique_ptr<IFSObject> child)
{
    return std::make_unique<CWinAddDragItemNode>(std::move(child), mApplication, mDrop);
}

uint32_t CWinAddDragItemNode::visitFolder(IFSFolder&)
{
    return 0;  // the walk lists its children
}

uint32_t CWinAddDragItemNode::visitFolderAlias(IFSFolderAlias&)
{
    return 0;  // a shortcut to a folder is not followed
}

uint32_t CWinAddDragItemNode::visitFile(IFSFile& file)
{
    if (file.IsHidden()) return 0;
    const std::u16string name = file.GetName();
    const std::u16string path = file.GetFullPath();
    const std::u16string relativePath = file.GetRelativePath();
    if (const uint32_t rc = CheckDroppedFile(path, relativePath, name); rc != 0) return rc;
    // The resolved target serves only this check; the queue receives the path of the shortcut
    // itself.
    if (fs_IsShortcutPath(path)) {
        std::u16string targetPath, targetName;
        bool isFolder = false;
        if (const uint32_t rc = fs_ResolveShortcut(path, targetPath, targetName, isFolder); rc != 0) return rc;
        if (!IsValidDroppedName(targetName)) return kDropErr_InvalidName;
    }
    mApplication.QueueFileForSending(mDrop->contactId, path, relativePath, mDrop->options, mDrop->senderText);
    return 0;
}
