// The registry of the arrival files the receives of the process write: a
// name claimed once per folder, and the file a claim writes known by what it
// is, whatever name leads to it (a hard link here stands for the second name
// a folder that ignores case gives one file), and names that differ only in
// case met where something stands at them. No special file system needed.
#include "transfer/live_arrivals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/temp_folder.h"

namespace {

using fscore_test::W;

class LiveArrivalTest : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        fscore_test::TempFolderTest::SetUp();
        ASSERT_FALSE(LiveArrival::AnyClaimed()) << "a claim of another test is still held";
        ASSERT_EQ(folder.Open(root_), 0u);
        ASSERT_EQ(folder.Numbers(device, inode), 0u);
    }

    plat::FileIdentity IdentityOf(const std::string& relative) const
    {
        plat::FileIdentity file;
        bool isFile = false;
        EXPECT_EQ(plat::GetFileIdentity(P(relative), file, isFile), 0u) << relative;
        return file;
    }
    // Met by a receive that holds no claim (as a decision looks).
    bool Met(const std::string& name) const { return LiveArrival::Meets(device, inode, W(name), WP(name)); }

    plat::HeldFolder folder;
    uint64_t device = 0, inode = 0;
};

// A file claimed is met under every name that leads to it, by a look without
// a claim and by another claim, never by its own claim; another claim cannot
// claim it too. Once the claim goes, nothing is met.
TEST_F(LiveArrivalTest, AClaimedFileIsMetUnderEveryNameThatLeadsToIt)
{
    fscore_test::Write(P("a.bin.download"), "live");
    ASSERT_EQ(::link(P("a.bin.download").c_str(), P("b.bin.download").c_str()), 0);
    fscore_test::Write(P("other.download"), "other");
    {
        LiveArrival first, second;
        ASSERT_TRUE(first.Claim(folder, u"a.bin.download"));
        EXPECT_FALSE(Met("b.bin.download")) << "a name alone names no file yet";
        ASSERT_TRUE(first.ClaimFile(IdentityOf("a.bin.download")));

        EXPECT_TRUE(Met("a.bin.download"));
        EXPECT_TRUE(Met("b.bin.download")) << "the second name of the one file";
        EXPECT_FALSE(Met("other.download"));
        EXPECT_FALSE(Met("missing.download")) << "nothing stands there";
        EXPECT_FALSE(first.MeetsAnother(WP("a.bin.download"), u"a.bin.download")) << "its own file";
        EXPECT_FALSE(first.MeetsAnother(WP("b.bin.download"), u"b.bin.download"));

        ASSERT_TRUE(second.Claim(folder, u"b.bin.download")) << "another name";
        EXPECT_TRUE(second.MeetsAnother(WP("b.bin.download"), u"b.bin.download"));
        EXPECT_FALSE(second.ClaimFile(IdentityOf("b.bin.download"))) << "the first one's file";
        EXPECT_TRUE(second.ClaimFile(IdentityOf("other.download")));
        EXPECT_TRUE(first.MeetsAnother(WP("other.download"), u"other.download"));
        EXPECT_TRUE(second.ClaimFile(plat::FileIdentity{})) << "no file to claim";

        // A file no inode number names is no file to claim; without a name
        // held, nothing is claimed.
        LiveArrival none;
        EXPECT_FALSE(none.ClaimFile(IdentityOf("other.download")));
        EXPECT_FALSE(none.MeetsAnother(WP("a.bin.download"), u"a.bin.download"));

        // A claim moved keeps its name and file.
        LiveArrival moved(std::move(first));
        EXPECT_FALSE(first.Held());
        EXPECT_TRUE(moved.Held());
        EXPECT_TRUE(Met("b.bin.download"));
        EXPECT_FALSE(moved.MeetsAnother(WP("a.bin.download"), u"a.bin.download"));
        EXPECT_TRUE(moved.MeetsAnother(WP("b.bin.download"), u"b.bin.download")) << "the second one's name";
        EXPECT_TRUE(LiveArrival::IsClaimed(device, inode, u"a.bin.download"));
        first.Release();  // a claim moved from holds nothing to let go
        EXPECT_TRUE(Met("a.bin.download"));

        moved.Release();
        EXPECT_FALSE(Met("a.bin.download"));
        EXPECT_FALSE(LiveArrival::IsClaimed(device, inode, u"a.bin.download"));
        EXPECT_TRUE(second.Held());
    }
    EXPECT_FALSE(LiveArrival::AnyClaimed());
    EXPECT_FALSE(Met("other.download"));
}

