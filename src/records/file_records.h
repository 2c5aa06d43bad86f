// File records: the file parameter block (fpb, defined with the record
// services in runtime/file_record_services.h) and every operation on tables
// dFILES and dPATHS. A stored record is one dFILES row and the two dPATHS rows
// it owns (its folder path and its relative path).
//
// Divisions:
//   block      clear, copy, bind, read, accessors, hash   (file_block.cpp)
//   records    add, edit, delete, purge, retrieve, status, notifications
//                                                           (file_records.cpp)
//   lists      id-list queries, record reads by id list, stored selections,
//              searches, counts, bulk deletes              (file_searches.cpp)
//   queue      output queue and priorities                 (file_queue.cpp)
//   groups     group sends, service information, meta data  (file_groups.cpp)
//   ageing     completed-entry ageing and the garbage module (file_ageing.cpp)
// The last three are declared in records/file_queue.h.
//
// Conventions. Every operation returning int answers 0 or a module-1 error
// code ((1 << 16) | code). Each takes its own pooled connection tagged with
// its name unless it is given one; when the pool lends none the bare code
// 0x10030 is thrown before the operation's own handling. Kit exceptions are
// logged with the statement (never its values: all values are bound) and the
// connection is rolled back. Writers that are asked to notify (kDB_NOTIFY)
// advance the FILES_UPDATE sequence and hand one change notification to the
// database layer, whose procedures run on the main thread.
//
// Threads: calls run on the calling thread (the main thread or a cooperative
// engine thread holding the baton); nothing here locks. A block belongs to
// the thread that holds it.
//
// Texts: name (255 units), path and relative path (1023 units) are UTF-16 in
// the block and UTF-8 in the database; the output texts are 8-bit (Latin-1)
// in the block; originating_contact is UTF-8 bytes. Texts read back longer
// than their field are cut at a character boundary. Dates are seconds since
// 1904 in local time, 0 for none.
//
// The picked file (fpb::picked_file) is the column PICKED_FILE: 33 bytes,
// big-endian: flags (1; kPickedNoted always set, no bit but kPickedNoted,
// kPickedBornKnown and kPickedGenerationKnown), device (8), inode (8), birth
// seconds (8, signed), birth nanoseconds (4, below 10^9) and generation (4);
// for a file told by its look (kPickedToldByLook set too) 53 bytes: the same
// 33, then size (8), modification seconds (8, signed) and modification
// nanoseconds (4, below 10^9). Empty (or NULL: a row of a database made
// before the column) for a block that notes none. A stored value of any
// other length or content reads as none.
#pragma once

#include "runtime/file_record_services.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class SACommand;
class SAConnection;

// ---- Constants ------------------------------------------------------------------

inline constexpr uint16_t kDB_NOTIFY = 1;
inline constexpr int16_t kDB_ASCENDING = 1;

enum : uint16_t {
    kFileStatusNotReady = 50,
    kFileStatusToSend = 100,
    kFileStatusSent = 200,
    kFileStatusSentProcessed = 300,
    kFileStatusPartlyReceived = 390,
    kFileStatusReceived = 400,
    kFileStatusReceived450 = 450,
    kFileStatusReceived500 = 500,
    kFileStatusReceived600 = 600,
    kFileStatusReceived700 = 700,
    kFileStatusDeleted = 800,
};

// Sort keys of the searches and record reads.
enum : uint16_t {
    kFC_Key_Name = 0,
    kFC_Key_FileSize = 1,
    kFC_Key_XmitDate = 3,
    kFC_Key_OutputPriority = 5,
    kFC_Key_SubmitDate = 7,
    kFC_Key_CreationDate = 8,
    kFC_Key_ModificationDate = 9,
    kFC_Key_NamePathHash = 10,
    kFC_Key_PrioritySize = 11,
    kFC_Key_Timestamp = 12,
    kFC_Key_Path = 13,
    kFC_Key_None = 0x7FFF,
};

inline constexpr int16_t kDB_FILES_IDX_CLIENT_STAT = 3;

// Hints of a files change notification.
inline constexpr uint64_t FILES_ADDED = 0x1;
inline constexpr uint64_t FILES_DELETED = 0x2;
inline constexpr uint64_t FILES_EDITED = 0x4;
inline constexpr uint64_t FILES_STATUS_CHANGED = 0x8;
inline constexpr uint64_t METADATA_ADDED = 0x40;
inline constexpr uint64_t FILE_PRIORITY_CHANGED = 0x100;
inline constexpr uint64_t FILE_OUTPUT_PRIORITY_CHANGED = 0x200;
inline constexpr uint64_t FILE_OUTPUT_CONFIG_CHANGED = 0x400;
inline constexpr uint64_t FILE_NOTIFY_REFCON = 0x200000000;
inline constexpr uint64_t JB_WINDOW_FILE_OPERATION = 0x800000000;
inline constexpr uint64_t RECORD_PURGING_OPERATION = 0x40000000000;
// A notification with more ids than this goes out as a rebuild.
inline constexpr std::size_t kDB_MaxNotifyIDs = 200;
inline constexpr uint64_t MAX_ID_LIST_CAUSED_REBUILD = uint64_t(1) << 36;  // bit 36, as the log's notifications

