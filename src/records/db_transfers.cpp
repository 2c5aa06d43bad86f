/*
 * Turns a list of recipient names into rows for table transfers, saves and reads those rows, and
 * queues copies of received file records for them. Create resolves names through process-wide
 * lookup functions, which have to be registered first, and fills mRows. A successful build or read
 * sets mValid, without which saving and queueing are refused. mStored tells whether the rows are
 * already in the database and so decides what a save writes. CDBSession adds a session id and
 * writes its own table in the same transaction as the transfers rows.
 */
#include "records/db_transfers.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "records/file_records.h"
#include "records/log_internal.h"
#include "records/transfer_metadata.h"
#include "runtime/guid.h"
#include "runtime/runtime_options.h"

#include <cstring>

using namespace recq;

namespace {

// Stands in for a lookup that is not registered, as do the two functions below. Since the table
// holds these instead of null, Create can call its entries without checking them.
uint32_t NoFind(const char*, uint32_t* id)
{
    if (id) *id = 0;
    return kDB_UnhandledException;
}
uint32_t NoIsGroup(uint32_t, bool* isGroup)
{
    if (isGroup) *isGroup = false;
    return kDB_UnhandledException;
}
uint32_t NoMembers(uint32_t, std::vector<uint32_t>&)
{
    return kDB_UnhandledException;
}

// The table is created on first use, so it is ready even for a caller that runs during static
// initialisation. Later changes to it are not locked.
TransferContactLookups& Lookups()
{
    static TransferContactLookups lookups{NoFind, NoIsGroup, NoMembers};
    return lookups;
}

// The columns of a row, in table order.
constexpr const char* kColumns[] = {"ID", "FromContact", "ToContact", "TimeStamp", "Subject", "Message"};

// Parameter names must equal the names in kColumns, from which both statement texts are built.
// INSERT and UPDATE use the same six parameters, so one binding serves both.
void BindRow(SACommand& cmd, const CDBTransfer& row)
{
    // The length is passed explicitly because an id is raw binary and may contain zero bytes.
    cmd.Param("ID").setAsBytes() = SAString(row.ID.data(), row.ID.size());
    cmd.Param("FromContact").setAsUInt32(row.FromContact);
    cmd.Param("ToContact").setAsUInt32(row.ToContact);
    cmd.Param("TimeStamp").setAsDateTime() = DB_TimeStampToSADateTime(row.TimeStamp);
    cmd.Param("Subject").setAsString() = row.Subject;
    cmd.Param("Message").setAsString() = row.Message;
}

CDBTransfer ReadRow(SACommand& cmd)
{
    CDBTransfer row;
    const std::string id = cmd.Field("ID").asBytes().str();
    // Copies at most 16 bytes. A shorter stored id leaves the rest of the array at zero, because
    // row.ID starts zeroed.
    std::memcpy(row.ID.data(), id.data(), std::min(id.size(), row.ID.size()));
    row.FromContact = cmd.Field("FromContact").asUInt32();
    row.ToContact = cmd.Field("ToContact").asUInt32();
    row.TimeStamp = DB_SADateTimeToTimeStamp(cmd.Field("TimeStamp").asDateTime());
    row.Subject = CutToCharacters(cmd.Field("Subject").asString().str(), 255);
    row.Message = cmd.Field("Message").asString().str();
    return row;
}

// The statement names no columns, so the order of kColumns must match the order of the table's
// columns.
std::string InsertText()
{
    std::string text = "INSERT INTO transfers VALUES (:";
    for (std::size_t i = 0; i < std::size(kColumns); ++i)
        text += (i ? std::string(", :") : std::string()) + kColumns[i];
    return text + ")";
}

// Starts at index 1 because the id identifies the row in the WHERE clause and is not itself
// changed.
std::string UpdateText()
{
    std::string text = "UPDATE transfers SET ";
    for (std::size_t i = 1; i < std::size(kColumns); ++i)
        text += (i > 1 ? std::string(", ") : std::string()) + kColumns[i] + " = :" + kColumns[i];
    return text + " WHERE ID = :ID";
}

}  // namespace

TransferContactLookups RegisterTransferContactLookups(const TransferContactLookups& given)
{
    // The old table is copied before the reference below overwrites the same static object; the
    // copy lets a caller restore it later.
    const TransferContactLookups previous = Lookups();
    TransferContactLookups& t = Lookups();
    t.FindClientIDByName = given.FindClientIDByName ? given.FindClientIDByName : NoFind;
    t.IsGroup = given.IsGroup ? given.IsGroup : NoIsGroup;
    t.GetGroupMembers = given.GetGroupMembers ? given.GetGroupMembers : NoMembers;
    return previous;
}

