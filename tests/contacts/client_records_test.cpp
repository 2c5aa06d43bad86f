// Contact records: the temporary contact's life, validation, the host entry,
// notifications and the counts.
#include "contacts/client_vardata.h"
#include "contacts_env.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using contactstest::ContactsTest;
using contactstest::EmptyBlock;
using contactstest::Notices;

// The life of the temporary contact of a browser request, end to end.
TEST_F(ContactsTest, TemporaryContactLivesAndGoes)
{
    // EmptyBlock gives a block as DB_Client_EmptyCPB leaves it, so the name and the rights checked
    // below come from DB_Client_MakeUniqueName. The new name replaces the default one before the
    // add, so "New Entry #1" never reaches the table.
    cpb block = EmptyBlock();
    ASSERT_EQ(DB_Client_MakeUniqueName(&block, 1), 0u);
    EXPECT_STREQ(block.mName, "New Entry #1");
    EXPECT_STREQ(block.mAccessRights, "CFS");
    DB_Client_SetName(&block, "Temp-123456");
    contacts::CopyField(block.mCommMethod, "TCP/IP", false);
    contacts::CopyField(block.mCommConfig, "files.example.test#50000", false);
    block.mAuthID = 0xA11CE;
    ASSERT_EQ(DB_Client_ValidateNewClient(&block), 0u);
    ASSERT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), 0u);
    // DB_Client_Add writes the new ids back into the block. The contact's own id and that of its
    // variable-data row are both needed for the checks after the delete.
    const uint32_t id = block.mClientID;
    ASSERT_NE(id, 0u);
    ASSERT_NE(block.mVarDataID, 0u);
    // The variable-data row points back to its contact through back_ref. The sqlite3 program
    // separates columns with "|" and ends each row with a newline, hence the shape of the expected
    // text.
    EXPECT_EQ(Sqlite("SELECT back_ref, datatype FROM dvardata WHERE id=" + std::to_string(block.mVarDataID)),
              std::to_string(id) + "|zov_\n");

    block.mFailedCount = 2;
    contacts::CopyField(block.mLastErr, "refused", false);
    ASSERT_EQ(DB_Client_Edit(&block, kDB_NOTIFY, CLIENT_CONNECT_INFO_CHANGED | AB_WINDOW_FILE_OPERATION), 0u);

    uint32_t found = 0;
    ASSERT_EQ(DB_Client_FindClientByAuthenID(0xA11CE, &found), 0u);
    EXPECT_EQ(found, id);
    ASSERT_EQ(DB_Client_FindClientIDByName("Temp-123456", &found), 0u);
    EXPECT_EQ(found, id);

    // The byte counts must add up in 64 bits: 0xFFFFFFFF + 1 gives 0x100000000, where a 32-bit sum
    // would wrap to 0. The 77 received bytes must not leak into the sent count.
    ASSERT_EQ(DB_Client_IncrementBytesTransferred(id, 0xFFFFFFFFull, kDB_BytesWereSent), 0u);
    ASSERT_EQ(DB_Client_IncrementBytesTransferred(id, 1, kDB_BytesWereSent), 0u);
    ASSERT_EQ(DB_Client_IncrementBytesTransferred(id, 77, kDB_BytesWereReceived), 0u);
    // A fresh block with nothing but the id set shows that the values come from the store and not
    // from the block used for the edit.
    cpb back = EmptyBlock();
    back.mClientID = id;
    ASSERT_EQ(DB_Client_Retrieve(&back), 0u);
    EXPECT_EQ(back.mBytesSent, 0x100000000ull);
    EXPECT_EQ(back.mBytesReceived, 77u);
    EXPECT_EQ(back.mFailedCount, 2u);
    EXPECT_STREQ(back.mLastErr, "refused");
    EXPECT_STREQ(back.mCommConfig, "files.example.test#50000");

    // Two files of the contact and one of another contact.
    Sqlite("INSERT INTO dfiles(file_id,file_status,client_id) VALUES(1,100," + std::to_string(id) + "),(2,300," +
           std::to_string(id) + "),(3,100,999)");
    // The delete sets the contact's files to status 800 whatever they had before (100 and 300
    // here) and keeps their rows. File 3 belongs to client 999 and stays at 100. The contact's row
    // and its variable-data row do go.
    ASSERT_EQ(DB_Client_Delete(id, kDB_NOTIFY, 0), 0u);
    EXPECT_EQ(Sqlite("SELECT file_id, file_status FROM dfiles ORDER BY file_id"), "1|800\n2|800\n3|100\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dvardata WHERE id=" + std::to_string(block.mVarDataID)), "0\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dclient WHERE id=" + std::to_string(id)), "0\n");
    // The two lookups report a miss differently: an unknown name gives an error code, while an
    // unknown authentication id succeeds with id 0. Callers of the second must therefore test the
    // id as well as the code.
    EXPECT_EQ(DB_Client_FindClientIDByName("Temp-123456", &found), kDB_RecordNotFound);
    ASSERT_EQ(DB_Client_FindClientByAuthenID(0xA11CE, &found), 0u);
    EXPECT_EQ(found, 0u);
    std::string name;
    EXPECT_EQ(DB_Client_GetNameByID(id, name), 0u);
    EXPECT_EQ(name, "Unknown");  // the caches forgot the contact
}

