// The way to a receive folder, walked from the root one name at a time: a
// link on it is followed only where no one but the user and root could have
// put it there, the link being theirs and every folder from the root down to
// the one it stands in one that no one else may change. Each case builds
// its own folders below the test's own; those that give a folder or a link
// to another user (uid and gid 65534) need root, which CI is.
#include "platform/win32/link_walk.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/win32_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/access_list.h"
#include "support/temp_folder.h"
#include "support/unlisted_group.h"

namespace {

using namespace fscore_test;

class LinkWalkTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        inbox_ = P("private/inbox");
        ASSERT_EQ(::mkdir(P("private").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    }

    static void Folder(const std::string& path, mode_t mode, uid_t owner = static_cast<uid_t>(-1),
                       gid_t group = static_cast<gid_t>(-1))
    {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path << ": " << std::strerror(errno);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    static void Link(const std::string& target, const std::string& path, uid_t owner = static_cast<uid_t>(-1))
    {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
        if (owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
        }
    }

    // What holding `path` did, in one line: "followed, N missing" when it
    // holds the private inbox, "refused LINK (uid N) in FOLDER: WHY" when a
    // link was not followed (nothing held), else the error.
    std::string Hold(const std::string& path)
    {
        plat::HeldStart start;
        plat::UntrustedLink refused;
        const plat::WinError e = plat::HoldFolderStart(path, start, refused);
        if (e == 0 && start.folder.IsAt(inbox_))
            return "followed, " + std::to_string(start.missing.size()) + " missing";
        if (e == plat::ERROR_ACCESS_DENIED && !refused.path.empty() && !start.folder.IsOpen() &&
            start.missing.empty())
            return "refused " + refused.path + " (uid " + std::to_string(refused.owner) + ") in " + refused.folder +
                   (refused.othersMayChange.empty() ? "" : ": " + refused.othersMayChange);
        return "error " + std::to_string(e) + (start.folder.IsOpen() ? ", a folder held" : "");
    }

    std::string inbox_;
};

// The user's own link is followed on a way of the user's and root's alone,
// and refused once the way has entered a folder that others may change,
// however far above the link that folder is and whatever the folders between
// are; the refusal names the first such folder. After a link, the walk goes
// on where it leads, judging the folders there too.
TEST_F(LinkWalkTest, ALinkIsFollowedOnlyWhereNoFolderFromTheRootToItMayBeChangedByOthers)
{
    const bool root = ::geteuid() == 0;
    const uid_t me = ::geteuid();
    constexpr uid_t kOther = 65534;
    const std::string team = "can be written by its group " + testgroups::Shown(65534) +
                             ", which is not the user's own private group";
    enum class Verdict { Followed, Refused };
    struct Case {
        const char* what;
        std::function<void(const std::string& top)> build;
        std::string path;  // below the case's folder
        Verdict verdict;
        size_t missing = 0;      // Followed: the names below the inbox
        std::string link;        // Refused: the link, below the case's folder
        std::string folder;      // Refused: where it stands
        uid_t owner = 0;         // Refused: its owner
        std::string because;     // Refused: the folder others may change, below the case's folder, and why
        bool needsRoot = false;  // gives a folder or a link to another user or to root
    };
    const std::string inbox = inbox_;
    const Case cases[] = {
        {"the user's own link in a folder of the user's (0700)",
         [&](const std::string& top) {
             Folder(top + "/f", 0700);
             Link(inbox, top + "/f/lnk");
         },
         "f/lnk", Verdict::Followed, 0, "", "", 0, "", false},
        {"the user's own link two folders deep in folders of the user's (0755), a name below it missing",
         [&](const std::string& top) {
             Folder(top + "/f", 0755);
             Folder(top + "/f/g", 0755);
             Link(inbox, top + "/f/g/lnk");
         },
         "f/g/lnk/new", Verdict::Followed, 1, "", "", 0, "", false},
        {"the user's own link in a sticky folder of the user's that everybody may write",
         [&](const std::string& top) {
             Folder(top + "/s", 01777);
             Link(inbox, top + "/s/lnk");
         },
         "s/lnk", Verdict::Followed, 0, "", "", 0, "", false},
        {"the user's own link in root's folders (0755)",
         [&](const std::string& top) {
             Folder(top + "/r", 0755, 0, 0);
             Folder(top + "/r/r", 0755, 0, 0);
             Link(inbox, top + "/r/r/lnk");
         },
         "r/r/lnk", Verdict::Followed, 0, "", "", 0, "", true},
        {"the user's own link in a sticky folder of root's that everybody may write (as /tmp)",
         [&](const std::string& top) {
             Folder(top + "/s", 01777, 0, 0);
             Link(inbox, top + "/s/lnk");
         },
         "s/lnk", Verdict::Followed, 0, "", "", 0, "", true},
        {"a relative link of the user's on the user's way, then the user's own link",
         [&](const std::string& top) {
             Folder(top + "/f", 0755);
             Folder(top + "/g", 0755);
             Link("../g", top + "/f/rel");
             Link(inbox, top + "/g/lnk");
         },
         "f/rel/lnk", Verdict::Followed, 0, "", "", 0, "", false},
        {"an absolute link of the user's on the user's way, then the user's own link",
         [&](const std::string& top) {
             Folder(top + "/f", 0755);
             Folder(top + "/g", 0755);
             Link(top + "/g", top + "/f/abs");
             Link(inbox, top + "/g/lnk");
         },
         "f/abs/lnk", Verdict::Followed, 0, "", "", 0, "", false},

        {"the user's own link in a folder of the user's inside a team folder (group 65534, 0770)",
         [&](const std::string& top) {
             Folder(top + "/team", 0770, me, 65534);
             Folder(top + "/team/mine", 0755);
             Link(inbox, top + "/team/mine/lnk");
         },
         "team/mine/lnk", Verdict::Refused, 0, "team/mine/lnk", "team/mine", me, "team " + team, true},
        {"the user's own link in a folder of the user's inside a setgid team folder (group 65534, 2770)",
         [&](const std::string& top) {
             Folder(top + "/team", 02770, me, 65534);
             Folder(top + "/team/mine", 0755);
             Link(inbox, top + "/team/mine/lnk");
         },
         "team/mine/lnk/new", Verdict::Refused, 0, "team/mine/lnk", "team/mine", me, "team " + team, true},
        {"the user's own link two folders deep below a setgid team folder (group 65534, 2770)",
         [&](const std::string& top) {
             Folder(top + "/team", 02770, me, 65534);
             Folder(top + "/team/mine", 0755);
             Folder(top + "/team/mine/deeper", 0700);
             Link(inbox, top + "/team/mine/deeper/lnk");
         },
         "team/mine/deeper/lnk", Verdict::Refused, 0, "team/mine/deeper/lnk", "team/mine/deeper", me,
         "team " + team, true},
        {"the user's own link in a team folder itself (group 65534, 0770)",
         [&](const std::string& top) {
             Folder(top + "/team", 0770, me, 65534);
             Link(inbox, top + "/team/lnk");
         },
         "team/lnk", Verdict::Refused, 0, "team/lnk", "team", me, "team " + team, true},
        {"an absolute link of the user's on the user's way to a folder below a team folder, where the user's "
         "own link stands: the walk starts again at the root and judges afresh",
         [&](const std::string& top) {
             Folder(top + "/f", 0755);
             Folder(top + "/team", 02770, me, 65534);
             Folder(top + "/team/mine", 0755);
             Link(top + "/team/mine", top + "/f/abs");
             Link(inbox, top + "/team/mine/lnk");
         },
         "f/abs/lnk", Verdict::Refused, 0, "team/mine/lnk", "team/mine", me, "team " + team, true},
        {"a relative link of the user's on the user's way into a folder below a team folder, where the user's "
         "own link stands",
         [&](const std::string& top) {
             Folder(top + "/f", 0755);
             Folder(top + "/team", 02770, me, 65534);
             Folder(top + "/team/mine", 0755);
             Link("../team/mine", top + "/f/rel");
             Link(inbox, top + "/team/mine/lnk");
         },
         "f/rel/lnk", Verdict::Refused, 0, "team/mine/lnk", "team/mine", me, "team " + team, true},
        {"\"..\" out of a team folder keeps the judgement",
         [&](const std::string& top) {
             Folder(top + "/team", 0770, me, 65534);
             Folder(top + "/f", 0755);
             Link(inbox, top + "/f/lnk");
         },
         "team/../f/lnk", Verdict::Refused, 0, "f/lnk", "f", me, "team " + team, true},
        {"the user's own link in a folder of the user's inside a folder everybody may write, without the sticky "
         "bit",
         [&](const std::string& top) {
             Folder(top + "/open", 0777);
             Folder(top + "/open/mine", 0700);
             Link(inbox, top + "/open/mine/lnk");
         },
         "open/mine/lnk", Verdict::Refused, 0, "open/mine/lnk", "open/mine", me,
         "open can be written by other users", false},
        {"the user's own link in a folder of the user's inside a folder whose access list lets user 65534 write",
         [&](const std::string& top) {
             Folder(top + "/acl", 0700);
             SetAccessList(top + "/acl", {{kAclOwner, 7, 0},
                                          {kAclUser, 7, 65534},
                                          {kAclOwningGroup, 5, 0},
                                          {kAclMask, 7, 0},
                                          {kAclOthers, 5, 0}});
             Folder(top + "/acl/mine", 0700);
             Link(inbox, top + "/acl/mine/lnk");
         },
         "acl/mine/lnk", Verdict::Refused, 0, "acl/mine/lnk", "acl/mine", me,
         "acl can be written by user 65534 (its access control list)", false},
        {"the user's own link in a folder of the user's inside a folder of another user's (0755)",
         [&](const std::string& top) {
             Folder(top + "/theirs", 0755, kOther, kOther);
             Folder(top + "/theirs/mine", 0700, me);
             Link(inbox, top + "/theirs/mine/lnk");
         },
         "theirs/mine/lnk", Verdict::Refused, 0, "theirs/mine/lnk", "theirs/mine", me,
         "theirs belongs to another user (uid 65534)", true},
        {"the user's own link in a folder of the user's inside a sticky folder of another user's",
         [&](const std::string& top) {
             Folder(top + "/theirs", 01777, kOther, kOther);
             Folder(top + "/theirs/mine", 0700, me);
             Link(inbox, top + "/theirs/mine/lnk");
         },
         "theirs/mine/lnk", Verdict::Refused, 0, "theirs/mine/lnk", "theirs/mine", me,
         "theirs belongs to another user (uid 65534)", true},

        {"another user's link in a folder of the user's",
         [&](const std::string& top) {
             Folder(top + "/f", 0700);
             Link(inbox, top + "/f/theirs", kOther);
         },
         "f/theirs", Verdict::Refused, 0, "f/theirs", "f", kOther, "", true},
        {"another user's link reached through the user's own link",
         [&](const std::string& top) {
             Folder(top + "/f", 0700);
             Link(inbox, top + "/f/theirs", kOther);
             Link("theirs", top + "/f/mine");
         },
         "f/mine/new", Verdict::Refused, 0, "f/theirs", "f", kOther, "", true},
    };
    std::vector<std::string> skipped;
    int index = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root) {
            skipped.push_back(c.what);
            continue;
        }
        SCOPED_TRACE(c.what);
        const std::string top = P("case" + std::to_string(index++));
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(c.build(top));
        const std::string outcome = Hold(top + "/" + c.path);
        if (c.verdict == Verdict::Followed) {
            EXPECT_EQ(outcome, "followed, " + std::to_string(c.missing) + " missing");
        } else {
            const std::string wanted = "refused " + top + "/" + c.link + " (uid " + std::to_string(c.owner) +
                                       ") in " + top + "/" + c.folder +
                                       (c.because.empty() ? "" : ": " + top + "/" + c.because);
            EXPECT_EQ(outcome.substr(0, wanted.size()), wanted);
            if (c.because.empty()) {
                EXPECT_EQ(outcome, wanted) << "another user's link: no folder named";
            }
        }
        EXPECT_TRUE(stdfs::is_empty(inbox_)) << "nothing is made by holding";
    }

