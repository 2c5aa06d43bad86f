/*
 * Stores, changes, deletes and reads job ticket records with SQL commands on pooled connections. A
 * writer asked to notify takes a snapshot of the update sequences before its change, runs and
 * commits the statement, and sends the snapshot along only when the write succeeded. Readers fill
 * the caller's block through one shared row reader. A selection is a command stored with the
 * manager: the handle keeps its slot from DB_Job_NewSelect through the DB_Job_NextSelect calls
 * until DB_Job_FreeSelect. Errors raised while a statement runs are turned into return codes.
 */
#include "records/db_jobs.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "records/db_log.h"
#include "records/log_internal.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"

#include <cstring>
#include <memory>

using namespace recq;

namespace {

// Gives an empty vector unless notify equals kDB_NOTIFY, so a silent write skips the sequence
// read. The writers call it before they advance the job sequence; a later call would already show
// the new value.
std::vector<uint32_t> Snapshot(uint16_t notify)
{
    std::vector<uint32_t> sequences;
    if (notify == kDB_NOTIFY) DB_Does_UI_Need_Rebuild(kDB_JOB_NOTIFY, sequences);
    return sequences;
}

// Names the changed record by its id alone: the value and the hints are 0 and the id list is null.
// Called only after a commit that left rc at 0.
void Notify(uint16_t kind, uint32_t id, const std::vector<uint32_t>& sequences)
{
    DB_Notify_UI(kDB_JOB_NOTIFY, kind, id, 0, &sequences, 0, nullptr, DB_GetNotifySourceID());
}

// Shared by the insert and the update, so both statements take id, ticket_data and uuid from here.
void BindParams(const jpb* block, SACommand& cmd)
{
    Manager().SetIDParam(cmd, block->id, "id");
    // The scan stops at the end of the array, so a block without a terminating zero is still read
    // within its bounds. ticket_length is not consulted: for "abc" this gives 3 while
    // ticket_length is 4.
    const std::size_t length = strnlen(block->ticket_data, sizeof block->ticket_data);
    cmd.Param("ticket_data").setAsBytes() = SAString(block->ticket_data, length);
    // The uuid is never set by this module; it is bound, as null.
    cmd.Param("uuid").setAsNull();
}

// Reads the id first because both query forms return it. With idsOnly the function stops there,
// and the ticket and time stamp in the block keep whatever they held before.
void ReadRecord(jpb* block, SACommand& cmd, bool idsOnly)
{
    block->id = cmd.Field("id").asUInt32();
    if (idsOnly) return;
    // Going through the setter cuts an overlong text to the array and recomputes ticket_length, so
    // the two cannot disagree after a read.
    DB_Job_SetTicket(block, cmd.Field("ticket_data").asBytes().str());
    block->time_stamp = DB_SADateTimeToTimeStamp(cmd.Field("time_stamp").asDateTime());
}

}  // namespace

// Accepts null and still answers 0. An emptied block has ticket_length 0, not 1; the length + 1
// rule holds only once DB_Job_SetTicket has run.
int DB_Job_EmptyJPB(jpb* block)
{
    if (block) std::memset(block, 0, sizeof *block);
    return 0;
}

// Accepts every block, null included.
int DB_Job_VerifyJPB(const jpb*)
{
    return 0;
}

void DB_Job_SetTicket(jpb* block, std::string_view text)
{
    CopyCut(block->ticket_data, sizeof block->ticket_data, std::string(text));
    // Measured on the copy, not on the input, so a cut text gets the length that was really kept:
    // "abc" gives 4, an empty text 1, and a text of 20000 bytes without zeros 10240. The block
    // must not be null.
    block->ticket_length = static_cast<uint32_t>(std::strlen(block->ticket_data) + 1);
}

uint32_t DB_Job_GetCurSequenceId()
{
    return Manager().GetCurSequenceIdOfKey(kDB_JobTableUpdateSequenceKey);
}

// Advances the counter that marks changes to the job table. It is separate from the sequence under
// the table's name, from which DB_Job_Add draws record ids.
uint32_t DB_Job_UpdateSequenceId()
{
    return Manager().UpdateSequenceIdOfKey(kDB_JobTableUpdateSequenceKey);
}

