// The database core: start and shutdown, statement execution, selections,
// error texts, change notifications, time values and the event logger.
#pragma once

#include "database/db_manager.h"
#include "platform/sqlkit/sqlkit.h"
#include "platform/win32/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// ---- Start and shutdown ------------------------------------------------------

// 1 from the end of the database start to DB_Shutdown.
extern std::atomic<int16_t> gDBIsOpen;
extern std::atomic<bool> gDBFilesTableWasMissing;

// Change notification: connection, category, kind, id, refcon, ts, end ts,
// hints, ids.
using DBNotifyProc = void (*)(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                              const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                              const std::vector<uint32_t>* ids);

[[nodiscard]] uint32_t DB_GetDatabasePathName(std::u16string& dataFolder, std::u16string& queriesFolder);
[[nodiscard]] uint32_t DB_InitializeConfiguration();
[[nodiscard]] uint32_t DB_ReinitializeConfiguration();
[[nodiscard]] uint32_t DB_Initialize(uint32_t callerValue1, void* callerValue2, DBNotifyProc uiCallback);
[[nodiscard]] uint32_t DB_InitializeDatabase(DB_SettingsRecord settings, const std::u16string& dataFolder,
                               const std::u16string& queriesFolder);
[[nodiscard]] uint32_t DB_CloseDatabase();
[[nodiscard]] uint32_t DB_Shutdown();
[[nodiscard]] uint32_t DB_Idle();
void DB_LogMySQLSettings();
void DB_LogMySQLProcessList();
// The database file's path (UTF-8) once the database start has set the
// settings; empty before.
std::string DB_GetDatabaseFilePath();

// Holds the lock of the database file's folder across processes while it
// lives, waiting while another process holds it. A start-up step that finds
// or makes a row once per database runs under it, so that processes starting
// together on one folder find each other's row instead of each making its
// own. Before the database path is known, or where the folder cannot be
// locked, it holds nothing (Held() false; the reason goes to the database log).
class DB_StartupLock {
public:
    DB_StartupLock();
    bool Held() const { return mFolder.Ok(); }

private:
    plat::UniqueFd mFolder;
};

// ---- Statements and selections ------------------------------------------------

void DB_ExecuteSQLCommand(SACommand& command);
void DB_ExplainSQLCommand(SACommand& command);
// The statement as it may go into a trace: its text with the placeholders,
// never the bound values.
std::string DB_TraceText(const SACommand& command);

// Joins the keys' texts with one blank, binds "id" when id is not 0 and runs
// the statement on a pooled connection. Failures are thrown.
void DB_ExecuteSQLCommandByKeysList(uint32_t id, const std::vector<const char*>& keys);
template <typename... Keys>
void DB_ExecuteSQLCommandByKeys(uint32_t id, Keys... keys)
{
    std::vector<const char*> list{keys...};
    DB_ExecuteSQLCommandByKeysList(id, list);
}

// prefix + ids + ")"; column 1 of every row is appended to out. An empty id
// list runs no SQL.
void DB_SelectSQLResultsFromList(const std::string& prefix, const std::vector<uint32_t>& ids,
                                 std::vector<uint32_t>& out);
void DB_ExecuteSQLInsertOrUpdate(const std::string& statement, int64_t& count);
[[nodiscard]] uint32_t DB_GetDatabaseServerDataDirPath(std::u16string& path);

class DBSelectionID {
public:
    DBSelectionID() = default;
    ~DBSelectionID();
    DBSelectionID(const DBSelectionID&) = delete;
    DBSelectionID& operator=(const DBSelectionID&) = delete;
    int16_t Get() const { return mId; }
    void Set(int16_t id) { mId = id; }

private:
    int16_t mId = -1;
};

[[nodiscard]] uint32_t DB_FreeSelect(int16_t selectionId);

void DB_AppendWhereOrAnd(std::ostream& out, int& conditionCount);
void DB_WriteIDList(std::ostream& out, const std::vector<uint32_t>& ids);
void DB_WriteIDListToStringStream(std::ostringstream& out, const std::vector<uint32_t>& ids);
std::vector<uint32_t>* DB_IDSetToVector(const std::set<uint32_t>& ids);
void DB_DeleteIDVector(std::vector<uint32_t>* ids);

// Text of a database error code (module 1) into a 256-byte buffer.
void DB_RequestErrorString(uint32_t code, char* text);
// Registers DB_RequestErrorString for modules 1 and 2.
void DB_RegisterErrorTexts();

// The compare value of the selections that take every record.
inline constexpr int16_t kDB_ALL = -2;

// ---- Change notifications ----------------------------------------------------

inline constexpr uint16_t kDB_CLIENT_NOTIFY = 0;
inline constexpr uint16_t kDB_FILES_NOTIFY = 1;
inline constexpr uint16_t kDB_LOG_NOTIFY = 2;
inline constexpr uint16_t kDB_JOB_NOTIFY = 3;
inline constexpr uint64_t ID_LIST_IS_RANGE = uint64_t(1) << 32;
// The widest id range a notification is expanded to.
inline constexpr uint32_t kDB_MaxNotifyRange = 1u << 20;

