// The node model and breadth-first walks on real folders.
#include "filesystem/fs_walk.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filesystem/fsnodes_test_support.h"
#include "platform/win32/utf.h"
#include "runtime/mac_errors.h"

using namespace fsnodes_test;

namespace {

// Tests walks and node operations against real files and symbolic links in a temporary folder made
// fresh for each test. Walk wraps the start folder in a RecordingNode and hands it to WalkTree.
// Each visit then adds a line to a Trace shared by all nodes of that walk, and the child nodes
// come from CreateChildNode. The order, length and last entry of that list show how far a walk got
// and why it ended. Other tests call folders, aliases and files directly, or walk with MirrorNode
// and FolderAliasProxyNode and then look at the disk.
std::u16string U16(const std::string& s)
{
    return plat::Utf8ToUtf16Lenient(s);
}
std::string U8(const std::u16string& s)
{
    return plat::Utf16ToUtf8Lenient(s);
}

// What a walk saw, as "<kind> <path below the root>[ <relative path>]".
struct Trace {
    std::string root;  // stripped from the front of full paths
    std::vector<std::string> seen;
    // Whether visiting an alias resolves its target; an alias not yet resolved lists no children
    // and reports kFSNodeErr_FileNotFound.
    bool followAliases = true;
    // Paths here are written as Record shortens them, such as "F/f.txt". The empty default matches
    // no visit, because walks start below the temporary folder and so a shortened path is never
    // empty.
    std::string failOn;     // the visit of this path answers 0x1234
    std::string throwOn;    // the visit of this path throws
    std::string noNodeFor;  // no child node is made for this name
};

class RecordingNode : public IFSNode {
public:
    RecordingNode(std::unique_ptr<IFSObject> object, Trace& trace) : IFSNode(std::move(object)), mTrace(trace) {}

    // A visit answers 0 to go on; any other value ends the walk and becomes the result of
    // WalkTree.
    uint32_t visitFolder(IFSFolder& folder) override { return Record("D", folder.GetFullPath()); }
    uint32_t visitFolderAlias(IFSFolderAlias& alias) override
    {
        // Needs the concrete type for the link's own place: the trace shows where the link stands,
        // since GetName would give the target's name.
        auto& win = static_cast<WINFolderAlias&>(alias);
        if (mTrace.followAliases) alias.GetTarget();
        return Record("L", win.ParentPath() + win.ShortcutName());
    }
    uint32_t visitFile(IFSFile& file) override
    {
        return Record("F", file.GetFullPath(), " [" + U8(file.GetRelativePath()) + "]");
    }
    // Passes the same Trace on, so the whole tree reports into one list. Returning null makes the
    // walk fail with kFSWalkErr_NoNode.
    std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) override
    {
        if (!mTrace.noNodeFor.empty() && U8(child->GetName()) == mTrace.noNodeFor) return nullptr;
        return std::make_unique<RecordingNode>(std::move(child), mTrace);
    }

private:
    uint32_t Record(const char* kind, const std::u16string& fullPath, const std::string& extra = "")
    {
        std::string path = U8(fullPath);
        // Only a leading match is cut. A path outside the temporary folder stays whole and would
        // show up as such in a failed comparison.
        if (path.rfind(mTrace.root, 0) == 0) path = path.substr(mTrace.root.size());
        // Throws before the entry is added, whereas a failOn visit is added first. So a failing
        // path is the last entry in seen, and a throwing one is missing from it.
        if (path == mTrace.throwOn) throw std::runtime_error("visitor failed");
        mTrace.seen.push_back(std::string(kind) + " " + path + extra);
        return path == mTrace.failOn ? 0x1234u : 0u;
    }

    // A reference, so the Trace must outlive every node of the walk.
    Trace& mTrace;
};

