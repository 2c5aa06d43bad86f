// Access-right queries, names as data, lists and groups, selections, the
// caches and the stored forms read back by sqlite3 and python3.
#include "contacts/client_query_keys.h"
#include "contacts/client_vardata.h"
#include "contacts_env.h"
#include "database/db_manager.h"
#include "records/db_lists.h"
#include "runtime/text_encodings.h"
#include "runtime/xml_plist.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

using contactstest::ContactsTest;
using contactstest::EmptyBlock;

namespace {

// SQLite calls Trace through a plain function pointer, and no context is passed to it, so the
// texts collect in one list for the whole process. The list is emptied when tracing starts and
// read after it has stopped.
std::vector<std::string>& Traced()
{
    static std::vector<std::string> texts;
    return texts;
}

// For a statement event, the third argument is the prepared statement. sqlite3_sql gives its text
// with the placeholders still in it, not the bound values, so a name shows up here only if it was
// spliced into the statement.
int Trace(unsigned, void*, void* statement, void*)
{
    if (const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) Traced().emplace_back(text);
    return 0;
}

// Hooks every connection of the pool; the pool keeps its size meanwhile.
void TraceAllConnections()
{
    Traced().clear();
    // The leases are held together until the function ends. Giving each back at once could hand
    // out the same connection again and leave others without the hook. The hook sits on the native
    // handle and so outlasts the lease.
    std::vector<DbConnectionLease> leases;
    while (DbManager::Instance().Pool().AvailableCount() > 0)
        leases.push_back(DbManager::Instance().GetConnection("trace"));
    for (auto& lease : leases)
        sqlite3_trace_v2(lease->NativeHandle(), SQLITE_TRACE_STMT, Trace, nullptr);
}

// An event mask of 0 with no callback turns tracing off. As with hooking, only connections that
// are available at the call are reached, so no lease may be held elsewhere.
void UntraceAllConnections()
{
    std::vector<DbConnectionLease> leases;
    while (DbManager::Instance().Pool().AvailableCount() > 0)
        leases.push_back(DbManager::Instance().GetConnection("trace"));
    for (auto& lease : leases)
        sqlite3_trace_v2(lease->NativeHandle(), 0, nullptr, nullptr);
}

}  // namespace

// The parameter chooses the stored form: false leaves the rights as the BLOB that was written,
// true casts them to TEXT before the look-ups.
class AccessRightsTest : public ContactsTest, public ::testing::WithParamInterface<bool> {};

// Groups ('g'), the generic client ('G') and plain contacts, their rights
// stored as BLOB (as the store writes them) or as TEXT (as older rows hold them).
TEST_P(AccessRightsTest, GroupsAndGenericAreFoundWhateverTheStoredForm)
{
    // The deciding letter stands last in one group, first in the other and in the middle for the
    // generic contact, so a look-up must search the whole string. It must also tell 'g' from 'G'.
    const uint32_t plain = AddContact("Plain", "CFS");
    const uint32_t group = AddContact("Group", "CFSg");
    const uint32_t generic = AddContact("Generic", "CFG@");
    const uint32_t group2 = AddContact("Group2", "gCF");
    if (GetParam()) Sqlite("UPDATE dclient SET access_rights=CAST(access_rights AS TEXT)");
    const std::string type = GetParam() ? "text" : "blob";
    // DISTINCT gives a single line only if every row, the host entry included, has the same
    // storage type.
    EXPECT_EQ(Sqlite("SELECT DISTINCT typeof(access_rights) FROM dclient"), type + "\n");

    uint32_t count = 0;
    ASSERT_EQ(DB_Client_NumGroups(&count), 0u);
    // Ignoring case would count the generic contact too and give 3.
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(DB_Client_NumClientsPrivate(&count, kIncludeGroups), 0u);
    EXPECT_EQ(count, 5u);  // with the host entry
    ASSERT_EQ(DB_Client_NumClientsPrivate(&count, kDontIncludeGroups), 0u);
    // The host entry, the plain contact and the generic one remain.
    EXPECT_EQ(count, 3u);

    DB_ContactList list;
    ASSERT_EQ(DB_Client_ListAllContacts(list, false, false, false, false), 0u);
    std::vector<uint32_t> ids;
    for (const auto& entry : list)
        ids.push_back(entry.first);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), plain), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), group), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), generic), 0);
    ASSERT_EQ(DB_Client_ListAllContacts(list, true, true, false, true), 0u);
    EXPECT_EQ(list.size(), 5u);
    ASSERT_EQ(DB_Client_ListAllGroups(list, false), 0u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (std::pair<uint32_t, std::string>(group, "Group")));
    EXPECT_EQ(list[1].first, group2);

    uint32_t special = 0;
    ASSERT_EQ(DB_Client_FindSpecialContactType('G', &special), 0u);
    EXPECT_EQ(special, generic);
    cpb found = EmptyBlock();
    // Indexes start at 1: 2 is the second group, and 3 is past the end. For clients, index 0 is
    // answered with "not found" in the same way.
    ASSERT_EQ(DB_Client_FindGroupByIndex(2, &found), 0u);
    EXPECT_EQ(found.mClientID, group2);
    ASSERT_EQ(DB_Client_FindClientByIndex(2, &found), 0u);
    EXPECT_EQ(found.mClientID, plain);
    EXPECT_EQ(DB_Client_FindClientByIndex(0, &found), kDB_RecordNotFound);
    EXPECT_EQ(DB_Client_FindGroupByIndex(3, &found), kDB_RecordNotFound);
    // The look-up by name ignores case, yet stays within groups: "plain" is not found although a
    // contact of that name exists.
    ASSERT_EQ(DB_Client_FindGroupByName("group", &found), 0u);
    EXPECT_EQ(found.mClientID, group);
    EXPECT_EQ(DB_Client_FindGroupByName("plain", &found), kDB_RecordNotFound);
}

