// Breadth-first tree walks over the file-system objects of fs_nodes.h.
//
// A user derives a node class from IFSNode, implements the three visitor
// operations and CreateChildNode, makes a root node over a WINFolder and
// calls WalkTree. The walk visits level by level, each level in listing
// order (names sorted), and stops at the first error.
//
// To follow shortcuts to folders, visitFolderAlias calls the alias's
// GetTarget: an alias lists no children before its target is resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/fs_nodes.h"

// Error codes of the walk (module 11, the file-adding module).
inline constexpr uint32_t kFSWalkErr_NoNode = 0xBFF94;      // a node could not be made or queued
inline constexpr uint32_t kFSWalkErr_Failed = 0xBFFCE;      // root not queued; a mirroring step failed
inline constexpr uint32_t kFSWalkErr_NoTempName = 0xBFFD5;  // no temporary name in the destination

class IFSObjectVisitor {
public:
    virtual ~IFSObjectVisitor() = default;
    // Each answers 0 to go on, else the error that ends the walk.
    [[nodiscard]] virtual uint32_t visitFolder(IFSFolder& folder) = 0;
    [[nodiscard]] virtual uint32_t visitFolderAlias(IFSFolderAlias& alias) = 0;
    [[nodiscard]] virtual uint32_t visitFile(IFSFile& file) = 0;
};

class ITreeNode {
public:
    virtual ~ITreeNode() = default;
    // The child nodes (they belong to the caller); errors go to `error`.
    virtual std::vector<std::unique_ptr<ITreeNode>> ExpandChildren(uint32_t& error) = 0;
    [[nodiscard]] virtual uint32_t Visit() = 0;
};

class IFSNode : public ITreeNode, public IFSObjectVisitor {
public:
    // Takes the object over.
    explicit IFSNode(std::unique_ptr<IFSObject> object);

    // The object's children, each wrapped by CreateChildNode. A child whose
    // node cannot be made gives 0xBFF94; the others are still made.
    std::vector<std::unique_ptr<ITreeNode>> ExpandChildren(uint32_t& error) override;
    // The object's Accept with this node as the visitor.
    [[nodiscard]] uint32_t Visit() override;

    // A node of the derived class for a child object (the node takes it over).
    // Null (or a throw) counts as a node that could not be made.
    virtual std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) = 0;

    IFSObject& Object() { return *mObject; }

private:
    std::unique_ptr<IFSObject> mObject;
};

// A node of a walk that examines each file on its own (the certificate
// folders): what cannot be read is passed over like a file that holds
// nothing. A shortcut whose target is gone is left out, a folder below the
// root that cannot be listed lists nothing, a shortcut to a folder is
// followed (the walk keeps loops out); hidden files and shortcuts to files
// are not visited. Only a root folder that cannot be listed ends the walk.
// A derived class examines the files (VisitEachFile) and makes its child
// nodes, passing `root` false.
class FSEachFileNode : public IFSNode {
public:
    FSEachFileNode(std::unique_ptr<IFSObject> object, bool root);

    std::vector<std::unique_ptr<ITreeNode>> ExpandChildren(uint32_t& error) override;
    [[nodiscard]] uint32_t visitFolder(IFSFolder& folder) override;
    [[nodiscard]] uint32_t visitFolderAlias(IFSFolderAlias& alias) override;
    [[nodiscard]] uint32_t visitFile(IFSFile& file) override;

protected:
    // Examines one file (its full path); 0 to go on, else the error that
    // ends the walk.
    [[nodiscard]] virtual uint32_t VisitEachFile(const std::u16string& path) = 0;
    // Hears of a folder below the root that was passed over, and why.
    virtual void FolderPassedOver(uint32_t /*error*/) {}

private:
    bool mRoot;
};

// Walks breadth-first from `root` (which the walk takes over). The root is
// always expanded and visited only with visitRoot; without recurse only the
// root's children are visited. The first error met is the result; once it is
// set, the nodes still queued are dropped unvisited. An exception thrown by a
// visitor passes through to the caller (the queued nodes are freed).
[[nodiscard]] uint32_t WalkTree(std::unique_ptr<ITreeNode> root, bool recurse, bool visitRoot);

// Mirrors a tree into a destination folder: folders become folders, files
// become shortcuts to the originals.
class MirrorNode : public IFSNode {
public:
    MirrorNode(std::unique_ptr<IFSObject> object, std::unique_ptr<IFSFolder> destination);

    [[nodiscard]] uint32_t visitFolder(IFSFolder& folder) override;
    [[nodiscard]] uint32_t visitFolderAlias(IFSFolderAlias& alias) override;
    [[nodiscard]] uint32_t visitFile(IFSFile& file) override;
    // Throws (kFSWalkErr_Failed) before the node's folder was mirrored.
    std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) override;

protected:
    IFSFolder& Destination() { return *mDestination; }
    std::unique_ptr<IFSFolder> mMirrored;

private:
    // Creates the destination's folder of the object's name (kFSWalkErr_Failed
    // when the name or the folder cannot be had).
    [[nodiscard]] uint32_t MirrorFolderOf(IFSObject& object);

    std::unique_ptr<IFSFolder> mDestination;
};

// A mirror node for a folder alias: the mirrored folder takes the alias's
// own name, and the shortcut itself is removed.
class FolderAliasProxyNode : public MirrorNode {
public:
    FolderAliasProxyNode(std::unique_ptr<IFSFolderAlias> alias, std::unique_ptr<IFSFolder> destination);

    [[nodiscard]] uint32_t visitFolderAlias(IFSFolderAlias& alias) override;

private:
    IFSFolderAlias* mAlias;
    std::u16string mAliasName;
};
