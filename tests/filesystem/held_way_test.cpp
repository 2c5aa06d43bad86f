// Looks beneath a receive folder held (fs_LookBelowStart): each way of names
// below it is judged from descriptors, a link on it resolved one name at a
// time and the folder held known by what it is, so that the answer is the
// same whatever the folder's own path leads to by then.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "platform/win32/win32_files.h"
#include "support/temp_folder.h"

namespace heldway {
namespace {

using fscore_test::N;
using fscore_test::W;

class HeldWayTest : public fscore_test::TempFolderTest {};

// Every way below the folder held, as it lands: real folders (held, or not
// there yet: nothing stands in them), and links on the way by where they
// lead, also from a folder below it; then the same looks after the folder's
// path was exchanged for a link to another folder: still beneath the folder
// held, and an absolute link through the folder's old path leads out of it.
// Only what is below the folder held is judged: the folder itself may lie in
// a hidden folder, and be reached through a link.
TEST_F(HeldWayTest, EachWayBelowTheFolderHeldLandsWhereItsLinksReallyLead)
{
    const std::string inbox = P("inbox"), outside = P("outside");
    for (const char* folder : {"/plain/sub", "/.ssh", "/a/.git/hooks", "/.config/autostart"})
        std::filesystem::create_directories(inbox + folder);
    std::filesystem::create_directories(outside + "/plain/sub");
    fscore_test::Write(inbox + "/afile", "x");
    ASSERT_EQ(::mkfifo((inbox + "/pipe").c_str(), 0600), 0);
    const struct {
        const char* link;
        std::string target;
    } links[] = {
        {"docs", ".ssh"},
        {"bin", ".config/autostart"},
        {"abs", inbox + "/a/.git"},
        {"shelf", "plain"},
        {"up", "../inbox/plain"},
        {"away", outside},
        {"dangling", outside + "/missing/x"},
        {"nothing", "new"},
        {"loop", "loop"},
        {"tofile", "afile"},
        {"back", inbox + "/plain"},
        {"plain/out", outside},
        {"plain/climb", "../../outside"},
        {"plain/gone", outside + "/deep/er"},
    };
    for (const auto& l : links)
        ASSERT_EQ(::symlink(l.target.c_str(), (inbox + "/" + l.link).c_str()), 0) << l.link;
    plat::HeldStart start;
    fs_RefusedLink refused;
    ASSERT_EQ(fs_HoldReceiveStart(W(inbox), start, refused), 0u);

    struct Case {
        std::vector<std::u16string> names;
        uint32_t landing;
        bool exists;
        std::string heldAt;  // below the folder held where it exists
    };
    const std::vector<Case> cases = {
        {{}, 0, true, ""},
        {{u"plain", u"sub"}, 0, true, "/plain/sub"},
        {{u"plain", u"new", u"deeper"}, 0, false, ""},
        {{u"afile", u"x"}, 0, false, ""},
        {{u"pipe"}, 0, false, ""},
        {{u".ssh"}, kFSErr_ReachesHidden, false, ""},
        {{u"docs"}, kFSErr_ReachesHidden, false, ""},
        {{u"docs", u"new"}, kFSErr_ReachesHidden, false, ""},
        {{u"abs", u"hooks"}, kFSErr_ReachesHidden, false, ""},
        {{u"bin", u"x.desktop"}, kFSErr_ReachesHidden, false, ""},
        {{u"shelf", u".git", u"hooks"}, kFSErr_ReachesHidden, false, ""},
        {{u"shelf", u"sub"}, kFSErr_LinkBelow, false, ""},
        {{u"up"}, kFSErr_LinkBelow, false, ""},
        {{u"tofile"}, kFSErr_LinkBelow, false, ""},
        {{u"back", u"sub"}, kFSErr_LinkBelow, false, ""},
        {{u"away"}, kFSErr_LeavesFolder, false, ""},
        {{u"away", u"plain"}, kFSErr_LeavesFolder, false, ""},
        {{u"plain", u"out"}, kFSErr_LeavesFolder, false, ""},
        {{u"plain", u"out", u"new"}, kFSErr_LeavesFolder, false, ""},
        {{u"plain", u"climb", u"new"}, kFSErr_LeavesFolder, false, ""},
        {{u"dangling"}, kFSErr_LeavesFolder, false, ""},
        {{u"dangling", u"x"}, kFSErr_LeavesFolder, false, ""},
        {{u"plain", u"gone"}, kFSErr_LeavesFolder, false, ""},
        {{u"plain", u"gone", u"x"}, kFSErr_LeavesFolder, false, ""},
        {{u"nothing"}, kFSErr_LeavesFolder, false, ""},
        {{u"loop"}, kFSErr_LeavesFolder, false, ""},
        {{u"loop", u"x"}, kFSErr_LeavesFolder, false, ""},
    };
    auto look = [](const char* when, const plat::HeldStart& start, const std::string& real,
                   const std::vector<Case>& table) {
        for (const Case& c : table) {
            std::string shown = when;
            for (const std::u16string& name : c.names)
                shown += "/" + N(name);
            SCOPED_TRACE(shown);
            plat::HeldFolder held;
            bool exists = !c.exists;
            EXPECT_EQ(fs_LookBelowStart(start, c.names, held, exists), c.landing);
            EXPECT_EQ(exists, c.exists);
            EXPECT_EQ(held.IsOpen(), c.exists);
            if (c.exists) {
                EXPECT_TRUE(held.IsAt(real + c.heldAt));
            }
        }
    };
    look("as held", start, inbox, cases);

    // The folder's path now leads to the other folder: every look is taken
    // beneath the folder held as before, and the links that named the
    // folder by its path now lead out of it.
    ASSERT_EQ(::rename(inbox.c_str(), (inbox + "-was").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), inbox.c_str()), 0);
    std::vector<Case> exchanged = cases;
    for (Case& c : exchanged)
        if (!c.names.empty() && (c.names[0] == u"back" || c.names[0] == u"abs" || c.names[0] == u"up"))
            c.landing = kFSErr_LeavesFolder;
    look("exchanged", start, inbox + "-was", exchanged);
    EXPECT_TRUE(std::filesystem::is_empty(outside + "/plain/sub"));

    // A folder that lies in a hidden folder, held through a link of the
    // user's: an absolute link through that link leads below the folder
    // held, not into a hidden folder; a hidden folder below it still is one.
    const std::string hidden = P(".hidden/inbox");
    std::filesystem::create_directories(hidden + "/plain/sub");
    std::filesystem::create_directories(hidden + "/.ssh");
    ASSERT_EQ(::symlink(".hidden/inbox", P("linked").c_str()), 0);
    ASSERT_EQ(::symlink(".ssh", (hidden + "/docs").c_str()), 0);
    ASSERT_EQ(::symlink((P("linked") + "/plain").c_str(), (hidden + "/back").c_str()), 0);
    plat::HeldStart linked;
    ASSERT_EQ(fs_HoldReceiveStart(W(P("linked")), linked, refused), 0u);
    look("in a hidden folder", linked, hidden,
         {
             {{}, 0, true, ""},
             {{u"plain", u"sub"}, 0, true, "/plain/sub"},
             {{u"back", u"sub"}, kFSErr_LinkBelow, false, ""},
             {{u"docs"}, kFSErr_ReachesHidden, false, ""},
         });
}

}  // namespace
}  // namespace heldway