class FsWalkTest : public DataFolderTest {
protected:
    // Tree "F" below the temporary folder:
    //   F/a.txt  F/b/c.txt  F/b/d/e.txt  F/f.txt  F/g/h.txt
    void MakeTree()
    {
        // Each file holds its own path as text, so a test can tell by content which file it
        // reached. WriteFile makes the parent folders.
        for (const char* file : {"F/a.txt", "F/b/c.txt", "F/b/d/e.txt", "F/f.txt", "F/g/h.txt"})
            WriteFile(Root() / file, file);
    }

    uint32_t Walk(const fs::path& folder, Trace& trace, bool recurse = true, bool visitRoot = true)
    {
        // The closing slash belongs to the prefix, so "<root>/F/a.txt" becomes "F/a.txt" with no
        // slash in front.
        trace.root = Root().string() + "/";
        auto root = std::make_unique<RecordingNode>(WINFolder::FromPath(U16(folder.string())), trace);
        return WalkTree(std::move(root), recurse, visitRoot);
    }
};

TEST_F(FsWalkTest, VisitsLevelByLevelInNameOrder)
{
    MakeTree();
    Trace trace;
    EXPECT_EQ(Walk(Root() / "F", trace), 0u);
    const std::vector<std::string> expected = {
        "D F",
        "F F/a.txt [F/]",
        "D F/b",
        "F F/f.txt [F/]",
        "D F/g",
        "F F/b/c.txt [F/b/]",
        "D F/b/d",
        "F F/g/h.txt [F/g/]",
        "F F/b/d/e.txt [F/b/d/]",
    };
    EXPECT_EQ(trace.seen, expected);
}

TEST_F(FsWalkTest, WithoutRecurseOnlyTheRootsChildren)
{
    MakeTree();
    Trace trace;
    // F/b and F/g are visited as children of the root but not opened, so c.txt, d and h.txt are
    // missing.
    EXPECT_EQ(Walk(Root() / "F", trace, false, true), 0u);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"D F", "F F/a.txt [F/]", "D F/b", "F F/f.txt [F/]", "D F/g"}));

    Trace noRoot;
    EXPECT_EQ(Walk(Root() / "F", noRoot, false, false), 0u);
    EXPECT_EQ(noRoot.seen.size(), 4u);
    EXPECT_EQ(noRoot.seen.front(), "F F/a.txt [F/]");
}

TEST_F(FsWalkTest, FirstErrorEndsTheWalk)
{
    MakeTree();
    Trace trace;
    // Fourth in visiting order, after F, F/a.txt and F/b. F/g is its sibling and already listed,
    // yet must not be visited, which gives four entries.
    trace.failOn = "F/f.txt";
    EXPECT_EQ(Walk(Root() / "F", trace), 0x1234u);
    EXPECT_EQ(trace.seen.back(), "F F/f.txt [F/]");
    EXPECT_EQ(trace.seen.size(), 4u);
}

TEST_F(FsWalkTest, ChildWithoutNodeGivesNoNodeErrorAfterListingSiblings)
{
    MakeTree();
    Trace trace;
    trace.noNodeFor = "b";
    EXPECT_EQ(Walk(Root() / "F", trace), kFSWalkErr_NoNode);
    EXPECT_EQ(trace.seen, std::vector<std::string>{"D F"});  // the walk stops visiting

    // Expands the same folder by hand, because the walk's trace can't show that the siblings of
    // "b" still got their nodes.
    auto node = std::make_unique<RecordingNode>(WINFolder::FromPath(U16((Root() / "F").string())), trace);
    uint32_t error = 0;
    auto children = node->ExpandChildren(error);
    EXPECT_EQ(error, kFSWalkErr_NoNode);
    EXPECT_EQ(children.size(), 3u);  // a.txt, f.txt, g
}

TEST_F(FsWalkTest, ThrowingVisitorReachesTheCallerWithoutLeaks)
{
    MakeTree();
    Trace trace;
    // The third visit, so the exception comes while F/f.txt and F/g are listed but still waiting.
    trace.throwOn = "F/b";
    EXPECT_THROW(Walk(Root() / "F", trace), std::runtime_error);
}