[[nodiscard]] uint32_t DB_AddNotifyProc(DBNotifyProc proc);
[[nodiscard]] uint32_t DB_RemoveNotifyProc(DBNotifyProc proc);
void DB_CallNotifyProcs(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                        const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                        const std::vector<uint32_t>* ids);
void DB_Notify_UI(uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon, const std::vector<uint32_t>* ts,
                  uint64_t hints, const std::vector<uint32_t>* ids, uint32_t connection);
void DB_Does_UI_Need_Rebuild(uint32_t ignored, std::vector<uint32_t>& ts, const void* alsoIgnored = nullptr);
void DB_NotifyIDListToVector(const std::vector<uint32_t>* ids, uint32_t id, uint64_t hints, std::vector<uint32_t>& out);
uint32_t DB_GetNotifySourceID();
const char* DB_NotifyKindName(uint16_t kind);
void DB_SetUINotifyCallback(DBNotifyProc callback);

// ---- Time values -------------------------------------------------------------

// Seconds since 1904-01-01 00:00 local time; 0 is no date.
uint32_t DB_GetCurrentTimeStamp();
int64_t DB_TimeStampToTimeT(uint32_t stamp);
uint32_t DB_TimeTToTimeStamp(int64_t seconds);
void DB_TimeStampToSADateTime(uint32_t stamp, SADateTime& out);
SADateTime DB_TimeStampToSADateTime(uint32_t stamp);
uint32_t DB_SADateTimeToTimeStamp(const SADateTime& value);
uint32_t DB_TmToTimeStamp(struct tm value);

// ---- Event logger ------------------------------------------------------------

struct lpb;

void logger(const char* message, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
            uint16_t spare, int32_t fatal, uint32_t errorCode, uint16_t recordFlag);
void logger_by_id(uint32_t errorCode, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
                  uint16_t spare, int32_t fatal, uint16_t recordFlag);
// True when a statement of the calling thread failed, since the last call,
// because another connection or process held the database locked past the
// busy timeout (SQLITE_BUSY, SQLITE_LOCKED); the mark is cleared. A caller
// clears it before the call it asks about.
[[nodiscard]] bool DB_TakeBusyFailure();
// The longest a page's request waits, in all, for a database that another
// connection or program holds locked (30 s); a call's set-up waits as long.
inline constexpr uint32_t kDB_RequestWaitMs = 30'000;
// That bound in milliseconds. In builds with the test settings (cmake
// -DVD_TEST_SETTINGS=ON) the environment variable
// VONDREL_TEST_REQUEST_DATABASE_WAIT shortens it: whole seconds from 1 up to
// 30 (anything else keeps the standard bound); other builds never read it.
// Read once, on first use, for the whole process. Any thread.
uint32_t DB_RequestWaitMs();
// How long (milliseconds) the calling thread's last statement that failed
// for a locked database had waited for it; 0 before any.
unsigned DB_LastBusyWaitMs();
// The log record the logger writes for a message (CR LF pairs dropped, cut
// to the field without splitting a character, stamped now); false, the
// record untouched, while the database is not open.
[[nodiscard]] bool DB_MakeLogRecord(const char* message, uint32_t clientId, uint32_t fileId, uint16_t entryType,
                                    int32_t severity, uint32_t errorCode, lpb& record);
// Writes an event-log line to the system log (its file and syslog, Logs/
// "vd_syslog .txt"): severity 1 as an error, 2 as a warning, 3 as
// information, with the contact and the file it concerns when there are:
// "[logger] Disk full. (contact 12, file 345)"; its control characters
// written visibly ("\x0A" for a line feed, CVDSysLogger::VisibleText), so one
// call is one line. The logger does this for
// every error and warning; a call's other lines that tell which call a
// contact is (where it goes) are written by their callers. Any thread;
// nothing waits for the database.
void DB_ToSystemLog(const char* message, uint32_t clientId, uint32_t fileId, int32_t severity, uint32_t errorCode);
// The same, taking the cooperative baton for the call.
void logger_cooperative(const char* message, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
                        uint16_t spare, int32_t fatal, uint32_t errorCode, uint16_t recordFlag);
void logger_by_id_cooperative(uint32_t errorCode, uint32_t clientId, uint32_t fileId, uint16_t entryType,
                              int32_t severity, uint16_t spare, int32_t fatal, uint16_t recordFlag);

// How the logger raises "Error" and "Warning" to the page of a contact's
// browser client, with the file the line is about (0: none); set by the
// application at start (nothing is raised before).
using DBEventRaiser = void (*)(uint32_t clientId, uint32_t fileId, const char* eventName, const char* message);
void DB_SetEventRaiser(DBEventRaiser raiser);
// How the baton is taken and given back around the cooperative forms.
using DBBatonHook = void (*)(bool take);
void DB_SetBatonHook(DBBatonHook hook);
