// Expansion of chosen paths over real temporary trees: relative paths, hidden
// items, links (followed, broken, cyclic), special files, sizes over 4 GiB,
// names that are not UTF-8, the depth cap and the errors the page hears.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/win32/plat_error.h"
#include "support/temp_folder.h"
#include "webclient/path_expansion.h"
#include "webclient_fakes.h"

using namespace webtest;

namespace {

class PathExpansion : public fscore_test::TempFolderTest {
protected:
    void File(const std::string& relative, const std::string& bytes = "x")
    {
        fscore_test::stdfs::create_directories(fscore_test::stdfs::path(P(relative)).parent_path());
        fscore_test::Write(P(relative), bytes);
    }
    void Folder(const std::string& relative) { fscore_test::stdfs::create_directories(P(relative)); }
    void Link(const std::string& target, const std::string& relative)
    {
        ASSERT_EQ(::symlink(target.c_str(), P(relative).c_str()), 0) << relative;
    }

    // Chooses the paths (relative to the test's folder) and answers the
    // upload list as "path|relative|size" lines, without the root prefix.
    std::vector<std::string> Choose(TestClient& client, const std::vector<std::string>& chosen, bool* result = nullptr)
    {
        json_xwstringset paths;
        for (const std::string& c : chosen)
            (void)paths.Insert(P(c).c_str());
        const bool added = client.AddFilesWithChecks(paths);
        if (result) *result = added;
        std::vector<std::string> lines;
        for (const FileListEntry& e : client.UploadList()) {
            std::string path = e.file_path.get_utf8();
            if (path.rfind(root_ + "/", 0) == 0) path = path.substr(root_.size() + 1);
            lines.push_back(path + "|" + (e.relative_path.get_utf8() ? e.relative_path.get_utf8() : "") + "|" +
                            std::to_string(static_cast<uint64_t>(e.size)));
        }
        return lines;
    }

    std::vector<std::string> Errors(const TestClient& client) const
    {
        std::vector<std::string> errors;
        for (const Message& m : client.Page())
            if (m.Code() == "Error") {
                std::string text = m.Text("text");
                for (size_t at; (at = text.find(root_ + "/")) != std::string::npos;)
                    text.erase(at, root_.size() + 1);
                errors.push_back(text);
            }
        return errors;
    }
};

}  // namespace

TEST_F(PathExpansion, FoldersKeepTheirStructureFromTheChosenFolderOn)
{
    File("data/Photos/a.jpg", "aaa");
    File("data/Photos/2020/b.jpg", "bb");
    File("data/notes.txt", "n");
    Folder("data/Photos/empty");
    TestClient client;
    EXPECT_EQ(Choose(client, {"data/Photos", "data/notes.txt"}),
              (std::vector<std::string>{"data/Photos/2020/b.jpg|Photos/2020/|2", "data/Photos/a.jpg|Photos/|3",
                                        "data/notes.txt||1"}));
    EXPECT_TRUE(Errors(client).empty());
    // One notification for the whole choice.
    ASSERT_EQ(client.Page().size(), 1u);
    EXPECT_EQ(client.Page()[0].Files(), 3u);

    // A trailing slash names the same folder.
    TestClient again;
    EXPECT_EQ(Choose(again, {"data/Photos/"}).size(), 2u);
}