// Module-1 codes of the file records.
inline constexpr uint32_t kDB_SelectionMismatch = 0x10029;
// A path or name longer than the block holds.
inline constexpr uint32_t kDB_FileNameTooLong = 0x30012;
// The record lies in the contact's mail folder (DB_Files_GetFullPathW).
inline constexpr int kDB_FileInMailFolder = 0x3FFCE;

// The detail record of a files notification, passed by address as the
// notification's refcon; valid during the notification call only.
struct notify_data {
    uint16_t new_status;
    uint8_t old_status_valid;
    uint16_t old_status;
    uint32_t client_id;
    uint64_t priority;
};

// Filter of the searches; cleared to zero before use.
struct DB_FileFilters {
    uint32_t client_id;  // 0: files of all contacts
    uint16_t file_status_start;
    uint16_t file_status_stop;
    uint64_t max_output_priority;  // kDB_NoPriorityBound: no bound
    int32_t output_view;           // 1071..1078, or 0
    uint32_t job_id;               // 0: any job
};
inline constexpr uint64_t kDB_NoPriorityBound = 0xFFFFFFFFFFFFFFFDull;

using DB_FileIDList = std::vector<uint32_t>;
using DB_FPBList = std::vector<fpb>;

// ---- Block -----------------------------------------------------------------------

int DB_Files_EmptyFPB(fpb* block);
void DB_Files_CopyFPB(const fpb* source, fpb* target);
// Binds the block to the named parameters of an insert or update (paths only
// with `withPaths`); a parameter the statement lacks throws the kit's error.
void DB_Files_BindFPB(const fpb* block, SACommand& command, bool withPaths);
// Fills the block from the current row of a select made from `selectionKey`
// (cleared first); an unknown key throws kDB_ParamErr after file_id was read.
void DB_Files_ReadFPB(fpb* block, SACommand& command, const char* selectionKey);
uint32_t DB_Files_ComputeHash(const fpb* block);

void DB_Files_GetNameW(const fpb* block, std::u16string& out);
void DB_Files_GetPathW(const fpb* block, std::u16string& out);
void DB_Files_GetRelativePathW(const fpb* block, std::u16string& out);
std::u16string DB_FILES_NAMEW(const fpb* block);
std::u16string DB_FILES_PATHW(const fpb* block);
void DB_Files_GetNameUTF8(const fpb* block, std::string& out);
void DB_Files_GetPathUTF8(const fpb* block, std::string& out);
void DB_Files_GetRelativePathUTF8(const fpb* block, std::string& out);
// Decode UTF-8 and store; false (the field cut at a character boundary) when
// the text is longer than the field holds or is not valid UTF-8.
bool DB_Files_SetNameUTF8(fpb* block, const std::string& text);
bool DB_Files_SetPathUTF8(fpb* block, const std::string& text);
bool DB_Files_SetRelativePathUTF8(fpb* block, const std::string& text);
void DB_Files_NameToLatin1(const fpb* block, std::string& out);
void DB_Files_PathToLatin1(const fpb* block, std::string& out);
char16_t* DB_Files_PathBuffer(fpb* block);
char16_t* DB_Files_RelativePathBuffer(fpb* block);
bool DB_Files_IsGroupSendMember(const fpb* block);
bool DB_Files_IsGroupSendComplete(const fpb* block);
bool DB_Files_IsForwardingMidpoint(const fpb* block);
bool DB_Files_HasOriginatingUserContact(const fpb* block);
uint16_t DB_Files_EntryStatus(const fpb* entry);
uint32_t DB_Files_EntryFileID(const fpb* entry);

// ---- Records ---------------------------------------------------------------------

// Inserts the block with its two path rows in one transaction; sets file_id
// (from the "dFILES" sequence) and hash. With a connection the caller owns
// the transaction (nothing is committed here).
[[nodiscard]] int DB_Files_Add(fpb* block, bool flag, uint16_t notify, uint64_t dbHint = FILES_ADDED,
                               SAConnection* connection = nullptr);
// The public add: a group-send master when recipients are given; commits.
[[nodiscard]] int DB_Files_AddWithRecipients(fpb* block, bool flag, const std::vector<uint32_t>* recipients,
                                             uint16_t notify, uint64_t dbHint);