INSTANTIATE_TEST_SUITE_P(StoredForms, AccessRightsTest, ::testing::Bool());

TEST_F(ContactsTest, NamesAreDataNeverStatementText)
{
    const std::vector<std::string> names = {"O'Brien",
                                            "Say \"hi\"",
                                            "back\\slash",
                                            "\\' OR 1=1) --",
                                            "semi;-- colon",
                                            "Zo\xC3\xAB Fran\xC3\xA7oise",
                                            "\xE6\x97\xA5\xE6\x9C\xAC"};
    // Tracing starts before the first insert, so the writes are checked as well as the look-ups.
    TraceAllConnections();
    std::vector<uint32_t> ids;
    for (const auto& name : names) {
        cpb block = EmptyBlock();
        DB_Client_SetName(&block, name.c_str());
        // The validity check returns 0 for a usable name. Names that pass take the normal way
        // through DB_Client_Add.
        if (DB_Client_IsValidFSNameUTF8(name.c_str(), kDBS_CLIENT_NAME_FIELD_LEN) == 0) {
            ASSERT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), 0u) << name;
        } else {
            // Not a valid file name, so not a name this side gives a contact;
            // rows from elsewhere may hold one all the same.
            block.mClientID = DbManager::Instance().NewRecordID("dclient");
            auto con = DbManager::Instance().GetConnection("test");
            // The row is still written with the stored insert query and bound values, so this path
            // also keeps the name out of the statement text.
            SACommand insert(con, gQueries.Get(kDB_ClientInsertEntryKey).c_str());
            DB_Client_BindCPB(&block, insert);
            insert.Execute();
        }
        ids.push_back(block.mClientID);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::string back;
        ASSERT_EQ(DB_Client_RetrieveClientNamePrivate(ids[i], back), 0u);
        EXPECT_EQ(back, names[i]);
        uint32_t id = 0;
        ASSERT_EQ(DB_Client_FindClientIDByName(names[i].c_str(), &id), 0u) << names[i];
        EXPECT_EQ(id, ids[i]);
        char buffer[100];
        ASSERT_EQ(DB_Client_GetName(ids[i], sizeof buffer, buffer), 0u);
        EXPECT_EQ(std::string(buffer), names[i]);
    }
    std::vector<uint32_t> found;
    ASSERT_EQ(DB_Client_FindClientIDsByName(names, found), 0u);
    // The order of the results is not relied on. The ids were collected as they were handed out,
    // in ascending order, so only `found` needs sorting.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, ids);
    // Only the injected name itself matches: nothing else comes back.
    found.clear();
    // Spliced into a statement, "OR 1=1" could match every row. As a value it matches just the
    // fourth name.
    ASSERT_EQ(DB_Client_FindClientIDsByName({"\\' OR 1=1) --"}, found), 0u);
    EXPECT_EQ(found, std::vector<uint32_t>{ids[3]});
    // The list is given as names and read back as names; the owner's own name is among them and is
    // kept.
    ASSERT_EQ(DB_Client_SetForwardToContacts(ids[0], names), 0u);
    std::vector<std::string> listed;
    ASSERT_EQ(DB_Client_GetForwardToContacts(ids[0], listed), 0u);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed, sorted);
    // The hooks must be off before the list is walked, or a later statement could add to it during
    // the loop.
    UntraceAllConnections();

    // With no statement recorded, the loops below would pass without having checked anything.
    ASSERT_FALSE(Traced().empty());
    for (const auto& text : Traced())
        for (const auto& name : names)
            EXPECT_EQ(text.find(name), std::string::npos) << text;
    // This is the name with accents: "Zo" is 5A6F, then C3AB and C3A7 are the two-byte UTF-8 forms
    // of its accented letters. A second encoding on the way in would have made them longer.
    EXPECT_EQ(Sqlite("SELECT hex(name) FROM dclient WHERE id=" + std::to_string(ids[5])),
              "5A6FC3AB204672616EC3A76F697365\n");
}

