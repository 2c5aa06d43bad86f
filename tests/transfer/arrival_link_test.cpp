// A receive whose arrival file's name is taken by a link at the moments it
// opens the file, or looks at it: the link is never followed, a file
// received carries the sender's date, and no resume is offered from what the
// link leads to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link_at_name.h"
#include "receive_test_env.h"
#include "support/identity_parts.h"

namespace recvtest {
namespace {

using transfertest::LinkAtName;

// Seconds from 1904, the sender's dates, to 1970.
constexpr int64_t kSince1904 = 2082844800;

int64_t ModifiedOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

class ArrivalLinkTest : public ReceiveTest {};

// A file's data arrives under its download name. Another user who may write
// the folder puts a link at that name at the moments the receive opens the
// file there: as a cut download's partial file is opened to be resumed (the
// link leads to the partial file itself, moved out of the folder), and
// between the open of the file for its dates and their setting (the link
// leads to a file of the user's own, and the file is back at its name once
// that open ends). The resume is refused and the partial file outside stays
// as it was; the dates go onto the received file itself, which arrives with
// the sender's modification date, and the user's own file keeps its bytes
// and its date.
TEST_F(ArrivalLinkTest, ALinkAtTheArrivalNameAtTheReceivesOpensIsNeverFollowed)
{
    const SentFile file{"x.bin", "", Noise(1'000'000, 41), 1};
    const std::string partial = recv + "/x.bin.download", aside = outside + "/x.bin.download";
    const std::string mine = outside + "/mine";
    const int64_t old = 1'000'000'000;

    // Resumed: the open that would write the rest meets the link.
    Start();
    SendPartThenAbort(file);
    ASSERT_TRUE(Present(partial));
    const std::string part = ReadFile(partial);
    {
        const LinkAtName::Hooks hooks;
        LinkAtName::Arm("/x.bin.download", O_RDWR, LinkAtName::When::BeforeTheOpen, aside, aside);
        Start();
        SendAll({file});
        EXPECT_EQ(LinkAtName::Disarm(), 1) << "the partial file was not opened to be resumed";
    }
    EXPECT_TRUE(mAnswers.acks.empty());
    EXPECT_FALSE(Present(recv + "/x.bin"));
    EXPECT_TRUE(std::filesystem::is_symlink(partial));
    EXPECT_TRUE(ReadFile(aside) == part) << "the partial file outside the folder was written";

    // New: each open for the dates meets a link put after it.
    std::filesystem::remove(partial);
    std::filesystem::remove(aside);
    WriteFile(mine, "the user's own");
    const timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mine.c_str(), times, 0), 0);
    {
        const LinkAtName::Hooks hooks;
        LinkAtName::Arm("/x.bin.download", O_WRONLY, LinkAtName::When::WhileOpen, mine, aside);
        Start();
        SendAll({file});
        EXPECT_GT(LinkAtName::Disarm(), 0) << "the file was never opened for its dates";
    }
    ASSERT_EQ(mAnswers.acks.size(), 1u);
    EXPECT_TRUE(ReadFile(recv + "/x.bin") == file.data);
    EXPECT_EQ(ModifiedOf(recv + "/x.bin") + kSince1904, file.modDate) << "the received file's date";
    EXPECT_EQ(ReadFile(mine), "the user's own");
    EXPECT_EQ(ModifiedOf(mine), old) << "the user's own file's date";
}

// A cut download's partial file. Another user who may write the folder puts
// a link at its name for the moment the next call's judgement reads its
// sizes and dates, leading to a file of the user's own of another length
// outside the folder, and takes it away again before the partial file and
// its mark are looked at. No resume is offered at that file's length (the
// sender would learn it), nor at all: the file comes whole, and the user's
// file stays as it was. With nothing put there, the same partial file is
// taken up where it stopped. So where the file system keeps birth times,
// and where it keeps only generation numbers (played on the test folder's
// file system, which must keep them: where it keeps none, those rows cannot
// be played and the test is skipped with its reason after the others).
TEST_F(ArrivalLinkTest, AResumeIsOfferedOnlyAtTheLengthOfThePartialFileItsMarkNames)
{
    const SentFile file{"x.bin", "", Noise(1'000'000, 43), 1};
    const std::string partial = recv + "/x.bin.download", aside = outside + "/x.bin.download";
    const std::string mine = outside + "/mine", secret = Noise(123'457, 44);
    WriteFile(mine, secret);
    const bool generations = testid::KeepsGenerations(recv);
    const struct {
        const char* what;
        bool birthTimes;
        bool linked;
    } cases[] = {
        {"birth times kept, nothing put at the name", true, false},
        {"birth times kept, a link at the name as its sizes are read", true, true},
        {"generation numbers alone, nothing put at the name", false, false},
        {"generation numbers alone, a link at the name as its sizes are read", false, true},
    };
    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.birthTimes && !generations) {
            skipped.push_back(c.what);
            continue;
        }
        const testid::IdentityParts parts(c.birthTimes, true);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        SendPartThenAbort(file);
        const std::string begun = ReadFile(partial);
        ASSERT_GT(begun.size(), 0u);
        ASSERT_NE(begun.size(), secret.size());
        {
            const LinkAtName::Hooks hooks;
            if (c.linked) LinkAtName::Arm("/x.bin.download", O_RDONLY, LinkAtName::When::ForALook, mine, aside);
            Start();
            SendAll({file});
            if (c.linked) {
                EXPECT_EQ(LinkAtName::Disarm(), 1) << "the partial file's sizes were never looked at so";
            }
        }
        const AckSendEntry offer = mAnswers.verdicts[file.fileId];
        EXPECT_EQ(offer.verdict, c.linked ? kVerdictAccepted : kVerdictAccepted | kVerdictResumeData);
        EXPECT_EQ(offer.resumeOffset, c.linked ? 0u : begun.size());
        EXPECT_TRUE(mAnswers.aborts.empty());
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_TRUE(ReadFile(recv + "/x.bin") == file.data) << "the file's own bytes, whole";
        EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
        EXPECT_TRUE(ReadFile(mine) == secret) << "the user's own file changed";
        EXPECT_EQ(Tree(outside), std::vector<std::string>{"mine"});
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the file system of the test folder " << recv
                     << " keeps no generation numbers, so a file cannot be known by them there: "
                     << ::testing::PrintToString(skipped);
}

}  // namespace
}  // namespace recvtest