[[nodiscard]] int DB_Files_AddPathToPathsDB(SAConnection* connection, uint32_t id, const char16_t* path);
// Adds every block in one transaction: all of them or, on a failure, none
// (the failure is answered and no block keeps an id). Fills the optional map
// from contact id to the ids of its added records; one notification per
// contact.
[[nodiscard]] int DB_Files_AddMultiple(DB_FPBList& blocks, std::map<uint32_t, std::set<uint32_t>>* ids, uint16_t notify,
                                       uint64_t dbHint);
[[nodiscard]] int DB_Files_Edit(fpb* block, bool flag, uint16_t notify = kDB_NOTIFY, uint64_t dbHint = FILES_EDITED,
                                bool commit = true, uint32_t source = 0);
// DB_Files_Edit (notifying) together with log records about the file: the
// record, its path rows, the files' update sequence and each log record (as
// DB_Log_Add writes it; its id is filled in) in one write transaction, so a
// failure leaves none of them; then the notifications of the edit and of
// each log record. `storedStatus` is the record's status as the caller read
// it (the notification's old status); a record that is gone answers
// 0x10004 and nothing is written.
[[nodiscard]] int DB_Files_EditWithLog(fpb* block, uint16_t storedStatus, uint64_t dbHint, std::vector<lpb>& logs);
[[nodiscard]] int DB_Files_Mark_Deleted(fpb* block, bool flag, uint16_t notify);
[[nodiscard]] int DB_Files_Delete(uint32_t fileId, bool flag, uint16_t notify, uint64_t dbHint = FILES_DELETED);
[[nodiscard]] int DB_Files_Delete_Record(uint32_t fileId, bool flag, uint16_t notify, uint64_t dbHint = FILES_DELETED);
// Deletes every record with status 800 with its path rows and meta data.
[[nodiscard]] int DB_Files_PurgeDeletedFiles();
// What a killed transfer leaves behind, cleared at start: records waiting
// to be sent (100) to a contact that no longer exists are marked deleted
// (800), and records of partial files (390) whose file is gone are deleted.
[[nodiscard]] int DB_Files_ClearStaleRecords();
// Deletes the partial-file records (390) of contact `who` named `name` in
// the folder `path` (as the records store them: with a final separator):
// the records of a partial file that was taken up and completed.
[[nodiscard]] int DB_Files_DeletePartialRecords(uint32_t who, const std::u16string& path, const std::u16string& name);
[[nodiscard]] int DB_Files_Retrieve(fpb* block, const char* selectionKey = nullptr);
// An empty list runs no statement and answers 0.
[[nodiscard]] int DB_Files_ChangeStatusMultiple(uint32_t clientId, const DB_FileIDList& ids, uint16_t newStatus,
                                                uint16_t oldStatus, uint16_t notify, uint64_t dbHint);
// Finds a pending record (status 50 or 100) of the source's contact, group
// file id, folder path and name; its id goes into target->file_id.
[[nodiscard]] int DB_Files_FindFileIDByNamePathHash(const fpb* source, fpb* target);
// The row id of the last insert on the command's connection (not a file id:
// file ids come from the "dFILES" sequence); 0 when there is none. Failures
// are thrown as codes.
uint32_t DB_Files_GetLastAssignedFileID(SACommand& command);
void DB_Files_Notify_UI_Rebuild(uint16_t category, uint16_t operation, uint32_t id, notify_data* data,
                                const std::vector<uint32_t>& timestamps, uint64_t dbHint,
                                const std::vector<uint32_t>* ids, uint32_t source);
[[nodiscard]] int DB_Files_UpdateSequenceId();
uint32_t DB_Files_GetCurSequenceId();
[[nodiscard]] int DB_Files_GetNumRecords(uint32_t* count);

// ---- Id lists and selections ---------------------------------------------------------

[[nodiscard]] int DB_Files_FindFilesNotHavingStatusFromList(uint16_t status, const DB_FileIDList& in,
                                                            DB_FileIDList& out);
[[nodiscard]] int DB_Files_FindFilesHavingStatusFromList(uint16_t status, const DB_FileIDList& in, DB_FileIDList& out);
[[nodiscard]] int DB_Files_FindFilesForClientFromList(uint32_t clientId, const DB_FileIDList& in, DB_FileIDList& out);
[[nodiscard]] int DB_Files_GetClientsListFromFiles(const DB_FileIDList& in, DB_FileIDList& clients);
[[nodiscard]] int DB_Files_GetClientsListFromFileStatus(uint16_t status, DB_FileIDList& clients);
[[nodiscard]] int DB_Files_IsFileInDatabase(const std::u16string& path, const std::u16string& name, uint32_t clientId,
                                            uint16_t status, uint16_t inMailFolder, uint32_t groupFileId, bool* found);
