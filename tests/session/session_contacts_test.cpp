// The session list against a real contact store: temporary contacts made for
// browser requests never outlive their call.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contacts/client_block.h"
#include "contacts/contacts_env.h"
#include "runtime/file_record_services.h"
#include "fake_connection.h"
#include "session/session_object.h"

namespace {

// Gives tests a contact store, a fake connection method and a session callback that deletes
// sessions. A posted call shows up in FakeConnection::sStarted, and a test finishes it with
// FakeConnection::End.
class SessionContactsTest : public contactstest::ContactsTest {
protected:
    void SetUp() override
    {
        ContactsTest::SetUp();
        kq_session_set_event_callback([](int32_t event, SessionObject* session, uint32_t) {
            if (event == 1) kq_session_delete(session);  // as the assistant does
            return 0;
        });
    }
    void TearDown() override
    {
        // Leftover calls are ended while the callback and the contact store still exist, since
        // ending a call can delete its session and contact. The loop stops only because End takes
        // the connection out of sStarted.
        while (!FakeConnection::sStarted.empty())
            FakeConnection::End(FakeConnection::sStarted.back());
        kq_session_set_event_callback(nullptr);
        ContactsTest::TearDown();
    }
    bool Exists(const char* name)
    {
        uint32_t id = 0;
        // A lookup counts as a hit only when it succeeds and also yields a nonzero id.
        return DB_Client_FindClientIDByName(name, &id) == 0 && id != 0;
    }
    // Reads the whole contact before editing it, so that only the authentication id changes. A
    // failed ASSERT here leaves just this helper, and the calling test carries on.
    void SetAuthID(uint32_t who, uint32_t auth)
    {
        cpb block;
        ASSERT_EQ(DB_Client_EmptyCPB(&block), 0u);
        block.mClientID = who;
        ASSERT_EQ(DB_Client_Retrieve(&block), 0u);
        block.mAuthID = auth;
        ASSERT_EQ(DB_Client_Edit(&block, 1, 0), 0u);
    }
    // As a fixture member it is built before SetUp and destroyed after TearDown, so it outlives
    // the calls ended there.
    FakeMethods methods;
};

}  // namespace

TEST(TemporaryContactNames, OnlyTempAndDigits)
{
    // Accepted names are "Temp-" plus digits, with at most one further dash and digit group.
    // Matching is case-sensitive and covers the whole name, so a trailing space, an empty group or
    // a third group is refused.
    EXPECT_TRUE(kq_session_is_temporary_contact_name("Temp-0"));
    EXPECT_TRUE(kq_session_is_temporary_contact_name("Temp-123456789"));
    EXPECT_TRUE(kq_session_is_temporary_contact_name("Temp-123456789-17"));
    for (const char* name : {"Temp-", "Temp-12a", "temp-12", "Temporary", "Temp-12 ", "Alice", "", "Temp-12-", "Temp--3",
                             "Temp-1-2-3", "Temp-1-x"})
        EXPECT_FALSE(kq_session_is_temporary_contact_name(name)) << name;
}

TEST_F(SessionContactsTest, StartupPurgesLeftOverTemporaryContactsButNotOnesInUse)
{
    uint32_t stale = AddContact("Temp-1234");
    uint32_t busy = AddContact("Temp-99");
    AddContact("Temporary");
    AddContact("Alice");
    SetAuthID(stale, 0x5151);  // adopted from the server by a call that never ended

    TransferTask task;
    task.contactId = static_cast<int32_t>(busy);
    // The call must be posted before kq_session_init, because the session holding this contact is
    // what spares "Temp-99" from the purge.
    ASSERT_EQ(kq_session_post_call(FakeMethods::Name().Data(), "h#1", task), 0u);

    ASSERT_EQ(kq_session_init(), 0u);
    EXPECT_FALSE(Exists("Temp-1234"));
    EXPECT_TRUE(Exists("Temp-99"));
    EXPECT_TRUE(Exists("Temporary"));
    EXPECT_TRUE(Exists("Alice"));
    uint32_t owner = 0;
    (void)DB_Client_FindClientByAuthenID(0x5151, &owner);
    EXPECT_EQ(owner, 0u);  // no contact answers for the server any more
}

TEST_F(SessionContactsTest, ACallThatEndsWithoutAReportDeletesItsTemporaryContact)
{
    // Both rounds reuse the name "Temp-7", which works because the first round ends with that
    // contact deleted.
    for (bool reported : {false, true}) {
        SCOPED_TRACE(reported);
        uint32_t temp = AddContact("Temp-7");
        TransferTask task;
        task.contactId = static_cast<int32_t>(temp);
        task.who = "J_1_2";
        ASSERT_EQ(kq_session_post_call(FakeMethods::Name().Data(), "h#1", task), 0u);
        ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
        FakeConnection* connection = FakeConnection::sStarted[0];
        if (reported) connection->ReportCompletion(0, temp);
        // With a report the contact is gone already, so End then has to cope with a missing
        // contact. Without one it survives until End removes it.
        EXPECT_EQ(Exists("Temp-7"), !reported);
        FakeConnection::End(connection);  // e.g. the probe failed: no completion report
        EXPECT_FALSE(Exists("Temp-7"));
        EXPECT_EQ(kq_session_count(), 0);
    }
}

