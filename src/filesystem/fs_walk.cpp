/*
 * Walks a tree of file system objects breadth first, with nodes that decide what happens to each
 * object. WalkTree takes a node from its queue, calls Visit(), then queues what ExpandChildren()
 * returns. Visit() hands the node to its object as a visitor, which leads to the visit method for
 * that kind of object. The order matters to the mirror nodes: their visit makes the folder that
 * their children are then placed in. A non-zero result stops further visits and is what WalkTree
 * returns.
 */
#include "filesystem/fs_walk.h"

#include <deque>

#include "filesystem/fs_files.h"

// ---------------------------------------------------------------------------
// IFSNode

IFSNode::IFSNode(std::unique_ptr<IFSObject> object) : mObject(std::move(object)) {}

std::vector<std::unique_ptr<ITreeNode>> IFSNode::ExpandChildren(uint32_t& error)
{
    std::vector<std::unique_ptr<ITreeNode>> nodes;
    // An error from the listing does not discard the children that did arrive; they still become
    // nodes.
    std::vector<std::unique_ptr<IFSObject>> children = mObject->GetChildren(error);
    nodes.reserve(children.size());
    for (std::unique_ptr<IFSObject>& child : children) {
        std::unique_ptr<IFSNode> node;
        try {
            node = CreateChildNode(std::move(child));
        } catch (...) {
            node.reset();  // counted as a node that could not be made
        }
        if (node)
            nodes.push_back(std::move(node));
        else
            error = kFSWalkErr_NoNode;
    }
    return nodes;
}

uint32_t IFSNode::Visit()
{
    return mObject->Accept(*this);
}

// ---------------------------------------------------------------------------
// FSEachFileNode

FSEachFileNode::FSEachFileNode(std::unique_ptr<IFSObject> object, bool root) : IFSNode(std::move(object)), mRoot(root)
{
    // The objects the root lists share its record.
    if (mRoot) Object().WalkRecord()->SkipBrokenShortcuts(true);
}

// Below the root, a folder that cannot be fully listed is reported to FolderPassedOver and the
// walk continues with the children it gave. An error at the root is kept and ends the walk.
std::vector<std::unique_ptr<ITreeNode>> FSEachFileNode::ExpandChildren(uint32_t& error)
{
    std::vector<std::unique_ptr<ITreeNode>> children = IFSNode::ExpandChildren(error);
    if (error != 0 && !mRoot) {
        FolderPassedOver(error);
        error = 0;
    }
    return children;
}

// Folders are not passed to VisitEachFile; 0 lets WalkTree go on to list them.
uint32_t FSEachFileNode::visitFolder(IFSFolder&)
{
    return 0;
}

uint32_t FSEachFileNode::visitFolderAlias(IFSFolderAlias& alias)
{
    try {
        // Resolving the target lets the walk list the folder behind it.
        (void)alias.GetTarget();
    } catch (uint32_t) {
        // A shortcut whose target is gone lists nothing.
    }
    return 0;
}

// Hidden files and shortcuts are skipped without an error. A non-zero answer from VisitEachFile
// ends the whole walk.
uint32_t FSEachFileNode::visitFile(IFSFile& file)
{
    if (file.IsHidden()) return 0;
    const std::u16string path = file.GetFullPath();
    if (fs_IsShortcutPath(path)) return 0;
    return VisitEachFile(path);
}

// ---------------------------------------------------------------------------
// WalkTree