    // The user's own link in /tmp itself (sticky, root's), the way to it
    // root's alone.
    char name[] = "/tmp/vd-link-walk-XXXXXX";
    const int made = ::mkstemp(name);
    ASSERT_GE(made, 0);
    ::close(made);
    ASSERT_EQ(::unlink(name), 0);
    ASSERT_EQ(::symlink(inbox_.c_str(), name), 0);
    EXPECT_EQ(Hold(std::string(name) + "/new"), "followed, 1 missing");
    EXPECT_EQ(::unlink(name), 0);
    if (!skipped.empty())
        GTEST_SKIP() << "giving a folder or a link to another user or to root needs root: "
                     << ::testing::PrintToString(skipped);
}

// A folder whose access list cannot be read, or is of a form this program
// does not know, is one that others may change: it may grant anyone write.
// (The system's own lists are read; the reader is played for one folder.)
struct PlayedList {
    static inline dev_t device = 0;
    static inline ino_t inode = 0;
    static inline int error = 0;       // the read of that folder's list fails with it; 0 reads `bytes`
    static inline std::string bytes;   // that folder's list
    static long Read(const char* path, void* buffer, unsigned long size)
    {
        struct stat st {};
        if (::stat(path, &st) != 0 || st.st_dev != device || st.st_ino != inode)
            return ::lgetxattr(path, "system.posix_acl_access", buffer, size);
        if (error != 0) {
            errno = error;
            return -1;
        }
        if (size == 0) return static_cast<long>(bytes.size());
        if (size < bytes.size()) {
            errno = ERANGE;
            return -1;
        }
        std::memcpy(buffer, bytes.data(), bytes.size());
        return static_cast<long>(bytes.size());
    }
};