TEST_F(ContactsTest, ValidationErrorsCarryTheirCodes)
{
    AddContact("Taken");
    AddContact("Gone");
    uint32_t gone = 0;
    // Marking as deleted needs the id, which is looked up by name while the contact is still live.
    ASSERT_EQ(DB_Client_FindClientIDByName("Gone", &gone), 0u);
    ASSERT_EQ(DB_Client_Mark_Deleted(gone, kDB_NOTIFY, 0, 0), 0u);
    // A name may have 64 characters but not 65, so DB_Client_SetName must pass on the 65th for the
    // check to see it. A backslash has a code of its own, unlike the other refused characters. The
    // last two names differ in their double quotes alone, which shows that the apostrophe and the
    // UTF-8 letters are allowed.
    const struct {
        std::string name;
        uint32_t code;
    } cases[] = {
        {"Taken", kDB_DupClientName},
        {"Gone", 0},  // a marked-deleted contact does not block its name
        {"", kDB_EmptyClientName},
        {std::string(64, 'a'), 0},
        {std::string(65, 'a'), kDB_ClientNameTooLong},
        {"a:b", kDB_ClientNameInvalidChar},
        {"a\\b", kDB_ClientNameHasSeparator},
        {"a/b", kDB_ClientNameInvalidChar},
        {"a*b", kDB_ClientNameInvalidChar},
        {"a?b", kDB_ClientNameInvalidChar},
        {"a<b", kDB_ClientNameInvalidChar},
        {"a>b", kDB_ClientNameInvalidChar},
        {"a\"b", kDB_ClientNameInvalidChar},
        {"a|b", kDB_ClientNameInvalidChar},
        {"a\rb", kDB_ClientNameInvalidChar},
        {"Zo\xC3\xAB's \"caf\xC3\xA9\"", kDB_ClientNameInvalidChar},
        {"Zo\xC3\xAB's caf\xC3\xA9", 0},
    };
    for (const auto& c : cases) {
        cpb block = EmptyBlock();
        DB_Client_SetName(&block, c.name.c_str());
        EXPECT_EQ(DB_Client_ValidateNewClient(&block), c.code) << c.name;
        // The add must refuse a bad name with the same code even when the caller skipped the
        // validation. Valid names are not added, so they cannot become duplicates for later cases.
        if (c.code != 0) {
            EXPECT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), c.code) << c.name;
        }
    }
}

