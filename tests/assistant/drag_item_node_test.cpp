// The dropped-folder visitor: the file checks as a table, and a walk over a
// real folder that queues its files for a contact.
#include "assistant/drag_item_node.h"

#include "assistant/assistant_db_env.h"

#include "contacts/client_block.h"
#include "filesystem/fs_nodes.h"
#include "platform/win32/utf.h"
#include "records/db_log.h"
#include "records/file_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Each row goes through CheckDroppedFile once; 0 means the file may be queued, otherwise the row
// names the code that refuses it. The lengths pin the limits from both sides: a full path passes
// at 259 UTF-16 units and fails at 260, and a relative component passes at 255 and fails at 256.
TEST(DroppedFileCheck, NamesAndPathsFollowTheDropRules)
{
    // With its slash the longer name makes a relative path of 257 units, still below 260, so its
    // row can fail for the component's length alone and must answer kDropErr_InvalidName.
    const std::u16string name256(256, u'n'), name255(255, u'n');
    const struct {
        const char* what;
        // The three texts are checked independently and need not agree. The row with '*' has it in
        // the name alone, so a refusal there cannot come from the path.
        std::u16string path, relative, name;
        uint32_t expected;
    } cases[] = {
        {"a plain file", u"/home/u/drop/a.txt", u"drop/", u"a.txt", 0},
        {"only a drive prefix's colon", u"C:/drop/a.txt", u"drop/", u"a.txt", 0},
        {"a second colon", u"C:/drop/a:b.txt", u"drop/", u"a.txt", kDropErr_InvalidName},
        {"a colon without a drive", u"/drop/a:b.txt", u"drop/", u"a.txt", kDropErr_InvalidName},
        {"each illegal character", u"/drop/a?.txt", u"", u"a.txt", kDropErr_InvalidName},
        {"a backslash in the path", u"/drop/a\\b.txt", u"", u"a.txt", kDropErr_InvalidName},
        {"a relative component of 256", u"/d/a.txt", name256 + u"/", u"a.txt", kDropErr_InvalidName},
        {"a relative component of 255", u"/d/a.txt", name255 + u"/", u"a.txt", 0},
        {"a relative component with '|'", u"/d/a.txt", u"x|y/", u"a.txt", kDropErr_InvalidName},
        {"a name with '*'", u"/d/a.txt", u"", u"a*.txt", kDropErr_InvalidName},
        {"a path of 259", u"/" + std::u16string(258, u'p'), u"", u"p", 0},
        {"a path of 260", u"/" + std::u16string(259, u'p'), u"", u"p", kDropErr_PathTooLong},
        {"a relative path of 260", u"/d/a.txt", std::u16string(259, u'r') + u"/", u"a.txt", kDropErr_PathTooLong},
    };
    // The last row breaks two rules at once: 259 letters exceed the 255 of one component, and with
    // the slash the relative path reaches 260. It expects kDropErr_PathTooLong, so the length code
    // wins over the invalid-name code.
    for (const auto& c : cases)
        EXPECT_EQ(CheckDroppedFile(c.path, c.relative, c.name), c.expected) << c.what;
}

class DroppedFolderTest : public assistanttest::AssistantDbTest {
protected:
    // The add writes the new contact's id into the block, which is where the return value comes
    // from.
    uint32_t AddContact(const char* name)
    {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        DB_Client_SetName(&block, name);
        EXPECT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), 0u);
        return block.mClientID;
    }
    // Walks a UTF-8 folder path for one contact and returns the walk's result, 0 for success. The
    // root node is handed over to WalkTree, while the drop's data is shared.
    uint32_t Walk(assistanttest::RecordingApp& app, const std::string& folder, uint32_t contact)
    {
        std::u16string wide;
        EXPECT_TRUE(plat::Utf8ToUtf16(folder, wide));
        auto drop = std::make_shared<FolderDrop>(FolderDrop{contact, 9, ""});
        return WalkTree(std::make_unique<CWinAddDragItemNode>(WINFolder::FromPath(wide), app, drop), true, false);
    }
};

TEST_F(DroppedFolderTest, AWalkQueuesTheVisibleFilesOfTheTree)
{
    assistanttest::RecordingApp app;
    const uint32_t contact = AddContact("Dropper");
    const std::string drop = mDir + "/drop";
    File("drop/a.txt");
    File("drop/sub/b.txt");
    File("drop/.hidden");
    const std::string outside = File("outside.txt");
    // The link's target lies outside the dropped folder, so a count of three shows that the link
    // was followed there and its file queued.
    std::filesystem::create_symlink(outside, drop + "/link.txt");
    EXPECT_EQ(Walk(app, drop, contact), 0u);
    EXPECT_EQ(QueuedFiles(contact), 3u) << "a.txt, sub/b.txt and the link; not the hidden file";
    EXPECT_TRUE(app.heard.empty());

    // A link in a dropped folder that others may change (0777, no sticky
    // bit) is not followed, whoever made it: its file is not queued, and
    // the warning names the link.
    const uint32_t team = AddContact("A team's dropper");
    const std::string shared = mDir + "/shared";
    File("shared/c.txt");
    // This must come after File has created the folder. It is an ASSERT because without mode 0777
    // the link would be followed and the checks below would test nothing.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    std::filesystem::create_symlink(outside, shared + "/link.txt");
    // A refused link is skipped with a warning and the walk still answers 0, unlike the broken
    // link at the end of this test.
    EXPECT_EQ(Walk(app, shared, team), 0u);
    EXPECT_EQ(QueuedFiles(team), 1u) << "c.txt alone";
    std::vector<uint32_t> ids;
    DB_LogFilters filter;
    // The search is narrowed to this contact, which was added just for this walk, so the single
    // line expected below belongs to it.
    filter.client_id = team;
    ASSERT_EQ(DB_Log_FindLogEntriesMatching(ids, kLog_Key_ID, 0, 0, 0, filter), 0);
    std::vector<lpb> lines;
    ASSERT_EQ(DB_Log_Retrieve_Multiple(ids, lines, nullptr), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 2) << "a warning";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows the prefix in the message is left open.
    EXPECT_EQ(std::string(lines[0].log_message).rfind("Not sending file \"link.txt\" because the link \"" + shared +
                                                          "/link.txt\" on its way stands in or below a folder that "
                                                          "others may change",
                                                      0),
              0u)
        << lines[0].log_message;

    // A shortcut that leads nowhere ends the walk with its error.
    const uint32_t other = AddContact("Another dropper");
    // A symlink can be made without its target existing. The rest of the folder is what the first
    // walk accepted, so the error must come from this link.
    std::filesystem::create_symlink(mDir + "/gone", drop + "/broken.txt");
    EXPECT_NE(Walk(app, drop, other), 0u);
}

}  // namespace