TEST_F(FsWalkTest, LinkLoopsEndAndRepeatWalksSeeTheSameFiles)
{
    MakeTree();
    WriteFile(Root() / "outside/o.txt", "o");
    fs::create_directory_symlink(Root() / "F", Root() / "F/b/up");           // back to the root
    fs::create_directory_symlink(Root() / "outside", Root() / "F/g/out");    // out of the tree
    fs::create_directory_symlink(Root() / "F/g", Root() / "outside/again");  // and back in
    fs::create_symlink(Root() / "F/a.txt", Root() / "F/g/a-link");           // a link to a file

    Trace first;
    ASSERT_EQ(Walk(Root() / "F", first), 0u);
    // A second walk in the same process must start afresh: if the record of folders already listed
    // carried over, this trace would be shorter.
    Trace second;
    ASSERT_EQ(Walk(Root() / "F", second), 0u);
    EXPECT_EQ(first.seen, second.seen);

    auto count = [&](const std::string& item) { return std::count(first.seen.begin(), first.seen.end(), item); };
    EXPECT_EQ(count("L F/b/up"), 1);
    EXPECT_EQ(count("L F/g/out"), 1);
    EXPECT_EQ(count("L outside/again"), 1);
    EXPECT_EQ(count("F outside/o.txt [outside/]"), 1);  // reached through the link
    EXPECT_EQ(count("F F/g/a-link []"), 1);             // a link to a file is a file
    EXPECT_EQ(count("F F/a.txt [F/]"), 1);              // not again through "up"
    // The plain tree gives 9 entries; the three folder links, a-link and o.txt add 5.
    EXPECT_EQ(first.seen.size(), 14u) << ::testing::PrintToString(first.seen);
}