TEST_F(ContactsTest, DefaultNamesSkipTakenOnes)
{
    AddContact("New Entry #0");
    AddContact("New Entry #1");
    cpb block = EmptyBlock();
    // With #0 and #1 taken, the search moves on twice and settles on #2.
    ASSERT_EQ(DB_Client_ClientDefaults(&block, 0), 0u);
    EXPECT_STREQ(block.mName, "New Entry #2");
    // Another failure than a taken name ends the search at once.
    cpb holder = EmptyBlock();
    holder.mClientID = AddContact("Holder");
    ASSERT_EQ(DB_Client_Retrieve(&holder), 0u);
    // The edit stores this mailbox path with Holder. The clash block then asks for the same path,
    // which no other entry number can cure, so the search has to return the path's error instead
    // of counting on.
    DB_Client_SetMailboxLocW(&holder, u"/srv/mail/shared");
    ASSERT_EQ(DB_Client_Edit(&holder, 0, 0), 0u);
    cpb clash = EmptyBlock();
    DB_Client_SetMailboxLocW(&clash, u"/srv/mail/shared");
    EXPECT_EQ(DB_Client_ClientDefaults(&clash, 0), kDB_DupMailboxPath);
}

TEST_F(ContactsTest, FiveStartsLeaveOneHostEntry)
{
    // The fixture has already started the database once, so four more rounds make five starts. The
    // pattern 'Server%' also finds host entries with something added to the name, which an exact
    // match would miss.
    for (int start = 0; start < 4; ++start) {
        StopDatabase();
        ASSERT_EQ(StartDatabase(), 0u);
    }
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dclient WHERE name LIKE 'Server%'"), "1\n");
    uint32_t host = 0;
    ASSERT_EQ(DB_Client_GetHostID(&host), 0u);
    EXPECT_EQ(Sqlite("SELECT name FROM dclient WHERE id=" + std::to_string(host)), "Server\n");
    // An entry the session layer turned into a host entry is removed at the next start.
    const uint32_t peer = AddContact("Peer", "CFSHK");
    StopDatabase();
    ASSERT_EQ(StartDatabase(), 0u);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dclient WHERE id=" + std::to_string(peer)), "0\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dclient"), "1\n");
}

// Processes that start the database on one folder while others add contacts:
// every start succeeds, and one host entry is left.
TEST_F(ContactsTest, ConcurrentStartsLeaveOneHostEntry)
{
    // The parent closes its database before it forks, because an open SQLite connection must not
    // be carried into a child process.
    StopDatabase();
    // The child leaves through _exit, so it never returns into the test runner and skips the exit
    // handlers and stream buffers inherited from the parent. A failed check inside a child would
    // not reach the parent either, so the exit code carries its result.
    const auto spawn = [](const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body());
        return pid;
    };
    std::vector<pid_t> starters, adders;
    for (int p = 0; p < 3; ++p)
        starters.push_back(spawn([] {
            // Three starters with six rounds each give 18 starts, running against two adders with
            // 40 contacts each. The database is stopped before the code is looked at, so it is
            // closed on the failing path too.
            for (int round = 0; round < 6; ++round) {
                const uint32_t rc = StartDatabase();
                StopDatabase();
                if (rc != 0) {
                    std::fprintf(stderr, "start %d failed: 0x%x\n", round, rc);
                    return 1;
                }
            }
            return 0;
        }));
    for (int p = 0; p < 2; ++p)
        adders.push_back(spawn([p] {
            if (StartDatabase() != 0) return 1;
            for (int i = 0; i < 40; ++i) {
                cpb block = EmptyBlock();
                // The process number and the counter are both part of the name, as in "Peer 1-39",
                // so the adders never compete for one name.
                DB_Client_SetName(&block, ("Peer " + std::to_string(p) + "-" + std::to_string(i)).c_str());
                (void)DB_Client_Add(&block, kDB_NOTIFY, true);  // may meet a start that empties the table
            }
            StopDatabase();
            return 0;
        }));
    // A child killed by a signal fails WIFEXITED, so a crash is not mistaken for a clean exit. The
    // wait also makes sure that no child is still writing when the table is counted.
    for (pid_t pid : starters) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (pid_t pid : adders) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The database is stopped in this process, but the sqlite3 program opens the file on its own.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dclient WHERE name LIKE 'Server%'"), "1\n");
}