int DB_Job_Add(jpb* block, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Job_Add";
    if (!block) return static_cast<int>(kDB_ParamErr);
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    uint32_t rc = 0;
    std::vector<uint32_t> sequences;
    try {
        // The snapshot has to come before the sequence is advanced, so that the notification
        // carries the value from before this record.
        sequences = Snapshot(notify);
        (void)DB_Job_UpdateSequenceId();
        const uint32_t id = Manager().NewRecordID(gQueries.Get(kDB_JobTableNameKey));
        // Works on a copy, so a failed insert leaves the caller's block as it was; id and
        // time_stamp are copied back only after the commit.
        jpb written = *block;
        written.id = id;
        written.time_stamp = DB_GetCurrentTimeStamp();
        cmd.setCommandText(gQueries.Get(kDB_JobInsertEntryKey).c_str());
        BindParams(&written, cmd);
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        block->id = written.id;
        block->time_stamp = written.time_stamp;
    } catch (...) {
        rc = FailureCode(kTag, con, &cmd);
    }
    if (rc == 0 && notify == kDB_NOTIFY) Notify(kDB_NotifyAdd, block->id, sequences);
    return static_cast<int>(rc);
}

int DB_Job_Edit(jpb* block, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Job_Edit";
    if (!block) return static_cast<int>(kDB_ParamErr);
    std::vector<uint32_t> sequences;
    // The snapshot has a handler of its own because FailureCode needs a connection and a command,
    // and neither exists yet at this point.
    try {
        sequences = Snapshot(notify);
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
    (void)DB_Job_UpdateSequenceId();
    // Written straight into the caller's block, so the new time stays there even when the edit
    // ends with an error.
    block->time_stamp = DB_GetCurrentTimeStamp();
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    uint32_t rc = 0;
    try {
        cmd.setCommandText(gQueries.Joined(kDB_JobUpdateEntryKey, kDB_WhereIdEqualsKey).c_str());
        BindParams(block, cmd);
        DB_ExecuteSQLCommand(cmd);
        // An update that matches no row is no SQL error, so the row count has to be tested. The
        // throw comes before the commit and reaches the handler below, which turns it into the
        // return code.
        if (cmd.RowsAffected() < 1) throw kDB_RecordNotFound;
        con->Commit();
    } catch (...) {
        rc = FailureCode(kTag, con, &cmd);
    }
    if (rc == 0 && notify == kDB_NOTIFY) Notify(kDB_NotifyEdit, block->id, sequences);
    return static_cast<int>(rc);
}

// The number of affected rows is not tested, so an unknown id also gives 0, advances the sequence
// and, if asked, notifies.
int DB_Job_Delete(uint32_t id, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Job_Delete";
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    uint32_t rc = 0;
    std::vector<uint32_t> sequences;
    try {
        sequences = Snapshot(notify);
        cmd.setCommandText(gQueries.Joined(kDB_JobDeleteEntryKey, kDB_WhereIdEqualsKey).c_str());
        Manager().SetIDParam(cmd, id, "id");
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
    } catch (...) {
        rc = FailureCode(kTag, con, &cmd);
    }
    if (rc == 0) {
        (void)DB_Job_UpdateSequenceId();
        if (notify == kDB_NOTIFY) Notify(kDB_NotifyDelete, id, sequences);
    }
    return static_cast<int>(rc);
}

// The block is input and output: its id selects the row, and the row then overwrites the block.
// When no row is found the throw comes before ReadRecord, so the block is unchanged.
int DB_Job_Retrieve(jpb* block)
{
    static constexpr const char* kTag = "DB_Job_Retrieve";
    if (!block) return static_cast<int>(kDB_ParamErr);
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    uint32_t rc = 0;
    try {
        cmd.setCommandText(gQueries.Joined(kDB_JobSelectAllKey, kDB_WhereIdEqualsKey).c_str());
        Manager().SetIDParam(cmd, block->id, "id");
        DB_ExecuteSQLCommand(cmd);
        if (!cmd.isResultSet() || !cmd.FetchNext()) throw kDB_RecordNotFound;
        ReadRecord(block, cmd, false);
        cmd.Close();
    } catch (...) {
        rc = FailureCode(kTag, con, &cmd);
        debugLog_Format(kMODULE_DB, 0, "DB_Job_Retrieve:Error on retrieve: \n", rc);
    }
    return static_cast<int>(rc);
}

int DB_Job_NewSelect(int16_t, int16_t, int16_t compare, DBSelectionID& selection, jpb* block, bool idsOnly)
{
    static constexpr const char* kTag = "DB_Job_NewSelect";
    if (!block) return static_cast<int>(kDB_ParamErr);
    auto con = Manager().GetConnection(kTag);
    // On the heap because the command outlives this call: DB_Job_NextSelect goes on fetching from
    // it. Until it is handed over, the unique_ptr destroys it on every error path.
    auto cmd = std::make_unique<SACommand>(con);
    try {
        // Any compare value other than the two bounded ones selects all rows. With block->id 40,
        // kDB_GreaterOrEqual starts at the lowest id from 40 up, while kDB_LessOrEqual starts at
        // the lowest id of all and ends at 40.
        const char* where = compare == kDB_GreaterOrEqual ? kDB_WhereIdGTEKey
                            : compare == kDB_LessOrEqual  ? kDB_WhereIdLTEKey
                                                          : kDB_WhereBlank;
        std::ostringstream text;
        gQueries.GetJoined(text, idsOnly ? kDB_JobSelectIdKey : kDB_JobSelectAllKey, where, kDB_OrderIdAscendingKey);
        cmd->setCommandText(text.str().c_str());
        // Only the bounded forms have an id to bind.
        if (compare == kDB_GreaterOrEqual || compare == kDB_LessOrEqual) cmd->Param("id").setAsUInt32(block->id);
        cmd->Execute();
        uint32_t rc = 0;
        if (cmd->isResultSet() && cmd->FetchNext())
            ReadRecord(block, *cmd, idsOnly);
        else
            rc = kDB_RecordNotFound;
        // Stored even when no row came back, so the caller has a selection to free after
        // kDB_RecordNotFound too.
        const int16_t slot = Manager().StoreCommand(cmd.get());
        if (slot < 0) throw kDB_UnhandledException;
        (void)DB_FreeSelect(selection.Get());  // a selection the handle still held
        selection.Set(slot);
        // The slot now stands for the command. Without this release the unique_ptr would destroy
        // it on return and leave the slot pointing at a dead object.
        cmd.release();
        return static_cast<int>(rc);
    } catch (...) {
        const uint32_t rc = FailureCode(kTag, con, cmd.get());
        debugLog_Format(kMODULE_DB, 0, "DB_Job_NewSelect:Error: \n", rc);
        return static_cast<int>(rc);
    }
}

// Pass the same idsOnly as to DB_Job_NewSelect, because that value chose the query and so the
// columns each row has.
int DB_Job_NextSelect(int16_t, int16_t, DBSelectionID& selection, jpb* block, bool idsOnly)
{
    static constexpr const char* kTag = "DB_Job_NextSelect";
    if (!block) return static_cast<int>(kDB_ParamErr);
    // A negative slot marks an empty handle and is not looked up; it gives the same
    // kDB_SelectionNotFound as a slot without a command.
    SACommand* cmd = selection.Get() < 0 ? nullptr : Manager().GetStoredCommand(selection.Get());
    if (!cmd) return static_cast<int>(kDB_SelectionNotFound);
    try {
        // Reaching the end does not free the selection; the caller still has to call
        // DB_Job_FreeSelect.
        if (!cmd->FetchNext()) return static_cast<int>(kDB_RecordNotFound);
        ReadRecord(block, *cmd, idsOnly);
        return 0;
    } catch (...) {
        return static_cast<int>(FailureCode(kTag, cmd->Connection(), cmd));
    }
}

int DB_Job_FreeSelect(DBSelectionID& selection)
{
    const uint32_t rc = DB_FreeSelect(selection.Get());
    // Reset whatever DB_FreeSelect answered, so a later DB_Job_NextSelect on this handle gives
    // kDB_SelectionNotFound instead of reaching a slot that may by then hold another command.
    selection.Set(-1);
    return static_cast<int>(rc);
}

// The manager writes the number through the reference and returns a code; what it throws is turned
// into a code here as well.
int DB_Job_GetNumRecords(uint32_t* count)
{
    if (!count) return static_cast<int>(kDB_ParamErr);
    try {
        return static_cast<int>(Manager().GetNumRecords(kDB_JobTableNameKey, *count));
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}
