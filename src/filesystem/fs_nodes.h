// The file-system object model: folders, files and folders reached through a
// shortcut (a symbolic link), each able to list its children and to accept a
// visitor. Tree walks over these objects are in fs_walk.h.
//
// Paths are UTF-16 with '/' between components. A parent path always ends
// with the separator; a relative path is empty or ends with it. Listings are
// in name order; entries whose names are not UTF-8 are left out (no UTF-16
// name would lead back to them).
//
// Ownership: the objects a GetChildren call makes belong to the caller (the
// tree nodes of a walk take each one over).
//
// Shortcut loops: every object made while listing one folder tree shares one
// record of the folders expanded so far (FSWalkRecord). An alias whose target
// folder is already in the record lists nothing, so a link that leads back
// into the tree ends there. The record belongs to the tree of objects grown
// from one root folder object: walking the same folder again, from a new root
// object, gives the same files again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class IFSObjectVisitor;
class IFSFolder;

// Error codes of this layer (module 3) and of the file-adding module (11).
inline constexpr uint32_t kFSNodeErr_FileNotFound = 0x3FFD5;  // -43
inline constexpr uint32_t kFSNodeErr_Param = 0x3FFCE;         // -50
inline constexpr uint32_t kFSNodeErr_PathTooLong = 0xB0002;
inline constexpr uint32_t kFSNodeErr_BrokenShortcut = 0xB0004;
inline constexpr uint32_t kFSNodeErr_NoObject = 0xBFF94;  // -108

// A folder path (with its separator) longer than this many UTF-16 units is
// not listed.
inline constexpr std::size_t kFSMaxListedPath = 256;

// The folders one walk has expanded, by device and inode, and how its
// listings treat a shortcut that cannot be resolved.
class FSWalkRecord {
public:
    // Adds the folder; false when it was already there. A folder that cannot
    // be examined is never recorded (false).
    [[nodiscard]] bool AddFolder(const std::u16string& folderPath);
    bool HasFolder(const std::u16string& folderPath) const;

    // When set, a listing leaves out a shortcut whose target cannot be
    // resolved and goes on, instead of ending with kFSNodeErr_BrokenShortcut:
    // for walks that examine each file on its own (set it on the root object
    // before the walk; the objects it lists share the record).
    void SkipBrokenShortcuts(bool skip) { mSkipBrokenShortcuts = skip; }
    bool SkipsBrokenShortcuts() const { return mSkipBrokenShortcuts; }

private:
    std::set<std::pair<uint64_t, uint64_t>> mFolders;
    bool mSkipBrokenShortcuts = false;
};

class IFSObject {
public:
    virtual ~IFSObject() = default;

    virtual std::u16string GetName() = 0;
    // Makes the children (they belong to the caller). Never throws: errors go
    // to `error`, and the list holds what was made before the error.
    virtual std::vector<std::unique_ptr<IFSObject>> GetChildren(uint32_t& error) = 0;
    // Calls the visitor operation for the object's kind; its result.
    [[nodiscard]] virtual uint32_t Accept(IFSObjectVisitor& visitor) = 0;

    // The record of the walk this object belongs to (made on first use).
    const std::shared_ptr<FSWalkRecord>& WalkRecord();
    void SetWalkRecord(std::shared_ptr<FSWalkRecord> record) { mWalkRecord = std::move(record); }

private:
    std::shared_ptr<FSWalkRecord> mWalkRecord;
};

class IFSFile : public IFSObject {
public:
    std::vector<std::unique_ptr<IFSObject>> GetChildren(uint32_t& error) override;
    [[nodiscard]] uint32_t Accept(IFSObjectVisitor& visitor) override;

    // Makes a shortcut to the file inside `destination`; a module-3 code.
    [[nodiscard]] virtual uint32_t MakeAlias(IFSFolder& destination) = 0;
    virtual std::u16string GetFullPath() = 0;
    virtual bool IsHidden() = 0;
    // The file's folder relative to the folder the walk started from.
    virtual std::u16string GetRelativePath() = 0;
};

class IFSFolder : public IFSObject {
public:
    [[nodiscard]] uint32_t Accept(IFSObjectVisitor& visitor) override;