// A contact sequence at its last id (old databases hold such) begins again at
// the next start, which empties the contact table; during a run a contact
// that would need an id past the last is refused and says why.
TEST_F(ContactsTest, ContactSequenceAtItsLastId)
{
    // 4294967295 is the largest 32-bit id. The text ends at the equals sign, so that the quoted
    // sequence name can be added to it.
    const std::string atEnd = "UPDATE sequence SET next_id=4294967295 WHERE sequence_name=";
    StopDatabase();
    Sqlite(atEnd + "'dCLIENT'");
    ASSERT_EQ(StartDatabase(), 0u);
    uint32_t host = 0;
    ASSERT_EQ(DB_Client_GetHostID(&host), 0u);
    EXPECT_EQ(Sqlite("SELECT id, name FROM dclient"), std::to_string(host) + "|Server\n");
    // Id 1 shows that the sequence really began again and did not just step back from its end.
    EXPECT_EQ(host, 1u);

    // Running out during a run: the contact is refused, nothing half-made.
    Sqlite(atEnd + "'dCLIENT'");
    cpb block = EmptyBlock();
    DB_Client_SetName(&block, "Late");
    EXPECT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), kDB_SequenceExhausted);
    // The refused add leaves the host entry as the sole row and the sequence where it was. Had the
    // number wrapped in 32 bits, the ids 0 and then 1 would follow, and 1 is the host's.
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dclient"), "1\n");
    EXPECT_EQ(Sqlite("SELECT next_id FROM sequence WHERE sequence_name='dCLIENT'"), "4294967295\n");

    LoadProductStrings();
    char text[256];
    request_module_error_string(kDB_SequenceExhausted, text);
    EXPECT_STREQ(text,
                 "Database error: a table has run out of record numbers. Check the system log (Logs/vd_syslog .txt in "
                 "the data folder) for more details.");
}

TEST_F(ContactsTest, OneEditSendsOneNotificationAndCountsChangeOnce)
{
    uint32_t all = 0, noGroups = 0;
    // The second argument decides whether groups count: 1 includes them, 0 leaves them out.
    ASSERT_EQ(DB_Client_NumClients(&all, 1), 0u);
    EXPECT_EQ(all, 1u);  // the host entry
    // A second start must not register the notification procedure twice.
    StopDatabase();
    ASSERT_EQ(StartDatabase(), 0u);
    ASSERT_EQ(DB_Client_Initialize(), 0u);
    Notices().clear();
    const uint32_t a = AddContact("Alice");
    AddContact("Team", "CFSg");
    ASSERT_EQ(DB_Client_NumClients(&all, 1), 0u);
    ASSERT_EQ(DB_Client_NumClients(&noGroups, 0), 0u);
    // The host, Alice and Team make 3, and 2 without the group. The fixture records a notification
    // before it delivers it, so a procedure registered twice could show in these counts but not in
    // the number of notices.
    EXPECT_EQ(all, 3u);
    EXPECT_EQ(noGroups, 2u);
    ASSERT_EQ(Notices().size(), 2u);
    EXPECT_EQ(Notices()[1].hints, CLIENT_IS_GROUP);

    Notices().clear();
    cpb block = EmptyBlock();
    block.mClientID = a;
    ASSERT_EQ(DB_Client_Retrieve(&block), 0u);
    DB_Client_SetName(&block, "Alicia");
    // This date lies above 2147483647, the largest signed 32-bit value.
    block.mExpireDate = 3'000'000'000u;
    // The caller passes no hints, yet the notice must name both changes, so the edit has to find
    // them by itself. Two changed fields still make one notification.
    ASSERT_EQ(DB_Client_Edit(&block, kDB_NOTIFY, 0), 0u);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].kind, 2);
    EXPECT_EQ(Notices()[0].hints, CLIENT_NAME_CHANGED | CLIENT_EXPIRATION_CHANGED);
    std::string name;
    ASSERT_EQ(DB_Client_GetNameByID(a, name), 0u);
    EXPECT_EQ(name, "Alicia");

    ASSERT_EQ(DB_Client_Mark_Deleted(a, kDB_NOTIFY, 0, 0), 0u);
    ASSERT_EQ(DB_Client_NumClients(&all, 1), 0u);
    ASSERT_EQ(DB_Client_NumClients(&noGroups, 0), 0u);
    // A contact marked as deleted leaves both counts at once: the host and Team remain, and the
    // host alone without groups.
    EXPECT_EQ(all, 2u);
    EXPECT_EQ(noGroups, 1u);
}