TEST_F(LinkWalkTest, AFolderWhoseAccessListCannotBeReadIsOneOthersMayChange)
{
    const std::string folder = P("unread");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "/mine").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(inbox_.c_str(), (folder + "/mine/lnk").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    PlayedList::device = st.st_dev;
    PlayedList::inode = st.st_ino;
    const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const uint32_t me = ::geteuid();
    const std::string entry(8, '\0');
    const struct {
        const char* what;
        int error;
        std::string bytes;
        std::string why;  // after "the access control list of <the folder>"; empty: the folder passes
    } cases[] = {
        {"the read fails", EIO, "", " cannot be read: Input/output error"},
        {"reading is not allowed", EACCES, "", " cannot be read: Permission denied"},
        {"another version", 0, std::string("\x03\0\0\0", 4) + entry, " has a form this program does not know"},
        {"a cut entry", 0, std::string("\x02\0\0\0", 4) + entry.substr(0, 5),
         " has a form this program does not know"},
        // The seam reaches the folder: without a list its mode alone judges.
        {"no list", ENODATA, "", ""},
    };
    plat::SetAccessListReaderForTesting(&PlayedList::Read);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlayedList::error = c.error;
        PlayedList::bytes = c.bytes;
        const auto why = [&](const std::string& shown) {
            return c.why.empty() ? std::string() : "the access control list of " + shown + c.why;
        };
        EXPECT_EQ(plat::OthersCanChangeFolder(held, "the folder", me), why("the folder"));
        // A link below it is followed only when it passes.
        EXPECT_EQ(Hold(folder + "/mine/lnk"),
                  c.why.empty() ? "followed, 0 missing"
                                : "refused " + folder + "/mine/lnk (uid " + std::to_string(me) + ") in " + folder +
                                      "/mine: " + why(folder));
    }
    plat::SetAccessListReaderForTesting(nullptr);
    ::close(held);
}

}  // namespace
