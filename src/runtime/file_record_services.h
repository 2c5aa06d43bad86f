// Services of the file and log records that the layers below them call.
//
// The record module (files, logs, lists, variable-length data) sits above the
// runtime, file and database libraries, yet those call into it: the meta
// dictionary reads and writes its 'meta' data, the file layer fills file
// parameter blocks, the database start and the schema upgrade start the record
// modules. The lower layers therefore call through a table of function
// pointers that the record module registers at start-up
// (RegisterFileRecordServices). Until then every entry answers
// kFileRecordsNotAvailable and changes nothing.
//
// The record blocks (fpb, lpb) and the small block helpers that need no
// database are defined here, once, for every layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Four-character codes, host order ('meta' == 0x6D657461).
constexpr uint32_t MakeTypeCode(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
}

// Data types of variable-length data.
constexpr uint32_t dbTypeMetaData = MakeTypeCode("meta");
constexpr uint32_t dbTypeFwdContacts = MakeTypeCode("zov_");          // "forward_to", and the root row
constexpr uint32_t dbTypeAvailFwdUsers = MakeTypeCode("fwdU");        // "forward_via"
constexpr uint32_t dbTypeEventFilterContacts = MakeTypeCode("evnf");  // "event_filter"
constexpr uint32_t dbTypeGroupMembers = MakeTypeCode("grou");         // "group"

// The result of every service while no record module is registered
// (the database layer's code for an unexpected failure).
constexpr int kFileRecordsNotAvailable = 0x00010025;

// The file a record's path led to when the record was made (links followed,
// as a picked link is sent): what tells that file from every other, as
// plat::FileIdentity holds it (platform/win32/win32_files.h), so that what is
// sent for the record is that very file and never another put at its name or
// on its way since. A record made without it (`flags` 0: a row of an older
// database, a received file's record) names its file by its path alone.
// On a file system that keeps no lasting inode numbers (FAT, exFAT, FUSE:
// plat::KeepsLastingInodes) the file is told by its look instead
// (kPickedToldByLook): its size, its modification time and its birth time
// where kept, since there the same unchanged file has another inode number
// (and perhaps device) once its inode left the cache or the file system was
// mounted again. Stored in dFILES.PICKED_FILE (records/file_records.h gives the
// layout).
struct PickedIdentity {
    uint8_t flags;  // kPickedNoted, kPickedBornKnown, kPickedGenerationKnown, kPickedToldByLook
    uint64_t device;
    uint64_t inode;
    int64_t bornSeconds;  // the birth time, where the file system keeps one
    uint32_t bornNanoseconds;
    uint32_t generation;  // the inode's generation number, where it keeps one
    // Told by its look only: the file's size and modification time.
    uint64_t size;
    int64_t modifiedSeconds;
    uint32_t modifiedNanoseconds;
};
inline constexpr uint8_t kPickedNoted = 1;
inline constexpr uint8_t kPickedBornKnown = 2;
inline constexpr uint8_t kPickedGenerationKnown = 4;
inline constexpr uint8_t kPickedToldByLook = 8;

// File parameter block: the in-memory record of one file (one row of dFILES and
// its two dPATHS rows). Times are seconds since 1904, local time.
struct fpb {
    uint32_t file_id;
    uint32_t time_stamp;
    uint32_t job_id;
    uint8_t transfer_id[16];
    uint32_t client_id;
    uint16_t file_status;
    uint16_t in_mail_folder;
    uint32_t hash;
    uint16_t del_after_send;
    uint32_t output_priority;
    uint32_t jobticket_id;
    uint32_t date_submitted;
    uint32_t date_transmitted;
    uint32_t file_size32;  // low 32 bits of file_size; 0xFFFFFFFF for 4 GB and more
    uint32_t file_creator;
    uint32_t file_type;
    uint32_t date_created;
    uint32_t date_modified;
    uint8_t avn[10];
    uint32_t transmit_time;
    uint32_t transmit_error;
    char output_config[128];
    char remote_output_config[128];
    char output_error[256];
    uint32_t forward_to_contact_id;
    char originating_contact[100];
    uint32_t group_id;
    uint32_t group_file_id;
    uint32_t group_count;
    uint32_t group_count_sent;
    uint32_t meta_data_id;
    uint32_t forwarding_backlink;
    uint32_t crc;
    uint64_t file_size;
    char16_t name[256];            // at most 255 units and a terminator
    char16_t path[1024];           // folder path, at most 1023 units
    char16_t relative_path[1024];  // at most 1023 units
    PickedIdentity picked_file;    // the file the record was made for
};

// Log parameter block: one log entry and its message.
struct lpb {
    uint32_t id;
    uint32_t time_stamp;
    uint32_t client_id;
    uint32_t file_id;
    uint32_t error_code;
    uint32_t log_time;
    uint16_t severity;    // 1 error, 2 warning, 3 information
    uint16_t entry_type;  // 0 to 8
    char log_message[1024];
    uint32_t meta_data_id;
};

// Block helpers that need no database; defined in the runtime library.
// The setters store at most 255 (name) or 1023 (paths) units, zero-fill the
// rest of the field and terminate it; a null text stores the empty text.
void DB_Files_SetNameW(fpb* block, const char16_t* text);
void DB_Files_SetPathW(fpb* block, const char16_t* text);
void DB_Files_SetRelativePathW(fpb* block, const char16_t* text);
[[nodiscard]] int DB_Log_EmptyLPB(lpb* block);

// The services of the record module. Every function returns 0 or an error
// code. DB_Var_Retrieve hands out a block from the C heap (malloc) that the
// caller frees with free(); null with length 0 when there is no data.
struct FileRecordServices {
    int (*DB_Var_Retrieve)(uint32_t id, uint32_t dataType, void** outData, uint32_t* outLength, uint32_t* outBackRef);
    int (*DB_Var_SetData)(uint32_t id, uint32_t dataType, const void* data, uint32_t length, uint32_t backRef);
    int (*DB_Var_RetrieveContactList)(uint32_t id, uint32_t dataType, std::vector<std::string>& names);
    int (*DB_Lists_Initialize)();
    int (*DB_Lists_Update)(uint32_t ownerId, uint32_t listType, const std::vector<uint32_t>& members);
    int (*DB_Garbage_Initialize)();
    int (*DB_Garbage_Shutdown)();
    int (*DB_Files_GetNumRecords)(uint32_t* count);
    int (*DB_Log_Initialize)();
    int (*DB_Log_Shutdown)();
    int (*DB_Log_Add)(lpb* block, uint16_t notify, uint16_t extra, bool fatal);
};

// Installs the record module's services (every null entry keeps answering
// kFileRecordsNotAvailable) and returns the table that was installed before,
// so that a test can put it back. Call at start-up, before other threads run.
FileRecordServices RegisterFileRecordServices(const FileRecordServices& services);

// The services in force; never null entries.
const FileRecordServices& GetFileRecordServices();