TEST_F(ContactsTest, ManyNamesGoInBatches)
{
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 60; ++i) {
        names.push_back("member " + std::to_string(i));
        ids.push_back(AddContact(names.back()));
    }
    // A name that no contact has adds nothing to the result and is not an error.
    names.push_back("nobody");
    std::vector<uint32_t> found{42};
    ASSERT_EQ(DB_Client_FindClientIDsByName(names, found), 0u);
    // One value that was there before plus 60 matches.
    ASSERT_EQ(found.size(), 61u);
    EXPECT_EQ(found[0], 42u);  // appended, not replaced
    // The sort leaves out the first element so that the earlier content keeps its place in front
    // of the appended ids.
    std::sort(found.begin() + 1, found.end());
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), found.begin() + 1));
}

TEST_F(ContactsTest, ListsAndGroupsAreKeptOnSQLite)
{
    const uint32_t team = AddContact("Team", "CFSg");
    const uint32_t a = AddContact("A"), b = AddContact("B"), c = AddContact("C");
    ASSERT_EQ(DB_Client_SetGroupMembers(team, {b, c}), 0u);
    // Setting members replaces the earlier set: c drops out, and b, which is in both calls, is
    // there once.
    ASSERT_EQ(DB_Client_SetGroupMembers(team, {a, b}), 0u);
    // The 7 shows that members are appended to what the vector holds; a caller that wants only the
    // members must clear it first.
    std::vector<uint32_t> members{7};
    ASSERT_EQ(DB_Client_GetGroupMembers(team, members), 0u);
    std::sort(members.begin() + 1, members.end());
    EXPECT_EQ(members, (std::vector<uint32_t>{7, a, b}));
    bool is = false;
    ASSERT_EQ(DB_Client_IsGroupMember(team, c, &is), 0u);
    EXPECT_FALSE(is);
    ASSERT_EQ(DB_Client_IsMemberOfAnyGroup(a, &is), 0u);
    EXPECT_TRUE(is);
    ASSERT_EQ(DB_Client_IsGroup(team, &is), 0u);
    EXPECT_TRUE(is);
    ASSERT_EQ(DB_Client_IsGroup(a, &is), 0u);
    EXPECT_FALSE(is);

    // forward_to looks one level into groups.
    const uint32_t owner = AddContact("Owner");
    // The list itself holds only the group and c. So a is found through the group, c directly, and
    // the owner by neither way.
    ASSERT_EQ(DB_Lists_Update(owner, dbTypeListForwardTo, {team, c}), 0);
    ASSERT_EQ(DB_Lists_IsMemberOfList(owner, dbTypeListForwardTo, a, &is), 0);
    EXPECT_TRUE(is);
    ASSERT_EQ(DB_Lists_IsMemberOfList(owner, dbTypeListForwardTo, c, &is), 0);
    EXPECT_TRUE(is);
    ASSERT_EQ(DB_Lists_IsMemberOfList(owner, dbTypeListForwardTo, owner, &is), 0);
    EXPECT_FALSE(is);

    // A member marked deleted is left out of the names.
    ASSERT_EQ(DB_Client_Mark_Deleted(b, kDB_NOTIFY, 0, 0), 0u);
    DB_ContactList named;
    // Of the members a and b only a is named, because b has just been marked deleted.
    ASSERT_EQ(DB_Client_GetGroupMemberNames(team, named), 0u);
    EXPECT_EQ(named, (DB_ContactList{{a, "A"}}));

    // An empty vector clears the group. Reading it afterwards succeeds with no members instead of
    // reporting an error.
    ASSERT_EQ(DB_Client_SetGroupMembers(team, {}), 0u);
    members.clear();
    ASSERT_EQ(DB_Client_GetGroupMembers(team, members), 0u);
    EXPECT_TRUE(members.empty());
    // The type code "meta" is turned away with the same error on reading and on writing.
    EXPECT_EQ(DB_Lists_Retrieve(team, MakeTypeCode("meta"), members), 0x10002);
    EXPECT_EQ(DB_Lists_Update(team, MakeTypeCode("meta"), {a}), 0x10002);
}

