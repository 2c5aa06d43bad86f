// The output queue and priorities, group sends, service information and file
// meta data, and the ageing of completed file records with the garbage
// module. Conventions as in file_records.h.
#pragma once

#include "records/file_records.h"

#include <cstdint>
#include <map>
#include <vector>

// ---- Output queue (the records with status 500, lowest priority first) -------

[[nodiscard]] int DB_Files_GetHighestOutputPriority(uint32_t* highest);
[[nodiscard]] int DB_Files_GetFileWithStatusAndLowestPriority(uint16_t status, fpb* block);
// Distinct (output priority -> contact) pairs of the contacts' files to send;
// the first contact read keeps a priority.
[[nodiscard]] int DB_Files_PrioritiesOfFilesForClients(const DB_FileIDList& clients,
                                                       std::map<uint32_t, uint32_t>& priorities);
[[nodiscard]] int DB_Files_PrioritiesOfFilesForClient(uint32_t who, std::map<uint32_t, uint32_t>& priorities);
[[nodiscard]] int DB_Files_SetPriorityMultiple(const DB_FileIDList& ids, uint64_t priority, uint64_t dbHint,
                                               uint16_t oldStatus, uint16_t newStatus);
struct DB_OutputQueueAdjustment {
    uint32_t delta;
    uint16_t newStatus;
    uint16_t sortKey;
    uint16_t direction;
    uint64_t dbHint;
};
[[nodiscard]] int DB_Files_AdjustOutputQueueAfterFileRemoval(const DB_OutputQueueAdjustment& params);
[[nodiscard]] int DB_Files_RemoveFilesFromOutputQueue(uint32_t count, uint16_t newStatus, uint16_t sortKey,
                                                      uint16_t direction, uint64_t dbHint);
[[nodiscard]] int DB_Files_UpdateOutputQueueAfterProcessing(uint16_t newStatus, uint16_t sortKey, uint16_t direction,
                                                            uint64_t dbHint);
// Numbers the queue start, start + 1, ... in the order of the sort key.
[[nodiscard]] int DB_Files_ResetOutputPriorityOfQueuedFiles(uint64_t start, uint16_t sortKey, uint16_t direction,
                                                            uint64_t dbHint);
// Writes outputConfig and each block's own status into its record.
[[nodiscard]] int DB_Files_ChangeOutputAndStatusMultiple(const std::vector<fpb*>& records, const char* outputConfig,
                                                         uint64_t dbHint);
// One change notification per contact that owns records of the list.
[[nodiscard]] int DB_Files_NotifyUIByClient(uint16_t category, uint16_t operation, uint32_t firstId, notify_data* data,
                                            const std::vector<uint32_t>& timestamps, uint64_t dbHint,
                                            const DB_FileIDList& ids);

// ---- Group sends: the maintenance entry points trace and succeed -------------

[[nodiscard]] int DB_Files_UpdateGroupCount(uint32_t id);
[[nodiscard]] int DB_Files_DecrementGroupCount(uint32_t groupFileId);
[[nodiscard]] int DB_Files_UpdateGroupSendPaths(const fpb* block);
[[nodiscard]] int DB_Files_RemoveFilesWithGroupFileID(uint32_t groupFileId);
[[nodiscard]] int DB_Files_RemoveGroupSendFiles(uint32_t contactId);
[[nodiscard]] int DB_Files_GetFilesByContactAndStatus(uint32_t contactId);
[[nodiscard]] int DB_Files_GroupSendMemberRecordsFromMasterID();
[[nodiscard]] int DB_Files_GroupSendMemberRecordsFromMasterIDList();
[[nodiscard]] int DB_Files_MemberRecordsFromGroupFileID();
// Recipients still to serve for a member's master; 0 on any failure.
uint32_t DB_Files_NumGroupMembersWhoNeedFile(const fpb* block);
[[nodiscard]] int DB_Files_FindFilesAndGroupSendFilesInList(const DB_FileIDList& ids, DB_FileIDList& out,
                                                            bool onlyWaiting);

// ---- Service information and meta data -----------------------------------------

// file_id, client_id and output_config of the record into the block; an
// unknown id leaves the block as it was and answers 0.
[[nodiscard]] int DB_Files_GetServiceInfo(fpb* block);
// The meta data in a new C-heap block (free()); kDB_VarDataNotFound when the
// record has none.
[[nodiscard]] int DB_Files_GetMetaData(uint32_t id, void** data, uint32_t* length);
[[nodiscard]] int DB_Files_SetMetaData(uint32_t id, const void* data, uint32_t length);

// ---- Ageing of completed records ---------------------------------------------------

// Categories: 0 sent and processed (300), 1 received (400..700), 2 partly
// received (390), any other 300..700.
[[nodiscard]] int DB_Files_Num_Completed_Entries(uint32_t cutoff, uint32_t* count, uint32_t who, int32_t category);
[[nodiscard]] int DB_Files_Find_Completed_Entries(uint32_t cutoff, DB_FileIDList& ids, uint32_t count, uint32_t offset,
                                                  uint32_t who, int32_t category);
void DB_Files_BindCompletedCategory(SACommand& command, uint32_t who, int32_t category);
// Deletes completed records at or before the cut-off, oldest first, in
// passes of at most 200, each pass by the id list it found, in one
// transaction (records, path rows and meta data). Unless forced, one call
// deletes at most the adaptive batch size.
[[nodiscard]] int DB_Files_Delete_Completed_Entries(uint32_t cutoff, int16_t notify, bool force, uint32_t who,
                                                    int32_t category);

// State of the ageing, for tests and traces.
struct DB_FilesAgingState {
    uint32_t batchSize;
    uint32_t rowsRemaining;
    uint64_t totalDeleted;
    double totalMicros;
};
DB_FilesAgingState DB_Files_GetAgingState();
void DB_Files_SetAgingState(const DB_FilesAgingState& state);

// ---- Garbage module ------------------------------------------------------------------

[[nodiscard]] int DB_Garbage_Initialize();
[[nodiscard]] int DB_Garbage_Shutdown();
// Purges the records marked deleted when more than 600 s passed since the
// last purge (the first call after initialisation always purges).
[[nodiscard]] int DB_Garbage_Idle();