TransferID NewTransferID()
{
    GUID guid{};
    (void)CreateGUID(&guid);
    TransferID id{};
    static_assert(sizeof guid == 16);
    std::memcpy(id.data(), &guid, id.size());
    return id;
}

bool CDBTransferCollection::IncludeSenderInGroups() const
{
    return tPrf_EngineRuntimeConfigOptions::Instance().GetIncludeSenderInGroups();
}

// ---- Building

int CDBTransferCollection::Create(uint32_t sender, const CTransferMetadata& metadata)
{
    // This start value is the answer when the metadata names nobody, since the loop then never
    // assigns a result.
    uint32_t result = kDB_ParamErr;
    // The old rows go first, so a Create that fails leaves the collection invalid instead of
    // holding the previous recipients.
    mRows.clear();
    mValid = mStored = false;

    CDBTransfer model;
    model.FromContact = sender;
    model.Subject = CutToCharacters(metadata.Subject(), 255);
    model.Message = metadata.Message();
    model.XmlMetadata = metadata.XmlMetadata();
    // Sender, subject, message and metadata come from the model; each row gets its own id,
    // recipient and time.
    const auto append = [&](uint32_t recipient) {
        CDBTransfer row = model;
        row.ID = NewTransferID();
        row.ToContact = recipient;
        row.TimeStamp = DB_GetCurrentTimeStamp();
        mRows.push_back(std::move(row));
    };

    const TransferContactLookups& contacts = Lookups();
    for (const std::string& name : metadata.ForwardUsers()) {
        uint32_t who = 0;
        result = contacts.FindClientIDByName(name.c_str(), &who);
        if (result != 0) {
            // Leaving the loop keeps the error in result, so the check at the end rejects the rows
            // built so far. A collection that skips unknown names goes on with the next one.
            if (!SkipUnknownRecipients()) break;
            continue;
        }
        bool group = false;
        result = contacts.IsGroup(who, &group);
        if (result != 0) continue;
        if (!group) {
            append(who);
        } else {
            std::vector<uint32_t> members;
            result = contacts.GetGroupMembers(who, members);
            if (result == 0) {
                // The runtime option is asked only for the member that is the sender; other
                // members are added without it.
                for (uint32_t member : members)
                    if (member != sender || IncludeSenderInGroups()) append(member);
            }
        }
        // The limit is checked after each name, once a group is fully expanded. With 9999 rows, a
        // group adding 5 more gives 10004, and the whole build is dropped; exactly 10000 rows
        // pass.
        if (mRows.size() > kMaxRows) {
            mRows.clear();
            return static_cast<int>(kDB_ParamErr);
        }
    }
    // When unknown names are skipped, the last lookup may have left an error in result although
    // rows exist, so result is set to 0 here.
    if (!mRows.empty() && (result == 0 || SkipUnknownRecipients())) {
        mValid = true;
        result = 0;
    }
    return static_cast<int>(result);
}

// ---- Writing

// Inserts the rows the first time, updates them after.
void CDBTransferCollection::WriteRows(SACommand& cmd)
{
    const std::string text = mStored ? UpdateText() : InsertText();
    for (const CDBTransfer& row : mRows) {
        cmd.setCommandText(text.c_str());
        BindRow(cmd, row);
        DB_ExecuteSQLCommand(cmd);
    }
}

int CDBTransferCollection::SaveInTransaction(const char* tag, SAConnection* con,
                                             const std::function<void(SACommand&)>& first)
{
    // The extra writes, the rows and the commit share one command and one transaction. mStored is
    // set after the commit, so rows whose first save fails are inserted, not updated, by the next
    // attempt.
    return static_cast<int>(RunInTransaction(tag, con, [&](SACommand& cmd) {
        if (first) first(cmd);
        WriteRows(cmd);
        cmd.Close();
        con->Commit();
        mStored = true;
    }));
}

int CDBTransferCollection::Save()
{
    static constexpr const char* kTag = "CDBTransferCollection::Save";
    auto con = DbManager::Instance().GetConnection(kTag);
    if (!mValid) return static_cast<int>(kDB_NoDBMSType);  // 0x10003: internal error
    return SaveInTransaction(kTag, con, nullptr);
}

// ---- Reading