TEST_F(ContactsTest, DeletingAContactTakesItOutOfGroupsAndLists)
{
    const uint32_t team = AddContact("Team", "CFSg");
    const uint32_t gone = AddContact("Gone"), stay = AddContact("Stay");
    ASSERT_EQ(DB_Client_SetGroupMembers(team, {gone, stay}), 0u);
    // The filter is set by name but kept as ids in the lists table, which is why the check below
    // can compare it with the group's id.
    ASSERT_EQ(DB_Client_SetEventFilterContacts(stay, {"Gone", "Team"}), 0u);
    ASSERT_EQ(DB_Client_DeleteContact(gone, false, 0, 0), 0u);
    std::vector<uint32_t> members;
    ASSERT_EQ(DB_Client_GetGroupMembers(team, members), 0u);
    EXPECT_EQ(members, std::vector<uint32_t>{stay});
    // The query asks for every entry this contact owns, whatever the list type, so the single line
    // also shows that no other list still holds the deleted id.
    EXPECT_EQ(Sqlite("SELECT member_id FROM lists WHERE owner=" + std::to_string(stay)), std::to_string(team) + "\n");
    // Deletion without further work on the mailbox keeps the row and marks it; only the links from
    // groups and lists are gone.
    EXPECT_EQ(Sqlite("SELECT deleted FROM dclient WHERE id=" + std::to_string(gone)), "1\n");
}