TEST_F(FsWalkTest, AliasListsNothingBeforeItsTargetIsResolved)
{
    MakeTree();
    fs::create_directory_symlink(Root() / "F/b", Root() / "F/lnk");
    // The parent path must end in a slash, as the link's full path is made by plain joining.
    WINFolderAlias alias(u"lnk", U16((Root() / "F").string() + "/"));
    uint32_t error = 0;
    EXPECT_TRUE(alias.GetChildren(error).empty());
    EXPECT_EQ(error, kFSNodeErr_FileNotFound);

    // This call also resolves the target, which is why the next GetChildren succeeds where the
    // first one failed.
    EXPECT_EQ(U8(alias.GetName()), "b");  // the target's name
    auto children = alias.GetChildren(error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(children.size(), 2u);                 // c.txt, d
    EXPECT_TRUE(alias.GetChildren(error).empty());  // the same walk does not list it twice
    EXPECT_EQ(error, 0u);

    WINFolderAlias broken(u"none", U16(Root().string() + "/"));
    fs::create_symlink(Root() / "missing", Root() / "none");
    EXPECT_THROW(broken.GetTarget(), uint32_t);
    fs::create_symlink(Root() / "F/a.txt", Root() / "file-link");
    WINFolderAlias toFile(u"file-link", U16(Root().string() + "/"));
    // EXPECT_THROW checks only the type, so the code is caught by hand to compare its value.
    try {
        toFile.GetTarget();
        ADD_FAILURE() << "a link to a file is no folder alias";
    } catch (uint32_t code) {
        EXPECT_EQ(code, kFSNodeErr_Param);
    }
}

TEST_F(FsWalkTest, BrokenLinkEndsTheListing)
{
    WriteFile(Root() / "F/a.txt", "a");
    WriteFile(Root() / "F/z.txt", "z");
    // Sorts between a.txt and z.txt. The listing keeps what came before the broken link and never
    // reaches z.txt.
    fs::create_symlink(Root() / "nowhere", Root() / "F/m-broken");
    auto folder = WINFolder::FromPath(U16((Root() / "F").string()));
    uint32_t error = 0;
    auto children = folder->GetChildren(error);
    EXPECT_EQ(error, kFSNodeErr_BrokenShortcut);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(U8(children[0]->GetName()), "a.txt");
}

TEST_F(FsWalkTest, FolderPathsAbove256UnitsAreNotListed)
{
    const std::size_t base = Root().string().size() + 1;  // "<root>/"
    // With a root of 22 characters, base is 23 and the name gets 232: 23 + 232 + 1 = 256. One more
    // character makes 257, the first length refused.
    const std::string fits(256 - base - 1, 'n');          // "<root>/<name>/" is 256 units
    const std::string over(fits.size() + 1, 'n');
    for (const std::string& name : {fits, over})
        WriteFile(Root() / name / "x", "x");

    uint32_t error = 0;
    auto ok = WINFolder::FromPath(U16((Root() / fits).string()));
    EXPECT_EQ(ok->GetChildren(error).size(), 1u);
    EXPECT_EQ(error, 0u);

    auto tooLong = WINFolder::FromPath(U16((Root() / over).string()));
    EXPECT_TRUE(tooLong->GetChildren(error).empty());
    EXPECT_EQ(error, kFSNodeErr_PathTooLong);

    // A recursive walk ends with that error after the folder was visited.
    Trace trace;
    WriteFile(Root() / "W/a", "a");
    // "W/" adds two characters and substr(2) takes two away, so the path is still 257 units long.
    // The parent W is short enough to be listed.
    fs::rename(Root() / over, Root() / "W" / over.substr(2));
    EXPECT_EQ(Walk(Root() / "W", trace), kFSNodeErr_PathTooLong);
    EXPECT_EQ(trace.seen.back(), "D W/" + over.substr(2));
}

TEST_F(FsWalkTest, FolderOperations)
{
    fs::create_directories(Root() / "F");
    auto folder = WINFolder::FromPath(U16((Root() / "F").string()));

    auto sub = folder->CreateSubfolder(u"sub");
    EXPECT_TRUE(fs::is_directory(Root() / "F/sub"));
    EXPECT_EQ(U8(sub->GetFullPath()), (Root() / "F/sub").string());
    EXPECT_EQ(static_cast<WINFolder&>(*sub).GetRelativePath(), u"F/");
    EXPECT_THROW(folder->CreateSubfolder(u"sub"), OSErr);  // exists
    EXPECT_THROW(folder->CreateSubfolder(u".."), OSErr);
    // Half of a surrogate pair has no UTF-8 form, so it can't name anything on disk. It must be
    // refused, not replaced by some other name.
    const std::u16string loneSurrogate = u"x" + std::u16string(1, static_cast<char16_t>(0xD800));
    EXPECT_THROW(folder->CreateSubfolder(loneSurrogate), OSErr);

    std::u16string temp;
    ASSERT_TRUE(sub->MakeTempName(temp));
    EXPECT_EQ(temp, u"VD_TEMP_1");
    EXPECT_FALSE(fs::exists(Root() / "F/sub" / U8(temp)));  // nothing is made
    // Takes every number from 1 to 999, after which no temporary name is left. Plain files block a
    // name as well as folders do.
    for (int n = 1; n <= 999; ++n)
        WriteFile(Root() / "F/sub" / ("VD_TEMP_" + std::to_string(n)), "");
    EXPECT_FALSE(sub->MakeTempName(temp));

    // Rename never replaces.
    fs::create_directories(Root() / "F/taken");
    auto other = folder->CreateSubfolder(u"other");
    // Unlike CreateSubfolder, Rename reports a refusal by returning false. The same object is used
    // again after three refusals, so a failed rename must leave it usable.
    EXPECT_FALSE(other->Rename(u"taken"));
    EXPECT_FALSE(other->Rename(u"../escape"));
    EXPECT_FALSE(other->Rename(loneSurrogate));
    EXPECT_TRUE(other->Rename(u"renamed"));
    // The object follows its folder: name and full path are the new ones from here on.
    EXPECT_EQ(U8(other->GetName()), "renamed");
    EXPECT_TRUE(fs::is_directory(Root() / "F/renamed"));

    auto clone = other->Clone();
    EXPECT_EQ(clone->GetFullPath(), other->GetFullPath());
}

TEST_F(FsWalkTest, FileObjects)
{
    WriteFile(Root() / "F/.hidden", "h");
    WriteFile(Root() / "F/shown", "s");
    auto folder = WINFolder::FromPath(U16((Root() / "F").string()));
    uint32_t error = 0;
    auto children = folder->GetChildren(error);
    ASSERT_EQ(children.size(), 2u);
    // The dot sorts before letters, so ".hidden" comes first. The casts rely on both entries being
    // files.
    auto& hidden = static_cast<IFSFile&>(*children[0]);
    auto& shown = static_cast<IFSFile&>(*children[1]);
    EXPECT_TRUE(hidden.IsHidden());
    EXPECT_FALSE(shown.IsHidden());
    EXPECT_EQ(U8(shown.GetFullPath()), (Root() / "F/shown").string());
    EXPECT_EQ(shown.GetRelativePath(), u"F/");
    EXPECT_TRUE(shown.GetChildren(error).empty());
    EXPECT_EQ(error, 0u);
}

TEST_F(FsWalkTest, MirrorNodeCopiesTheTreeAsLinks)
{
    MakeTree();
    fs::create_directories(Root() / "M");
    // Takes the source folder and the destination. The source is recreated by name inside the
    // destination, hence M/F and not M alone.
    auto root = std::make_unique<MirrorNode>(WINFolder::FromPath(U16((Root() / "F").string())),
                                             WINFolder::FromPath(U16((Root() / "M").string())));
    EXPECT_EQ(WalkTree(std::move(root), true, true), 0u);
    EXPECT_TRUE(fs::is_directory(Root() / "M/F/b/d"));
    EXPECT_TRUE(fs::is_symlink(Root() / "M/F/b/d/e.txt"));
    // Reads through the link, which proves that it leads to the right source file.
    EXPECT_EQ(ReadFile(Root() / "M/F/b/d/e.txt"), "F/b/d/e.txt");
    EXPECT_TRUE(fs::is_symlink(Root() / "M/F/a.txt"));
}

}  // namespace