// A hidden item the user picked itself is named in a warning; those inside a
// chosen folder go without a word.
TEST_F(PathExpansion, HiddenItemsAreLeftOutEvenWhenChosen)
{
    File("d/visible.txt");
    File("d/.hidden.txt");
    File("d/.cache/inside.txt");
    File("d/sub/.profile");
    File(".secret");
    TestClient client;
    bool added = false;
    EXPECT_EQ(Choose(client, {"d", ".secret"}, &added), (std::vector<std::string>{"d/visible.txt|d/|1"}));
    EXPECT_TRUE(added);
    EXPECT_TRUE(Errors(client).empty());
    std::vector<std::string> warnings;
    for (const std::string& line : client.logLines)
        if (line.rfind("WARNING ", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>{"WARNING Skipped '" + P(".secret") + "': hidden files are left out"});

    TestClient onlyHidden;
    EXPECT_TRUE(Choose(onlyHidden, {".secret"}, &added).empty());
    EXPECT_FALSE(added);
    EXPECT_TRUE(onlyHidden.pageTexts.empty());
    EXPECT_EQ(onlyHidden.Notes().back(), "DEBUG No files to add");
}

TEST_F(PathExpansion, LinksAreWalkedAsChosenPathsOfTheirOwn)
{
    File("elsewhere/Album/x.jpg", "xx");
    File("elsewhere/Album/deep/y.jpg", "yyy");
    File("elsewhere/single.txt", "ssss");
    File("chosen/own.txt");
    Link(P("elsewhere/Album"), "chosen/album-link");
    Link("../elsewhere/single.txt", "chosen/file-link");  // relative targets too
    Link(P("elsewhere/Album"), "top-link");
    TestClient client;
    EXPECT_EQ(Choose(client, {"chosen"}),
              (std::vector<std::string>{"chosen/own.txt|chosen/|1", "elsewhere/Album/deep/y.jpg|Album/deep/|3",
                                        "elsewhere/Album/x.jpg|Album/|2", "elsewhere/single.txt||4"}));
    TestClient direct;
    EXPECT_EQ(Choose(direct, {"top-link"}),
              (std::vector<std::string>{"elsewhere/Album/deep/y.jpg|Album/deep/|3", "elsewhere/Album/x.jpg|Album/|2"}));
}

// A link that someone else could have put there is not followed, so what
// it leads to never becomes an entry: the user's own link in a folder that
// others may change (0777, no sticky bit), in a folder of the user's below
// one, or chosen itself there, and another user's link (as root). The page
// hears an Error that names the link; the rest of the choice is added. The
// user's own link on the user's own way is followed (above).
TEST_F(PathExpansion, ALinkSomeoneElseCouldHavePutThereIsNotFollowed)
{
    File("private/id_ed25519", "the private key");
    File("private/keys/other.key", "another key");
    ASSERT_EQ(::chmod(P("private").c_str(), 0700), 0);
    File("team/dir/own.txt", "own");
    File("team/dir/inner/deep.txt", "deep");
    ASSERT_EQ(::chmod(P("team").c_str(), 0777), 0);
    Link(P("private/id_ed25519"), "team/dir/key-link");
    Link(P("private/keys"), "team/dir/inner/keys-link");
    Link(P("private/id_ed25519"), "team/chosen-link");
    Folder("mine");
    Link(P("private/id_ed25519"), "mine/theirs");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown(P("mine/theirs").c_str(), 65534, 65534), 0);
    }
    TestClient client;
    bool added = false;
    std::vector<std::string> chosen = {"team/dir", "team/chosen-link"};
    if (root) chosen.push_back("mine/theirs");
    EXPECT_EQ(Choose(client, chosen, &added),
              (std::vector<std::string>{"team/dir/inner/deep.txt|dir/inner/|4", "team/dir/own.txt|dir/|3"}));
    EXPECT_TRUE(added);
    const std::string text = "' leads to for upload - someone else may have put the link there (it is another user's, "
                             "or it stands in or below a folder that others may change), so it is not followed. "
                             "Pick the file it leads to instead";
    std::vector<std::string> expected = {"Could not add what the link 'team/dir/inner/keys-link" + text,
                                         "Could not add what the link 'team/dir/key-link" + text,
                                         "Could not add what the link 'team/chosen-link" + text};
    if (root) expected.push_back("Could not add what the link 'mine/theirs" + text);
    std::vector<std::string> errors = Errors(client);
    std::sort(errors.begin(), errors.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(errors, expected);
    if (!root) GTEST_SKIP() << "another user's link needs root to be made (lchown); the other links were refused";
}

TEST_F(PathExpansion, ALinkCycleIsNotFollowedAndTheRestStillCounts)
{
    File("loop/a.txt");
    File("loop/inner/b.txt");
    Link(P("loop"), "loop/inner/back-to-top");
    Link("..", "loop/inner/parent");
    Link(".", "loop/self");
    TestClient client;
    bool added = false;
    EXPECT_EQ(Choose(client, {"loop"}, &added),
              (std::vector<std::string>{"loop/a.txt|loop/|1", "loop/inner/b.txt|loop/inner/|1"}));
    EXPECT_TRUE(added);
    EXPECT_TRUE(Errors(client).empty());
    size_t skipped = 0;
    for (const std::string& line : client.logLines)
        skipped += line.rfind("WARNING Skipped '", 0) == 0;
    EXPECT_EQ(skipped, 3u);

    // Two folders linking to each other: each is walked once per way in.
    File("ping/p.txt");
    File("pong/q.txt");
    Link(P("pong"), "ping/to-pong");
    Link(P("ping"), "pong/to-ping");
    TestClient pair;
    EXPECT_EQ(Choose(pair, {"ping"}), (std::vector<std::string>{"ping/p.txt|ping/|1", "pong/q.txt|pong/|1"}));
}

TEST_F(PathExpansion, FailuresNameThePathAndTheSystemError)
{
    File("ok/fine.txt");
    File("broken/a.txt");
    Link(P("nowhere"), "broken/dangling");
    File("both/f.txt");
    Link(P("both/f.txt"), "both-link");
    TestClient client;
    bool added = false;
    const std::vector<std::string> entries = Choose(client, {"ok", "missing", "broken"}, &added);
    EXPECT_TRUE(added);
    // Entries found before a failure stay.
    EXPECT_EQ(entries, (std::vector<std::string>{"broken/a.txt|broken/|1", "ok/fine.txt|ok/|1"}));
    EXPECT_EQ(Errors(client), (std::vector<std::string>{
                                  "Could not add 'broken' for upload - an operating system error has occurred (1168)",
                                  "Could not add 'missing' for upload - an operating system error has occurred (2)"}));

    // The same file chosen directly and through a link to it is already
    // collected the second time: the walk of that chosen path stops there.
    TestClient duplicate;
    (void)Choose(duplicate, {"both-link", "both/f.txt"});
    EXPECT_EQ(Errors(duplicate),
              (std::vector<std::string>{
                  "Could not add 'both/f.txt' for upload - an operating system error has occurred (1223)"}));
    EXPECT_EQ(duplicate.UploadList().size(), 1u);
}

