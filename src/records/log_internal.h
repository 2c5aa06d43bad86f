// Helpers shared by the log, job and transfer record files: the names of
// their query keys, the trace line of the log module, the failure ladder and
// text cuts. Not for use outside src/records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "database/db_manager.h"
#include "records/record_query_keys.h"

class SACommand;
class SAConnection;
struct lpb;

namespace recq {

#define VD_RECORD_KEY(name) inline constexpr const char name[] = #name

// Log rows and messages.
VD_RECORD_KEY(kDB_LogInsertEntryKey);
VD_RECORD_KEY(kDB_LogMsgsInsertMsgKey);
VD_RECORD_KEY(kDB_LogUpdateEntryKey);
VD_RECORD_KEY(kDB_LogMsgsUpdateMsgKey);
VD_RECORD_KEY(kDB_LogSelectMetaDataIdKey);
VD_RECORD_KEY(kDB_LogDeleteEntryFromDLOGKey);
VD_RECORD_KEY(kDB_LogDeleteEntryFromDLOGMSGSKey);
VD_RECORD_KEY(kDB_LogSelectWhereIDEquals);
VD_RECORD_KEY(kDB_LogMsgsSelectMsgKey);
VD_RECORD_KEY(kDB_LogDeleteMetaDataKey);
// Searches and counts.
VD_RECORD_KEY(kDB_LogSelectIdFromLogKey);
VD_RECORD_KEY(kDB_LogMsgsSelectAllKey);
VD_RECORD_KEY(kDB_WhereSeverityEquals);
VD_RECORD_KEY(kDB_WhereEntryTypeEquals);
VD_RECORD_KEY(kDB_OrderSeverityKey);
VD_RECORD_KEY(kDB_OrderEntryTypeKey);
VD_RECORD_KEY(kDB_OrderIDKey);
VD_RECORD_KEY(kDB_OrderClientIDKey);
// Ageing and bulk deletes.
VD_RECORD_KEY(kDB_LogSelectIdKey);
VD_RECORD_KEY(kDB_LogDeleteMultipleEntryKey);
VD_RECORD_KEY(kDB_LogMsgsDeleteMultiplePart);
VD_RECORD_KEY(kDB_WhereAddMetaDataExistsKey);
VD_RECORD_KEY(kDB_LogSetTimestampKey);
// Jobs.
VD_RECORD_KEY(kDB_JobInsertEntryKey);
VD_RECORD_KEY(kDB_JobUpdateEntryKey);
VD_RECORD_KEY(kDB_JobDeleteEntryKey);
VD_RECORD_KEY(kDB_JobSelectAllKey);
VD_RECORD_KEY(kDB_JobSelectIdKey);

#undef VD_RECORD_KEY

inline DbManager& Manager()
{
    return DbManager::Instance();
}

// Writes "[DB]  " and the line to the system logger at level 7 with the tag,
// when debug mode `mode` of the database module is on.
void Trace(uint32_t mode, const char* tag, const std::string& line);
bool TraceOn(uint32_t mode);

// Inside a catch block: the code of the failure in flight. An SQL failure
// goes to the database manager's handler with the tag (which logs it and
// rolls the connection back); a thrown code or CVDException gives its code;
// anything else 0x10025.
uint32_t FailureCode(const char* tag, SAConnection* connection, SACommand* command) noexcept;

// Runs `steps` with a new command on `connection`, auto-commit off meanwhile;
// the steps commit. A failure is rolled back and answers its code
// (FailureCode with the tag); success answers 0.
uint32_t RunInTransaction(const char* tag, SAConnection* connection, const std::function<void(SACommand&)>& steps);

// Inserts a log record (its row, its message and, when `sequences` is given,
// the log's update sequence advanced) with the caller's command, inside the
// caller's transaction; `sequences` receives the snapshot taken just before.
// Answers the new id; throws on failure.
uint32_t InsertLogRecord(SACommand& cmd, lpb& block, std::vector<uint32_t>* sequences);
// The notification of a record added with InsertLogRecord, once committed.
void NotifyLogAdded(uint32_t id, const std::vector<uint32_t>& sequences);

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a UTF-8 character.
std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t limit);
// Copies at most size - 1 bytes of the text, cut as above, and terminates.
void CopyCut(char* field, std::size_t size, const std::string& text);

// Writes the ids as decimal numbers separated by ",".
void WriteIds(std::ostream& out, const std::vector<uint32_t>& ids);

}  // namespace recq