uint32_t WalkTree(std::unique_ptr<ITreeNode> root, bool recurse, bool visitRoot)
{
    uint32_t error = 0;
    bool first = true;
    std::deque<std::unique_ptr<ITreeNode>> queue;
    if (!root) return kFSWalkErr_Failed;
    queue.push_back(std::move(root));
    // For a root R with children A and B, and A1 inside A, the order is R, A, B, A1. A node is
    // destroyed at the end of its turn, before its children are visited, so children must not
    // point back into it.
    while (!queue.empty()) {
        std::unique_ptr<ITreeNode> node = std::move(queue.front());
        queue.pop_front();
        if (error != 0) continue;  // the first error wins: the rest are dropped unvisited
        if (!first || visitRoot) error = node->Visit();
        // Without recurse only the root is expanded: its children are visited but not listed. The
        // root is expanded even when visitRoot is false.
        if ((recurse || first) && error == 0) {
            first = false;
            for (std::unique_ptr<ITreeNode>& child : node->ExpandChildren(error))
                queue.push_back(std::move(child));
        }
    }
    return error;
}

// ---------------------------------------------------------------------------
// MirrorNode

MirrorNode::MirrorNode(std::unique_ptr<IFSObject> object, std::unique_ptr<IFSFolder> destination)
    : IFSNode(std::move(object)), mDestination(std::move(destination))
{
}

uint32_t MirrorNode::MirrorFolderOf(IFSObject& object)
{
    // Both steps may throw: an alias's name comes from its resolved target.
    try {
        // Kept in the node because CreateChildNode gives it to the children as their destination.
        mMirrored = mDestination->CreateSubfolder(object.GetName());
        return 0;
    } catch (...) {
        return kFSWalkErr_Failed;
    }
}

uint32_t MirrorNode::visitFolder(IFSFolder& folder)
{
    return MirrorFolderOf(folder);
}

// A folder alias is mirrored as a real folder, not as another alias.
uint32_t MirrorNode::visitFolderAlias(IFSFolderAlias& alias)
{
    return MirrorFolderOf(alias);
}

// Files are not copied: the mirror gets an alias to each.
uint32_t MirrorNode::visitFile(IFSFile& file)
{
    return file.MakeAlias(*mDestination);
}

std::unique_ptr<IFSNode> MirrorNode::CreateChildNode(std::unique_ptr<IFSObject> child)
{
    // Null when this node was not visited or its folder could not be made. IFSNode::ExpandChildren
    // catches the throw and reports kFSWalkErr_NoNode, so the number thrown here goes no further.
    if (!mMirrored) throw kFSWalkErr_Failed;
    // Each child owns its own clone, since this node is gone by the time the child is visited.
    return std::make_unique<MirrorNode>(std::move(child), mMirrored->Clone());
}

// ---------------------------------------------------------------------------
// FolderAliasProxyNode

FolderAliasProxyNode::FolderAliasProxyNode(std::unique_ptr<IFSFolderAlias> alias,
                                           std::unique_ptr<IFSFolder> destination)
    : MirrorNode(std::move(alias), std::move(destination)),
      mAlias(static_cast<IFSFolderAlias*>(&Object())),
      mAliasName(mAlias->GetName())
{
}

// Replaces the shortcut with a real folder. The folder is first made under a temporary name, and
// the target is resolved while the shortcut still exists. If either step throws, the shortcut is
// not deleted. The alias's name was saved in the constructor, so it can still be used after the
// deletion.
uint32_t FolderAliasProxyNode::visitFolderAlias(IFSFolderAlias&)
{
    std::u16string tempName;
    if (!Destination().MakeTempName(tempName)) return kFSWalkErr_NoTempName;
    try {
        mMirrored = Destination().CreateSubfolder(tempName);
        mAlias->GetTarget();
        mAlias->DeleteShortcut();
        if (!mMirrored->Rename(mAliasName)) {
            // If "Photos" is refused, "Photos 1" to "Photos 999" are tried in turn. When none is
            // accepted the folder keeps its temporary name and the visit still succeeds.
            for (int n = 1; n <= 999; ++n) {
                std::u16string numbered = mAliasName + u" ";
                for (char c : std::to_string(n))
                    numbered += static_cast<char16_t>(c);
                if (mMirrored->Rename(numbered)) break;
            }
        }
        return 0;
    } catch (...) {
        return kFSWalkErr_Failed;
    }
}