TEST_F(ContactsTest, MailboxDeletionStaysBelowTheMailboxFolder)
{
    namespace fs = std::filesystem;
    const std::string mailboxes = mDir + "/mail";
    ASSERT_EQ(DB_Client_SetDefaultMailboxLocation(UTF16FromUTF8(mailboxes)), 0u);
    // The code puts a folder of its own between the configured location and the contacts' folders.
    const std::string root = mailboxes + "/User Mailboxes";
    const uint32_t user = AddContact("User");
    fs::create_directories(root + "/User/inbox");
    std::ofstream(root + "/User/inbox/a.txt") << "a";
    std::u16string path;
    uint32_t varId = 0;
    ASSERT_EQ(DB_Client_GetMailboxLocW(user, path, varId), 0u);
    // Without a custom location the path is built from the root and the contact's name, and it
    // ends in a slash.
    EXPECT_EQ(path, UTF16FromUTF8(root + "/User/"));
    // The second argument, true, asks for the mailbox to go as well: the whole tree below the
    // contact's folder is removed, filled subfolders included.
    ASSERT_EQ(DB_Client_DeleteContact(user, true, 0, 0), 0u);
    EXPECT_FALSE(fs::exists(root + "/User"));

    // A custom mailbox elsewhere is left alone.
    const std::string outside = mDir + "/elsewhere";
    fs::create_directories(outside);
    // This file is the witness for the three cases that follow; each would destroy it if the
    // deletion left the mailbox folder.
    std::ofstream(outside + "/keep.txt") << "k";
    cpb custom = EmptyBlock();
    DB_Client_SetName(&custom, "Custom");
    DB_Client_SetMailboxLocW(&custom, UTF16FromUTF8(outside));
    ASSERT_EQ(DB_Client_Add(&custom, kDB_NOTIFY, true), 0u);
    // Deleting the contact still succeeds; only its folder is spared.
    ASSERT_EQ(DB_Client_DeleteContact(custom.mClientID, true, 0, 0), 0u);
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

    // A mailbox that is a link to another folder is not followed.
    const uint32_t linked = AddContact("Linked");
    // The link has the very name of the contact's default folder, so the path looks regular until
    // it is resolved. Neither the target's file nor the link itself may disappear.
    fs::create_symlink(outside, root + "/Linked");
    ASSERT_EQ(DB_Client_DeleteContact(linked, true, 0, 0), 0u);
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_TRUE(fs::is_symlink(root + "/Linked"));

    // A custom path that climbs out of the mailbox folder is refused.
    cpb climber = EmptyBlock();
    DB_Client_SetName(&climber, "Climber");
    // The two steps up lead from "User Mailboxes" to "mail" and on to the test folder, so the path
    // ends in "elsewhere". As text it still begins with the root, so comparing prefixes alone
    // would let it through.
    DB_Client_SetMailboxLocW(&climber, UTF16FromUTF8(root + "/../../elsewhere"));
    ASSERT_EQ(DB_Client_Add(&climber, kDB_NOTIFY, true), 0u);
    ASSERT_EQ(DB_Client_DeleteContact(climber.mClientID, true, 0, 0), 0u);
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(ContactsTest, StoredFormsAsAnIndependentReaderSeesThem)
{
    cpb block = EmptyBlock();
    DB_Client_SetName(&block, "Layout");
    contacts::CopyField(block.mAccessRights, "CFSg", false);
    // The values differ in every byte that is set, so a swapped byte order or a shifted field
    // shows in the hex text below.
    block.mTriggers.mEnabled1 = 1;
    block.mTriggers.mSetting1b = 0x01020304;
    block.mTriggers.mEnabled2 = 0x0A0B;
    block.mTriggers.mSetting3d = 0xBEEF;
    contacts::CopyField(block.mNewServerPasswd, "pa55-w0rd", false);
    std::memcpy(block.mLoginPass, "0123456789", 10);
    ASSERT_EQ(DB_Client_Add(&block, kDB_NOTIFY, true), 0u);
    const std::string where = " FROM dclient WHERE id=" + std::to_string(block.mClientID);
    // 43465367 is "CFSg": only the four letters are stored, without a terminator or padding.
    EXPECT_EQ(Sqlite("SELECT typeof(access_rights), hex(access_rights)" + where), "blob|43465367\n");
    // The settings take 28 bytes with the high byte first. The first enable value is at offset 0
    // and its setting 01020304 at offset 4; 0A0B follows at offset 8, and BEEF fills the last two
    // bytes at offset 26.
    EXPECT_EQ(Sqlite("SELECT hex(triggers)" + where),
              "0001000001020304"
              "0A0B00000000"
              "0000000000000000000000"
              "00BEEF\n");
    // Unlike the rights, this field is stored at its full 32 bytes, although only ten were filled.
    EXPECT_EQ(Sqlite("SELECT length(login_pass), hex(substr(login_pass,1,10))" + where), "32|30313233343536373839\n");
    const std::string stored = Sqlite("SELECT new_server_passwd" + where);
    // A search from the end that is limited to position 0 is a test for the prefix, which marks a
    // sealed password.
    EXPECT_EQ(stored.rfind("vds1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find("pa55"), std::string::npos);
    EXPECT_EQ(Sqlite("SELECT typeof(var_id), typeof(id)" + where), "integer|integer\n");

    // python3's own sqlite3 module reads the same bytes.
    const std::string script =
        "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
        "r=c.execute('select access_rights,triggers from dclient where id=" +
        std::to_string(block.mClientID) +
        "').fetchone(); print(bytes(r[0]).decode(), int.from_bytes(bytes(r[1])[0:2],'big'), "
        "int.from_bytes(bytes(r[1])[4:8],'big'), int.from_bytes(bytes(r[1])[26:28],'big'))";
    // 16909060 is 0x01020304 and 48879 is 0xBEEF, read at byte offsets 4 and 26 with the high byte
    // first.
    EXPECT_EQ(testshell::Output("python3 -c \"" + script + "\" '" + DatabaseFile() + "'"), "CFSg 1 16909060 48879\n");

    cpb back = EmptyBlock();
    back.mClientID = block.mClientID;
    ASSERT_EQ(DB_Client_Retrieve(&back), 0u);
    // Reading has to undo the byte order of the stored form, so that the struct in memory equals
    // the one written, byte for byte.
    EXPECT_EQ(std::memcmp(&back.mTriggers, &block.mTriggers, sizeof back.mTriggers), 0);
    EXPECT_STREQ(back.mNewServerPasswd, "pa55-w0rd");
    EXPECT_EQ(std::memcmp(back.mLoginPass, block.mLoginPass, 32), 0);
    EXPECT_EQ(std::string(back.mAccessRights), "CFSg");

    // A mailbox path beyond the Basic Multilingual Plane is stored as standard
    // UTF-8, and the look-up by path finds it.
    cpb mailbox = EmptyBlock();
    DB_Client_SetName(&mailbox, "Music");
    // In UTF-16 this character is a surrogate pair. It must become the four bytes F09D849E;
    // converting each half on its own would give six bytes that are not valid UTF-8.
    DB_Client_SetMailboxLocW(&mailbox, u"/srv/\U0001D11E");
    ASSERT_EQ(DB_Client_Add(&mailbox, kDB_NOTIFY, true), 0u);
    EXPECT_EQ(Sqlite("SELECT hex(mailbox_loc) FROM dclient WHERE id=" + std::to_string(mailbox.mClientID)),
              "2F7372762FF09D849E\n");
    // The duplicate error is the positive answer here: the path is already in use.
    EXPECT_EQ(DB_Client_IsPathUsedAsCustomMBPathW(u"/srv/\U0001D11E"), kDB_DupMailboxPath);
}

TEST_F(ContactsTest, APasswordStoredInTheClearIsReadAndSealedOnTheNextWrite)
{
    const uint32_t id = AddContact("Old");
    // The column is set directly, going around the code that seals a password on writing.
    Sqlite("UPDATE dclient SET new_server_passwd='plain-old' WHERE id=" + std::to_string(id));
    std::string password;
    // The flag starts as true so that the check for false proves the call has set it.
    bool flag = true;
    ASSERT_EQ(DB_Client_RetrieveNewServerPasswd(id, password, &flag), 0u);
    EXPECT_EQ(password, "plain-old");
    EXPECT_FALSE(flag);
    cpb block = EmptyBlock();
    block.mClientID = id;
    ASSERT_EQ(DB_Client_Retrieve(&block), 0u);
    EXPECT_STREQ(block.mNewServerPasswd, "plain-old");
    // The block is written back unchanged; the edit alone turns the clear text into the sealed
    // form.
    ASSERT_EQ(DB_Client_Edit(&block, 0, 0), 0u);
    const std::string stored = Sqlite("SELECT new_server_passwd FROM dclient WHERE id=" + std::to_string(id));
    EXPECT_EQ(stored.rfind("vds1:", 0), 0u) << stored;
    ASSERT_EQ(DB_Client_RetrieveNewServerPasswd(id, password, &flag), 0u);
    EXPECT_EQ(password, "plain-old");
}

TEST_F(ContactsTest, FixedSizeTextsNeverOverflow)
{
    char rights[32] = {};
    // 31 letters and the terminator fill the array completely. 'z' is not among them, so adding it
    // has no room and must fail with the text untouched.
    std::memcpy(rights, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde", 31);
    EXPECT_EQ(DB_Client_SetAccessRight('z', 1, rights), kDB_ParamErr);
    EXPECT_STREQ(rights, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde");
    // A letter that is present needs no space, so this succeeds even though the text is full.
    EXPECT_EQ(DB_Client_SetAccessRight('A', 1, rights), 0u);  // already there
    // Removing closes the gap, which leaves 30 letters.
    EXPECT_EQ(DB_Client_SetAccessRight('C', 0, rights), 0u);
    EXPECT_STREQ(rights, "ABDEFGHIJKLMNOPQRSTUVWXYZabcde");
    char letters[32] = "CFS";
    (void)DB_Client_SetAccessRight('F', 0, letters);
    EXPECT_STREQ(letters, "CS");
    (void)DB_Client_SetAccessRight('F', 1, letters);
    // A letter that is set again goes to the end, so its old place is not restored and the order
    // of letters carries no meaning.
    EXPECT_STREQ(letters, "CSF");
    char typed[32] = "CFSwaP";
    // The old type letter 'w' is taken out and 'H' appended; the other letters stay in their
    // order.
    DB_Client_SetEntryTypeInAccessRights(typed, 'H');
    EXPECT_STREQ(typed, "CFSaPH");
    // With two type letters present 'g' wins over 'w' although it comes later, and a text without
    // any gives 'T'.
    EXPECT_EQ(DB_Client_EntryTypeFromAccessRights("wg"), 'g');
    EXPECT_EQ(DB_Client_EntryTypeFromAccessRights(""), 'T');

    const uint32_t id = AddContact("Eight ch");
    char buffer[5] = "xxxx";
    // A size of 0 leaves no room even for the terminator, so the call fails and does not touch the
    // buffer.
    EXPECT_EQ(DB_Client_GetName(id, 0, buffer), kDB_ParamErr);
    EXPECT_STREQ(buffer, "xxxx");
    // The size includes the terminator: 5 leaves four characters, "Eigh".
    ASSERT_EQ(DB_Client_GetName(id, 5, buffer), 0u);
    EXPECT_STREQ(buffer, "Eigh");

    // Over-long stored values are cut to their fields.
    Sqlite(
        "UPDATE dclient SET last_err=printf('%.400c','e'), addr1=printf('%.300c','a'), "
        "login_pass=zeroblob(40), triggers=x'0001', name='Eight ch   ' WHERE id=" +
        std::to_string(id));
    // The row now holds 400 and 300 characters, a 40-byte login password for a 32-byte field, and
    // only the first two bytes of the settings.
    cpb block = EmptyBlock();
    block.mClientID = id;
    ASSERT_EQ(DB_Client_Retrieve(&block), 0u);
    // The cut keeps one byte for the terminator: 400 characters become 255, and the 300 of the
    // address become 99.
    EXPECT_EQ(std::strlen(block.mLastErr), 255u);
    EXPECT_EQ(std::strlen(block.mAddr1), 99u);
    // A settings value that is too short fills the fields it reaches; the ones behind it stay 0.
    EXPECT_EQ(block.mTriggers.mEnabled1, 1u);
    EXPECT_EQ(block.mTriggers.mSetting3d, 0u);
    // The three trailing spaces of the stored name are dropped on reading.
    EXPECT_STREQ(block.mName, "Eight ch");
}

TEST_F(ContactsTest, CachesFillOnDemandAndShareDictionaries)
{
    std::string name;
    // An unknown id is not an error for the name look-up, which succeeds with a substitute. The
    // rights look-up below reports it, and has a separate error for id 0.
    ASSERT_EQ(DB_Client_GetNameByID(987654, name), 0u);
    EXPECT_EQ(name, "Unknown");
    char rights[32];
    EXPECT_EQ(DB_Client_GetAllAccessRights(987655, rights), kDB_RecordNotFound);
    EXPECT_EQ(DB_Client_GetAllAccessRights(0, rights), kDB_ClientZeroIdErr);
    // A failed look-up must leave no entry behind, or a contact created later under that id could
    // be answered from it.
    EXPECT_EQ(DB_Client_CacheText().find("987655"), std::string::npos);

    const uint32_t id = AddContact("Meta");
    const std::string xml = "<?xml version=\"1.0\"?><plist><dict><key>k</key><string>v</string></dict></plist>";
    ASSERT_EQ(DB_Client_SetMetaData(id, xml.data(), static_cast<uint32_t>(xml.size())), 0u);
    std::u16string path;
    uint32_t varId = 0;
    MetaDictionaryRef first, second;
    ASSERT_EQ(DB_Client_GetMailboxLocW(id, path, varId, &first), 0u);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(DB_Client_GetMailboxLocW(id, path, varId, &second), 0u);
    // Both calls return the same object, not equal copies, so a change made through one reference
    // would be seen by every holder.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->Count(), 1u);
    // Dropping the entry leaves the callers' dictionary alive.
    DB_Client_PurgeMailboxPathCache(0);
    EXPECT_EQ(DB_Client_MailboxCacheSize(), 0u);
    EXPECT_EQ(first->Count(), 1u);

    // A second read of a kind runs no query.
    ASSERT_EQ(DB_Client_GetAllAccessRights(id, rights), 0u);
    Sqlite("UPDATE dclient SET access_rights='XYZ' WHERE id=" + std::to_string(id));
    ASSERT_EQ(DB_Client_GetAllAccessRights(id, rights), 0u);
    EXPECT_STREQ(rights, "CFS");
    ASSERT_EQ(DB_Client_RemoveClientFromCaches(id), 0u);
    ASSERT_EQ(DB_Client_GetAllAccessRights(id, rights), 0u);
    EXPECT_STREQ(rights, "XYZ");
}

TEST_F(ContactsTest, SelectionsWalkAndCheckTheirKey)
{
    AddContact("One");
    AddContact("Two");
    cpb block = EmptyBlock();
    DBSelectionID sel;
    // Opening the selection already delivers the first record, so the count below starts at 1 and
    // reaches 3 with the host entry and the two contacts.
    ASSERT_EQ(DB_Client_NewSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, kDB_ALL, sel, &block), 0u);
    // The access key must be the one the selection was opened with. The refused call does not use
    // up a record, as the full count afterwards shows.
    EXPECT_EQ(DB_Client_NextSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, sel, &block, kDB_ClientSelectAccessKey),
              kDB_SelectionMismatch);
    int seen = 1;
    while (DB_Client_NextSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, sel, &block) == 0)
        ++seen;
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(DB_Client_FreeSelect(sel), 0u);
    // Freeing resets the caller's id to -1, so it no longer names a selection.
    EXPECT_EQ(sel.Get(), -1);
    EXPECT_EQ(DB_Client_NewSelect(2, kDB_ASCENDING, kDB_ALL, sel, &block), kDB_ParamErr);

    std::vector<uint32_t> ids;
    ASSERT_EQ(DB_Client_FindClientsMatching(ids, kCW_Key_ID, kDB_ASCENDING, 1, 1), 0u);
    ASSERT_EQ(ids.size(), 1u);
    std::vector<uint32_t> next;
    // No id lies beyond 99999. With true the search starts over from the beginning and finds all
    // three; with false it ends there with "not found".
    ASSERT_EQ(DB_Client_FindNextClientByID(99999, next, nullptr, true, 0), 0u);
    EXPECT_EQ(next.size(), 3u);
    EXPECT_EQ(DB_Client_FindNextClientByID(99999, next, nullptr, false, 0), kDB_RecordNotFound);
    std::vector<DB_Client_KeySelectionEntry> keys;
    ASSERT_EQ(DB_Client_RetrieveKeySelectionData(kCW_Key_ID, kDB_ASCENDING, keys), 0u);
    ASSERT_EQ(keys.size(), 3u);
    // The entries carry the name in upper case, also when the selection is by id.
    EXPECT_EQ(keys[0].mName, "ONE");
    EXPECT_EQ(DB_Client_IsUniqueLoginName("nobody"), 0u);
}

TEST_F(ContactsTest, FindersUseTheIndexesOfANewDatabase)
{
    // The plan is only explained, not run, so no row has to match the values. The output names the
    // index SQLite would use; if a changed index no longer fits the condition, its name is missing
    // here.
    EXPECT_NE(
        Sqlite("EXPLAIN QUERY PLAN SELECT id FROM dclient WHERE deleted=0 AND auth_id=7").find("dclient_auth_stream"),
        std::string::npos);
    EXPECT_NE(
        Sqlite("EXPLAIN QUERY PLAN SELECT id FROM dclient WHERE deleted=0 AND name='x'").find("dclient_mysqlidx01"),
        std::string::npos);
}