namespace {

TEST_F(FsWalkTest, FolderAliasProxyNodeMirrorsTheTargetUnderItsName)
{
    WriteFile(Root() / "T/t.txt", "t");
    fs::create_directories(Root() / "F");
    fs::create_directories(Root() / "M/T");  // the name is taken: "T 1" is used
    fs::create_directory_symlink(Root() / "T", Root() / "F/lnk");
    auto root =
        std::make_unique<FolderAliasProxyNode>(std::make_unique<WINFolderAlias>(u"lnk", U16(Root().string() + "/F/")),
                                               WINFolder::FromPath(U16((Root() / "M").string())));
    EXPECT_EQ(WalkTree(std::move(root), true, true), 0u);
    EXPECT_TRUE(fs::is_symlink(Root() / "M/T 1/t.txt"));
    EXPECT_EQ(ReadFile(Root() / "M/T 1/t.txt"), "t");
    // symlink_status looks at the link itself, so a leftover link would be noticed even if it led
    // nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "F/lnk")));  // the shortcut itself is gone
    EXPECT_TRUE(fs::exists(Root() / "T/t.txt"));                     // its target is not
}

}  // namespace

namespace {

TEST_F(FsWalkTest, NamesThatAreNotUtf8AreLeftOut)
{
    WriteFile(Root() / "F/good.txt", "g");
    // The byte 0xFF never occurs in UTF-8. Such a name is passed over with error 0, whereas a
    // broken link ends the listing with an error.
    WriteFile(Root() / "F" / std::string("bad\xFF.txt"), "b");
    auto folder = WINFolder::FromPath(U16((Root() / "F").string()));
    uint32_t error = 0;
    auto children = folder->GetChildren(error);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(U8(children[0]->GetName()), "good.txt");
}

}  // namespace
