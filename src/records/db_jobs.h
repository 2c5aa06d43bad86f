// Job tickets (table dJOB): the text of output and processing instructions
// that travels with a file. The receiving engine stores an arriving ticket
// as a job record and keeps its id in the file record; the sending engine
// reads the record of a queued file and sends the ticket on.
//
//   jpb job;
//   DB_Job_EmptyJPB(&job);
//   DB_Job_SetTicket(&job, text);           // at most 10239 bytes kept
//   if (DB_Job_Add(&job, 0) == 0) file.jobticket_id = job.id;
//
// Contract: every operation answers 0 or a module-1 code (0x10004 for a
// missing record or the end of a selection, 0x10027 for an unknown
// selection, the database manager's handler code for an SQL failure, 0x10025
// for anything else); a failure never notifies. Each call borrows its own
// pooled connection; 0x10030 (no connection) is thrown as a bare uint32_t.
// No state of its own; the caller owns the block.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/db_core.h"

class DBSelectionID;

// The largest ticket text, without its terminating zero byte.
inline constexpr uint32_t kDB_JobMaxTicketLength = 10239;

struct jpb {
    uint32_t id;
    uint32_t time_stamp;     // seconds since 1904, local time
    uint32_t ticket_length;  // text length + 1
    char ticket_data[kDB_JobMaxTicketLength + 1];
};

// Compare values of DB_Job_NewSelect.
inline constexpr int16_t kDB_GreaterOrEqual = 2;
inline constexpr int16_t kDB_LessOrEqual = -3;

[[nodiscard]] int DB_Job_EmptyJPB(jpb* block);
[[nodiscard]] int DB_Job_VerifyJPB(const jpb* block);
// Copies at most 10239 bytes of the text (up to its first zero byte) into
// the block, terminates it and sets ticket_length to length + 1.
void DB_Job_SetTicket(jpb* block, std::string_view text);
// Inserts a record under a new id of the table's sequence; sets block->id and
// block->time_stamp (now).
[[nodiscard]] int DB_Job_Add(jpb* block, uint16_t notify);
// Rewrites the record block->id; 0x10004 when there is none.
[[nodiscard]] int DB_Job_Edit(jpb* block, uint16_t notify);
// Deletes one record; deleting an id that does not exist is no error.
[[nodiscard]] int DB_Job_Delete(uint32_t id, uint16_t notify);
// Reads the record block->id; ticket_length becomes the text length + 1.
[[nodiscard]] int DB_Job_Retrieve(jpb* block);
// Opens a selection in ascending id order and reads its first row: all rows
// (kDB_ALL), ids >= block->id (2), ids <= block->id (-3). The handle takes
// the selection also when no row came back (0x10004); free it with
// DB_Job_FreeSelect. `index` and `direction` are not used.
[[nodiscard]] int DB_Job_NewSelect(int16_t index, int16_t direction, int16_t compare, DBSelectionID& selection,
                                   jpb* block, bool idsOnly);
[[nodiscard]] int DB_Job_NextSelect(int16_t index, int16_t direction, DBSelectionID& selection, jpb* block,
                                    bool idsOnly);
[[nodiscard]] int DB_Job_FreeSelect(DBSelectionID& selection);
[[nodiscard]] int DB_Job_GetNumRecords(uint32_t* count);
uint32_t DB_Job_GetCurSequenceId();
uint32_t DB_Job_UpdateSequenceId();