int CDBTransferCollection::Retrieve(const std::string& select, const std::function<void(SACommand&)>& bind)
{
    static constexpr const char* kTag = "CDBTransferCollection::Retrieve";
    auto con = DbManager::Instance().GetConnection(kTag);
    mRows.clear();
    mValid = mStored = false;
    SACommand cmd(con);
    try {
        cmd.setCommandText(select.c_str());
        // Parameters are bound by name, so the statement text has to be set before bind runs.
        bind(cmd);
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            mRows.push_back(ReadRow(cmd));
        cmd.Close();
    } catch (...) {
        // Drops rows read before the failure, so no partial result stays behind.
        mRows.clear();
        return static_cast<int>(FailureCode(kTag, con, &cmd));
    }
    if (mRows.empty()) return static_cast<int>(kDB_RecordNotFound);
    // Rows that were read count as stored, so a later save of a plain collection updates them.
    mValid = mStored = true;
    return 0;
}

int CDBTransferCollection::RetrieveByID(const TransferID& id)
{
    return Retrieve("SELECT * FROM transfers WHERE ID = :ID",
                    [&](SACommand& cmd) { cmd.Param("ID").setAsBytes() = SAString(id.data(), id.size()); });
}

int CDBTransferCollection::RetrieveByToContact(uint32_t contact)
{
    return Retrieve("SELECT * FROM transfers WHERE ToContact = :ToContact",
                    [&](SACommand& cmd) { cmd.Param("ToContact").setAsUInt32(contact); });
}

// ---- Received files

int CDBTransferCollection::AddReceivedFile(const fpb& received)
{
    if (!mValid) return static_cast<int>(kDB_NoDBMSType);
    for (const CDBTransfer& row : mRows) {
        fpb copy;
        (void)DB_Files_EmptyFPB(&copy);
        DB_Files_CopyFPB(&received, &copy);
        // For a received record with id 40 and three rows, the queued copies get the file ids 0, 0
        // and 40, and each has 40 as its back link. These fields are set after DB_Files_CopyFPB,
        // which would otherwise overwrite them.
        copy.file_id = 0;
        copy.forward_to_contact_id = row.ToContact;
        copy.client_id = row.FromContact;
        std::memcpy(copy.transfer_id, row.ID.data(), sizeof copy.transfer_id);
        copy.forwarding_backlink = received.file_id;
        mQueued.push_back(copy);
    }
    // The last copy takes over the received record; the others are new.
    if (!mRows.empty()) mQueued.back().file_id = received.file_id;
    return 0;
}

// ---- Sessions

bool CDBSession::ShouldRecord() const
{
    return tPrf_EngineRuntimeConfigOptions::Instance().GetRecordSessions();
}

// Hides the base class's Create, which is not virtual. It must be called on a CDBSession itself,
// or the sender and the session id are not set.
int CDBSession::Create(uint32_t sender, const CTransferMetadata& metadata)
{
    const int rc = CDBTransferCollection::Create(sender, metadata);
    if (rc == 0) {
        mSender = sender;
        mSessionID = NewTransferID();
    }
    return rc;
}

int CDBSession::RetrieveBySessionID(const TransferID& session, uint32_t toContact)
{
    std::string select =
        "SELECT transfers.* FROM sessions, transfers WHERE sessions.SessionID = :SessionID AND transfers.ID = "
        "sessions.ID";
    // The condition and its parameter depend on the same test, here and in the binding below;
    // change both together.
    if (toContact != 0) select += " AND transfers.ToContact = :ToContact";
    const int rc = Retrieve(select, [&](SACommand& cmd) {
        cmd.Param("SessionID").setAsBytes() = SAString(session.data(), session.size());
        if (toContact != 0) cmd.Param("ToContact").setAsUInt32(toContact);
    });
    if (rc == 0) {
        // Reading the first row needs no check, because Retrieve answers 0 only when it has at
        // least one row.
        mSender = mRows.front().FromContact;
        mSessionID = session;
    }
    return rc;
}

int CDBSession::Save()
{
    static constexpr const char* kTag = "CDBSession::Save";
    auto con = DbManager::Instance().GetConnection(kTag);
    if (!mValid) return static_cast<int>(kDB_NoDBMSType);
    if (mStored) return 0;
    return SaveInTransaction(kTag, con, [this](SACommand& cmd) {
        // One sessions row links the session id to each transfer id. A failure here also prevents
        // the transfers rows from being written, since both belong to one transaction.
        for (const CDBTransfer& row : mRows) {
            cmd.setCommandText("INSERT INTO sessions VALUES (:SessionID, :ID)");
            cmd.Param("SessionID").setAsBytes() = SAString(mSessionID.data(), mSessionID.size());
            cmd.Param("ID").setAsBytes() = SAString(row.ID.data(), row.ID.size());
            DB_ExecuteSQLCommand(cmd);
        }
    });
}