// The records of the ids (appended), ordered by the sort key, then file id.
[[nodiscard]] int DB_Files_Retrieve_Multiple(const DB_FileIDList& ids, DB_FPBList& out, const char* selectionKey,
                                             uint16_t sortKey, int16_t direction);
bool DB_Files_GetOrderByColumn(int sortKey, std::string& column);
[[nodiscard]] int DB_Files_NewSelect(int16_t index, int16_t direction, int16_t compare, int16_t* selection, fpb* block,
                                     const char* selectionKey = nullptr);
[[nodiscard]] int DB_Files_NextSelect(int16_t index, int16_t direction, int16_t* selection, fpb* block,
                                      const char* selectionKey = nullptr);
[[nodiscard]] int DB_Files_FreeSelect(int16_t* selection);

// ---- Searches and counts ----------------------------------------------------------------

uint16_t DB_Files_NextFileStatus(uint16_t status);
[[nodiscard]] int DB_Files_FindFilesMatching(DB_FileIDList& ids, uint16_t sortKey, int16_t direction, uint64_t offset,
                                             uint64_t count, const DB_FileFilters& filters);
[[nodiscard]] int DB_Files_FindFilesMatchingInternal(DB_FileIDList& ids, uint16_t sortKey, int16_t direction,
                                                     uint64_t offset, uint64_t count, const DB_FileFilters& filters,
                                                     SAConnection* connection);
[[nodiscard]] int DB_Files_NumFilesMatching(uint32_t* count, const DB_FileFilters& filters);
[[nodiscard]] int DB_Files_FindFileIDsByIndex(const std::vector<int32_t>& positions, uint16_t sortKey,
                                              int16_t direction, const DB_FileFilters& filters, DB_FileIDList& ids);
[[nodiscard]] int DB_Files_FindFileByIndex(uint32_t position, fpb* block);
[[nodiscard]] int DB_Files_GetFileCountsForClient(uint32_t who, uint32_t* toSend, uint32_t* sent, uint32_t* processed,
                                                  uint32_t* received);
[[nodiscard]] int DB_Files_CountFilesForClients(const DB_FileIDList& clients, uint16_t status, uint32_t* count,
                                                bool allPriorities);
[[nodiscard]] int DB_Files_CountFilesForClient(uint32_t who, uint16_t status, uint32_t* count, bool allPriorities);
[[nodiscard]] int DB_Files_CountForwardFilesForClient(uint32_t who, uint16_t status, uint64_t* count,
                                                      bool allPriorities);
[[nodiscard]] int DB_Files_CountFilesAllFilesForClient(uint32_t who, uint16_t status, uint32_t* count,
                                                       bool allPriorities);
[[nodiscard]] int DB_Files_CountFilesToSendToClient(uint32_t who, uint32_t* count);
[[nodiscard]] int DB_Files_CountFilesInDrop(uint32_t who, uint32_t* count);
[[nodiscard]] int DB_Files_NumFilesWithStatus(uint16_t status, uint32_t* count);
[[nodiscard]] int DB_Files_NumReceivedFilesForClient(uint32_t who, uint32_t* count);
[[nodiscard]] int DB_Files_NumReceivedFiles(uint32_t* count);
[[nodiscard]] int DB_Files_NumFilesForClient(uint32_t who, uint32_t* count);
// An empty list takes no connection and answers 0. Sends no notification.
[[nodiscard]] int DB_Files_Delete_Multiple(const DB_FileIDList& ids);
[[nodiscard]] int DB_Files_DeleteFilesMatching(const DB_FileFilters& filters);
[[nodiscard]] int DB_Files_FindOriginatingUserContactsFromFiles(const DB_FileIDList& ids,
                                                                std::map<uint32_t, std::set<uint32_t>>& contactFiles);
[[nodiscard]] int DB_Files_FindForwardingMidpointFilesInList(const DB_FileIDList& ids, DB_FPBList& out);
bool DB_Files_MailboxFileIsInDatabaseForClientW(const std::u16string& path, const std::u16string& name, uint32_t who,
                                                uint16_t inMailFolder, fpb* block);
[[nodiscard]] int DB_Files_FindTransferFiles(DB_FileIDList& ids, const uint8_t transferId[16], uint16_t statusStart,
                                             uint16_t statusStop);
// Folder path followed by the name; kDB_FileInMailFolder (the path filled
// all the same) for a record in the mail folder.
[[nodiscard]] int DB_Files_GetFullPathW(const fpb* block, std::u16string& path);
[[nodiscard]] int DB_Files_GetMaxFileRecordsToRead(uint64_t* count);