TEST_F(SessionContactsTest, AContactThatIsNotTemporaryStays)
{
    uint32_t alice = AddContact("Alice");
    TransferTask task;
    task.contactId = static_cast<int32_t>(alice);  // no token: not made for this call
    ASSERT_EQ(kq_session_post_call(FakeMethods::Name().Data(), "h#1", task), 0u);
    FakeConnection::End(FakeConnection::sStarted[0]);
    EXPECT_TRUE(Exists("Alice"));
}

TEST_F(SessionContactsTest, TheSendListIsSortedByTheSendOrderWithoutBreakingTheSort)
{
    FakeConnection connection;
    connection.mConnectedClient = AddContact("Bob");
    // The value 5 << 32 has all its low 32 bits clear, so a comparison cut to 32 bits would see 0
    // and put those files first. The repeated sizes test stability: 101 stays ahead of 103, and
    // 100 ahead of 104.
    const uint64_t sizes[] = {5ull << 32, 1, 3, 1, 5ull << 32, 2};
    for (uint32_t i = 0; i < 6; ++i) {
        auto entry = connection.NewFileInfo();
        entry->mFileId = 100 + i;
        entry->mSize = sizes[i];
        connection.mSendFileInfos.push_back(std::move(entry));
    }
    ASSERT_EQ(connection.PrepareSendList(), 0u);  // the default order: by size, equal sizes in their order
    std::vector<uint32_t> ids;
    for (const auto& entry : connection.mSendFileInfos)
        ids.push_back(entry->mFileId);
    EXPECT_EQ(ids, (std::vector<uint32_t>{101, 103, 105, 102, 100, 104}));
    EXPECT_EQ(connection.mFilesToSend, 0u);

    FakeConnection nobody;
    nobody.mConnectedClient = 0x7FFF0000;
    EXPECT_NE(nobody.PrepareSendList(), 0u);  // no such contact
}

TEST_F(SessionContactsTest, SendEntriesAreMadeOnlyForFilesThatCanBeLocated)
{
    namespace fs = std::filesystem;
    const std::string folder = mDir + "/send";
    fs::create_directories(folder + "/sub");
    {
        // The unnamed stream closes at the end of the statement, so the five bytes are on disk
        // before the file is looked up.
        std::ofstream(folder + "/a.txt") << "hello";
    }
    fs::create_symlink(folder + "/sub", folder + "/link");
    fs::create_symlink(folder + "/a.txt", folder + "/alias");

    FakeConnection connection;
    std::vector<std::string> reports;
    auto report = [&reports](const char* text) { reports.emplace_back(text); };
    // Builds a file record for a name inside the folder. Widening copies char by char, which is
    // right only for ASCII paths.
    auto block = [&](const char* name) {
        fpb file{};
        file.file_id = 9;
        file.file_size = 5;
        std::u16string wide(folder.begin(), folder.end());
        DB_Files_SetPathW(&file, wide.c_str());
        std::u16string wideName(name, name + std::strlen(name));
        DB_Files_SetNameW(&file, wideName.c_str());
        DB_Files_SetRelativePathW(&file, u"rel/");
        std::strcpy(file.originating_contact, "sender");
        return file;
    };
    std::vector<std::unique_ptr<COpenCommFileInfo>> out;
    EXPECT_TRUE(connection.AddFileInfo(block("a.txt"), out, report));
    EXPECT_TRUE(connection.AddFileInfo(block("alias"), out, report));  // a shortcut to a file: its target
    EXPECT_FALSE(connection.AddFileInfo(block("missing.txt"), out, report));
    EXPECT_FALSE(connection.AddFileInfo(block("link"), out, report));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->mSpecName, u"a.txt");
    EXPECT_EQ(out[0]->mDisplayPath, u"rel/");
    EXPECT_EQ(out[0]->mSize, 5u);
    EXPECT_STREQ(out[0]->mSender, "sender");
    // The entry carries the name of the link's target, not "alias".
    EXPECT_EQ(out[1]->mSpecName, u"a.txt");
    // The two refused files are counted and reported, and add nothing to the output list.
    EXPECT_EQ(connection.mFileInfoErrors, 2u);
    ASSERT_EQ(reports.size(), 2u);
    // rfind with position 0 is a starts-with test; the text after the colon is left unchecked.
    EXPECT_EQ(
        reports[0].rfind("Not sending file \"missing.txt\" because an error occurred while locating the file: ", 0), 0u)
        << reports[0];
    EXPECT_EQ(reports[1], "Not sending file \"link\" because the file is an alias to a folder.");
}