// A folder among the picks that the user may not read is heard in words,
// not as a system error number; the picks beside it are added. (As root,
// who reads every folder, the walk runs under another user's file-system
// identity, uid 65534, on this thread alone.)
TEST_F(PathExpansion, AFolderTheUserMayNotReadIsToldSoInWords)
{
    File("ok/fine.txt");
    File("locked/inside.txt");
    File("deep/locked/inside.txt");
    File("deep/open.txt");
    const struct Case {
        const char* what;
        std::string chosen;
        std::string unreadable;  // as the text names it
    } cases[] = {
        {"a chosen folder", "locked", "locked"},
        {"a folder below a chosen one", "deep", "deep/locked"},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* readable : {"", "ok", "deep"})
            ASSERT_EQ(::chmod(P(readable).c_str(), 0755), 0);
        ASSERT_EQ(::chmod(P("ok/fine.txt").c_str(), 0644), 0);
        ASSERT_EQ(::chmod(P(c.unreadable).c_str(), 0), 0);
        struct AnotherUsersFiles {
            bool on;
            explicit AnotherUsersFiles(bool root) : on(root)
            {
                if (on) (void)::setfsuid(65534);
            }
            ~AnotherUsersFiles()
            {
                if (on) (void)::setfsuid(0);
            }
        };
        TestClient client;
        std::vector<std::string> entries;
        {
            const AnotherUsersFiles asAnother(root);
            entries = Choose(client, {"ok", c.chosen});
        }
        ASSERT_EQ(::chmod(P(c.unreadable).c_str(), 0700), 0);
        EXPECT_EQ(entries, std::vector<std::string>{"ok/fine.txt|ok/|1"});
        EXPECT_EQ(Errors(client), std::vector<std::string>{"Could not add '" + c.unreadable +
                                                           "' for upload - you may not read it (permission denied)"});
    }
}

TEST_F(PathExpansion, OnlyRegularFilesOfAnyNameAndSizeBecomeEntries)
{
    File("mixed/plain.txt");
    ASSERT_EQ(::mkfifo(P("mixed/pipe").c_str(), 0600), 0);
    File("mixed/bad-\xFF-name.txt");
    // A sparse file over 4 GiB keeps its full 64-bit size.
    const uint64_t big = (uint64_t{1} << 32) + 12345;
    {
        const int fd = ::open(P("mixed/big.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);
        ::close(fd);
    }
    TestClient client;
    EXPECT_EQ(Choose(client, {"mixed"}),
              (std::vector<std::string>{"mixed/big.bin|mixed/|" + std::to_string(big), "mixed/plain.txt|mixed/|1"}));
    const std::vector<Message> page = client.Page();
    const Message& added = page.back();
    SentFileList told;
    ASSERT_TRUE(ReadFileListArray(added.Get("files_ul"), told));
    EXPECT_EQ(static_cast<uint64_t>(told.begin()->size), big);
    // A name the page could not be shown is reported, not silently lost.
    ASSERT_EQ(Errors(client).size(), 1u);
    EXPECT_NE(Errors(client)[0].find("an operating system error has occurred (1113)"), std::string::npos);
}

TEST_F(PathExpansion, TheWalkGoesNoDeeperThanTheCap)
{
    // A chain of folders, each linking to the next: every hop is a link and a
    // folder deeper, so folder k is walked two levels below folder k - 1.
    const int last = kMaxWalkDepth / 2;
    for (int k = 0; k <= last; ++k) {
        Folder("chain/d" + std::to_string(k));
        if (k < last) Link(P("chain/d" + std::to_string(k + 1)), "chain/d" + std::to_string(k) + "/next");
    }
    File("chain/d" + std::to_string(last) + "/bottom.txt");

    std::vector<std::string> relatives;
    ChosenPathWalker walker([&](const std::string&, const std::string& relative, uint64_t) {
        relatives.push_back(relative);
        return true;
    });
    std::string errorPath;
    EXPECT_FALSE(walker.Walk(P("chain/d0"), errorPath));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(errorPath, P("chain/d" + std::to_string(last)));
    EXPECT_TRUE(relatives.empty());

    // One hop fewer is within the cap.
    EXPECT_TRUE(walker.Walk(P("chain/d1"), errorPath));
    EXPECT_EQ(relatives, (std::vector<std::string>{"d" + std::to_string(last) + "/"}));

    EXPECT_FALSE(walker.Walk("", errorPath));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}