    // Creates the subfolder; throws the classic error number (int16_t) on failure.
    virtual std::unique_ptr<IFSFolder> CreateSubfolder(const std::u16string& name) = 0;
    // A name no file or folder in this folder has yet; false when none is free.
    [[nodiscard]] virtual bool MakeTempName(std::u16string& name) = 0;
    // Renames the folder in place (never replacing); false on failure.
    [[nodiscard]] virtual bool Rename(const std::u16string& newName) = 0;
    virtual std::unique_ptr<IFSFolder> Clone() = 0;
    // Parent path + name, no trailing separator.
    virtual std::u16string GetFullPath() = 0;
    virtual std::u16string GetParentPath() = 0;
};

class IFSFolderAlias : public IFSObject {
public:
    // The target's children; 0x3FFD5 before GetTarget resolved the target;
    // nothing (error 0) when the walk has expanded the target folder already.
    std::vector<std::unique_ptr<IFSObject>> GetChildren(uint32_t& error) override;
    [[nodiscard]] uint32_t Accept(IFSObjectVisitor& visitor) override;

    virtual bool IsSameAs(IFSFolderAlias& other) = 0;
    // Resolves the shortcut once (throws a 32-bit code when it cannot, 0x3FFCE
    // when the target is no folder); the target belongs to the alias.
    virtual IFSFolder& GetTarget() = 0;
    virtual std::unique_ptr<IFSFolderAlias> Clone() = 0;
    // Deletes the shortcut itself (never its target); result ignored.
    virtual void DeleteShortcut() = 0;

protected:
    // The resolved target, or null.
    virtual IFSFolder* ResolvedTarget() = 0;
};

class WINFile : public IFSFile {
public:
    WINFile(std::u16string name, std::u16string parentPath, std::u16string relativePath = {});

    std::u16string GetName() override { return mName; }
    [[nodiscard]] uint32_t MakeAlias(IFSFolder& destination) override;
    std::u16string GetFullPath() override { return mParentPath + mName; }
    bool IsHidden() override;
    std::u16string GetRelativePath() override { return mRelativePath; }

private:
    std::u16string mName;
    std::u16string mParentPath;
    std::u16string mRelativePath;
};

class WINFolder : public IFSFolder {
public:
    WINFolder(std::u16string name, std::u16string parentPath, std::u16string relativePath = {});
    // Callers that pass "no relative path" as a null pointer.
    WINFolder(std::u16string name, std::u16string parentPath, std::nullptr_t)
        : WINFolder(std::move(name), std::move(parentPath))
    {
    }

    std::u16string GetName() override { return mName; }
    std::vector<std::unique_ptr<IFSObject>> GetChildren(uint32_t& error) override;
    std::unique_ptr<IFSFolder> CreateSubfolder(const std::u16string& name) override;
    [[nodiscard]] bool MakeTempName(std::u16string& name) override;
    [[nodiscard]] bool Rename(const std::u16string& newName) override;
    std::unique_ptr<IFSFolder> Clone() override;
    std::u16string GetFullPath() override { return mParentPath + mName; }
    std::u16string GetParentPath() override { return mParentPath; }
    std::u16string GetRelativePath() const { return mRelativePath; }

    // A folder object for a full path ("/a/b" or "/a/b/"): name "b", parent "/a/".
    static std::unique_ptr<WINFolder> FromPath(const std::u16string& path);

private:
    std::u16string mName;
    std::u16string mParentPath;
    std::u16string mRelativePath;
};

class WINFolderAlias : public IFSFolderAlias {
public:
    WINFolderAlias(std::u16string name, std::u16string parentPath, std::u16string relativePath = {});

    // The target folder's name (resolving the shortcut; throws as GetTarget).
    std::u16string GetName() override;
    bool IsSameAs(IFSFolderAlias& other) override;
    IFSFolder& GetTarget() override;
    std::unique_ptr<IFSFolderAlias> Clone() override;
    void DeleteShortcut() override;

    // The shortcut's own name and path.
    const std::u16string& ShortcutName() const { return mName; }
    const std::u16string& ParentPath() const { return mParentPath; }

protected:
    IFSFolder* ResolvedTarget() override { return mTarget.get(); }

private:
    std::u16string mName;
    std::u16string mParentPath;
    std::u16string mRelativePath;
    std::unique_ptr<WINFolder> mTarget;
};