TEST_F(ContactsTest, TheGenericClientAndProtectedContactsStay)
{
    ASSERT_EQ(DB_Client_SetupGenericID(), 0u);
    uint32_t generic = 0;
    ASSERT_EQ(DB_Client_GetGenericID(&generic), 0u);
    ASSERT_NE(generic, 0u);
    // A second set-up must keep the existing generic contact and not make another.
    ASSERT_EQ(DB_Client_SetupGenericID(), 0u);
    uint32_t again = 0;
    ASSERT_EQ(DB_Client_GetGenericID(&again), 0u);
    EXPECT_EQ(again, generic);
    cpb block = EmptyBlock();
    block.mClientID = generic;
    ASSERT_EQ(DB_Client_Retrieve(&block), 0u);
    EXPECT_STREQ(block.mAccessRights, "CFG@");
    (void)DB_Client_SetAccessRight('G', 0, block.mAccessRights);
    EXPECT_EQ(DB_Client_Edit(&block, kDB_NOTIFY, 0), kDB_NoDeleteGeneric);
    // The 'G' was removed in the block only. Reading the rights from the store shows that the
    // refused edit wrote nothing.
    char rights[32];
    ASSERT_EQ(DB_Client_GetAllAccessRights(generic, rights), 0u);
    EXPECT_STREQ(rights, "CFG@");
    EXPECT_EQ(DB_Client_Delete(generic, kDB_NOTIFY), kDB_NoDeleteGeneric);
    // Keeper differs from an ordinary contact only by the '@' in its rights, so that letter is
    // what blocks both ways of deleting it.
    const uint32_t keeper = AddContact("Keeper", "CFS@");
    EXPECT_EQ(DB_Client_Delete(keeper, kDB_NOTIFY), kDB_CantDeleteRecord);
    EXPECT_EQ(DB_Client_Mark_Deleted(keeper, kDB_NOTIFY, 0, 0), kDB_CantDeleteRecord);
}

TEST_F(ContactsTest, HasConnectedWritesOnceAndClearsThePendingPassword)
{
    cpb block = EmptyBlock();
    DB_Client_SetName(&block, "Srv");
    contacts::CopyField(block.mNewServerPasswd, "n3w-Secret", false);
    ASSERT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), 0u);
    Notices().clear();
    ASSERT_EQ(DB_Client_SetHasSuccessfullyConnected(block.mClientID, 1), 0u);
    // The second call sets the value that is already stored, so it must not raise another
    // notification.
    ASSERT_EQ(DB_Client_SetHasSuccessfullyConnected(block.mClientID, 1), 0u);
    EXPECT_EQ(Notices().size(), 1u);
    // Both variables start with the opposite of the expected result, so the checks fail if the
    // call leaves them untouched.
    std::string password = "x";
    bool flag = false;
    ASSERT_EQ(DB_Client_RetrieveNewServerPasswd(block.mClientID, password, &flag), 0u);
    EXPECT_EQ(password, "");
    EXPECT_TRUE(flag);
}

// A notification the contact counts cannot take (their reload fails) leaves
// them to be loaded again by their next reader, never wrong.
TEST_F(ContactsTest, CountsThatCannotTakeANotificationLoadAgain)
{
    (void)AddContact("A");
    (void)AddContact("B");
    uint32_t count = 0;
    ASSERT_EQ(DB_Client_NumClients(&count, 1), 0u);
    const std::string stored = Sqlite("SELECT count(*) FROM dclient WHERE deleted=0");
    ASSERT_EQ(std::to_string(count) + "\n", stored);

    // The notification carries the very timestamp the cache expects next, so it is neither dropped
    // as old nor taken for a gap.
    const std::vector<uint32_t> now{gDB_ClientMetaDataCache().mLastNotificationTimestamp};
    // With the table renamed, the reload has nothing to read and fails. The name is restored
    // before the counts are read, and no contact changes in between, so the stored number still
    // holds.
    Sqlite("ALTER TABLE dclient RENAME TO dclient_away");
    DB_Client_NotifyProc(0, kDB_CLIENT_NOTIFY, 0, 0, 0, &now, nullptr, 0, nullptr);  // "reload"
    Sqlite("ALTER TABLE dclient_away RENAME TO dclient");
    ASSERT_EQ(DB_Client_NumClients(&count, 1), 0u);
    EXPECT_EQ(std::to_string(count) + "\n", stored);
}