// A claim's file changes as the receive goes: the partial file it took up
// is let go when it claims the file it made instead, and a file made new
// takes its number over from a claim whose file is gone (which then lets go
// of nothing that is no longer its own).
TEST_F(LiveArrivalTest, AClaimHoldsOneFileAndAFileMadeNewTakesItsNumberOver)
{
    fscore_test::Write(P("old"), "partial");
    fscore_test::Write(P("new"), "made");
    LiveArrival first, second;
    ASSERT_TRUE(first.Claim(folder, u"x.download"));
    ASSERT_TRUE(first.ClaimFile(IdentityOf("old")));
    ASSERT_TRUE(first.ClaimFile(IdentityOf("new")));
    EXPECT_FALSE(Met("old")) << "let go";
    EXPECT_TRUE(Met("new"));

    ASSERT_TRUE(second.Claim(folder, u"y.download"));
    second.TakeFile(IdentityOf("new"));
    EXPECT_TRUE(first.MeetsAnother(WP("new"), u"new")) << "now the second one's";
    EXPECT_FALSE(second.MeetsAnother(WP("new"), u"new"));
    first.Release();
    EXPECT_TRUE(Met("new")) << "the first claim let go of no file of the second";
    second.TakeFile(IdentityOf("old"));
    EXPECT_FALSE(Met("new"));
    EXPECT_TRUE(Met("old"));
    second.Release();
    EXPECT_FALSE(Met("old"));
}

// Names of one folder that differ only in the case of their letters, in any
// script, meet where something stands at the name looked at (a folder that ignores case
// may give one file another inode number under each name); nothing standing
// there, another folder, or other differences do not.
TEST_F(LiveArrivalTest, ANameDifferingOnlyInCaseIsMetWhereSomethingStandsAtIt)
{
    ASSERT_TRUE(std::filesystem::create_directory(P("elsewhere")));
    for (const char* name : {"a.BIN.download", "\xC3\xA9.bin.download", "elsewhere/a.bin.download", "a.bin.download"})
        fscore_test::Write(P(name), "there");
    LiveArrival claim;
    ASSERT_TRUE(claim.Claim(folder, u"A.bin.download"));
    EXPECT_TRUE(Met("a.BIN.download"));
    EXPECT_TRUE(Met("a.bin.download"));
    EXPECT_FALSE(Met("b.bin.download")) << "nothing stands there";
    EXPECT_FALSE(Met("\xC3\xA9.bin.download"));
    plat::HeldFolder elsewhere;
    ASSERT_EQ(elsewhere.Open(P("elsewhere")), 0u);
    uint64_t otherDevice = 0, otherInode = 0;
    ASSERT_EQ(elsewhere.Numbers(otherDevice, otherInode), 0u);
    EXPECT_FALSE(LiveArrival::Meets(otherDevice, otherInode, u"a.bin.download", WP("elsewhere/a.bin.download")));
    EXPECT_FALSE(claim.MeetsAnother(WP("a.bin.download"), u"a.bin.download")) << "its own name";

    LiveArrival accented;
    ASSERT_TRUE(accented.Claim(folder, u"\u00C9.bin.download"));
    EXPECT_TRUE(Met("\xC3\xA9.bin.download")) << "letters outside ASCII are folded too";
    claim.Release();
    EXPECT_FALSE(Met("a.BIN.download"));
}

}  // namespace