TEST_F(ContactsTest, NotificationWindow)
{
    // The window of 5 is the next timestamp expected. No timestamp (0), a gap (7, with 5 and 6
    // missed) or a range half handled (3 to 6) turns the kind into 0, a reload. Exactly 5 keeps
    // its kind. A single 3 or the range 3 to 4 lies wholly in the past and is refused.
    const struct {
        uint32_t win, ts, ets;
        bool handle;
        uint16_t kind;
    } cases[] = {
        {5, 0, 0, true, 0},  {5, 7, 7, true, 0},  {5, 5, 5, true, 2},
        {5, 3, 0, false, 2}, {5, 3, 4, false, 2}, {5, 3, 6, true, 0},
    };
    for (const auto& c : cases) {
        // The call may rewrite the kind, so each case starts again from 2.
        uint16_t kind = 2;
        EXPECT_EQ(DB_Client_CheckNotificationWindow("test", kind, c.win, c.ts, c.ets), c.handle) << c.ts;
        EXPECT_EQ(kind, c.kind) << c.ts;
    }
}

TEST_F(ContactsTest, StaleNotificationsMoveTheWindowAndOtherCategoriesAreIgnored)
{
    const uint32_t a = AddContact("A");
    std::string name;
    // Asking for the name puts the contact into the cache, so that its absence further down means
    // something.
    ASSERT_EQ(DB_Client_GetNameByID(a, name), 0u);
    // This is a reference to the live cache, so later reads see what each notification did, while
    // the two copies below keep the values from before.
    DB_ClientMetaDataCache& meta = gDB_ClientMetaDataCache();
    const uint32_t expected = meta.mLastNotificationTimestamp;
    const uint32_t count = meta.mNumClients;
    const std::vector<uint32_t> old{expected - 1};
    DB_Client_NotifyProc(0, kDB_FILES_NOTIFY, 3, a, 0, &old, nullptr, 0, nullptr);
    EXPECT_EQ(meta.mLastNotificationTimestamp, expected);
    DB_Client_NotifyProc(0, kDB_CLIENT_NOTIFY, 3, a, 0, &old, nullptr, 0, nullptr);
    EXPECT_EQ(meta.mNumClients, count);  // ignored: already handled
    EXPECT_EQ(meta.mLastNotificationTimestamp, expected);
    // The expected timestamp is accepted and moves the window on by one, which is why the next
    // notification uses expected + 1.
    const std::vector<uint32_t> current{expected};
    DB_Client_NotifyProc(7, kDB_CLIENT_NOTIFY, 2, a, 0, &current, nullptr, 0, nullptr);
    EXPECT_EQ(meta.mLastNotificationTimestamp, expected + 1);
    EXPECT_EQ(DB_Client_CacheText().find("(" + std::to_string(a) + ": name=A"), std::string::npos);  // dropped
    // Deleting more than the count holds leaves 0.
    const std::vector<uint32_t> next{expected + 1};
    // Ten ids are reported deleted while the count holds two, the host and A. A plain unsigned
    // subtraction would give 4294967288.
    const std::vector<uint32_t> many{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    DB_Client_NotifyProc(0, kDB_CLIENT_NOTIFY, 3, 0, 0, &next, nullptr, 0, &many);
    EXPECT_EQ(meta.mNumClients, 0u);
    EXPECT_EQ(meta.mNumClientsWithoutGroups, 0u);
}
