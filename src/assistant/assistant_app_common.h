// The part of the assistant's application object that serves the browser
// side: it turns a page's request into a temporary contact, queued upload
// files and a pending transfer task, keeps the browser client of each
// temporary contact, and sends the notifications (browser_notifications.h).
//
// Ownership: the client map owns every registered BrowserClient; tasks and
// connections only refer to one. A client leaves the map (and is freed) when
// its connection closes (CloseBrowserClient) or its request fails; the map
// entry always goes before the client does.
//
// Threads: the pending tasks and the idle step belong to the main thread;
// a request's work (PrepareBrowserRequest) may run on a cooperative thread
// of its own beside it. Events (RaiseEvent, the logger's "Error" and
// "Warning") and FindBrowserClient may come from any thread. One object at a time is the
// process's application: it receives the logger's events for contacts with
// a browser client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/browser_notifications.h"
#include "assistant/browser_requests.h"
#include "database/db_core.h"
#include "runtime/cooperative_thread.h"
#include "session/transfer_task.h"

class CAssistantAppCommon {
public:
    // `clock` (microseconds) replaces the system's counter for the
    // notifications' coalescing (tests).
    explicit CAssistantAppCommon(Stopwatch::Clock clock = nullptr);
    virtual ~CAssistantAppCommon();
    CAssistantAppCommon(const CAssistantAppCommon&) = delete;
    CAssistantAppCommon& operator=(const CAssistantAppCommon&) = delete;

    // One page's request (UTF-8 JSON) from the proxy of `client`:
    // PrepareBrowserRequest, then AddPreparedTask with its task. Main thread.
    void HandleBrowserRequest(const std::string& text, std::unique_ptr<BrowserClient> client, int32_t taskValue1,
                              int32_t taskValue2);

    // The longest a request waits, in all, for a database that another
    // connection or program holds locked (its contact, its files, their
    // records and its log lines): 30 s (DB_RequestWaitMs: a test's process
    // may have it shorter). Tests shorten it (before any request).
    static constexpr uint32_t kRequestDatabaseWaitMs = kDB_RequestWaitMs;
    void SetRequestDatabaseWaitForTesting(uint32_t milliseconds) { mRequestDatabaseWaitMs = milliseconds; }

    // The request's work, which needs the database: on success the client is
    // registered for a new temporary contact, an upload's files are queued
    // for it (a file that cannot be queued is a "Warning"; one reached
    // through a link on its way that someone else could have put there,
    // which is not followed, is an "Error" of its own at once that names the
    // link, and the call owes nothing more for it), and the task comes back,
    // to be added. On failure the error is logged, the page hears "Error"
    // with its text, nothing stays behind (no contact, file or client) and
    // null comes back. Within kRequestDatabaseWaitMs: a contact
    // that cannot be made meanwhile fails the request with an "Error" that
    // names the locked database; files not yet queued when it runs out are
    // not queued, and one "Error" names the database and counts them (each
    // is named again before its call's end). The main thread, or a
    // cooperative thread holding the baton (it gives the baton up while the
    // database is busy), which may run beside the main thread's other work:
    // it touches neither the pending tasks nor OnTaskAdded.
    [[nodiscard]] std::unique_ptr<TransferTask> PrepareBrowserRequest(const std::string& text,
                                                                      std::unique_ptr<BrowserClient> client,
                                                                      int32_t taskValue1, int32_t taskValue2);
    // Adds a prepared request's task to the pending tasks (OnTaskAdded).
    // Main thread.
    void AddPreparedTask(std::unique_ptr<TransferTask> task);

    // The notifications (browser_notifications.h); any thread.
    void RaiseEvent(BrowserClient* client, int mode, const char* code, const NotificationValues& values = {});
    // RaiseEvent for a client only while it is registered; the check and the
    // raise are one step, so the client cannot be freed in between. Any
    // thread.
    void RaiseToRegisteredClient(BrowserClient* client, int mode, const char* code,
                                 const NotificationValues& values = {});
    // A file of the client's call went across ("FileSent" with the record's
    // id, "FileReceived" with the server's file id): the page hears it at
    // once, and the call's ledger counts it. Any thread.
    void RaiseFileToRegisteredClient(BrowserClient* client, uint32_t fileId, const char* code,
                                     const NotificationValues& values);
    // The base's idle work: the coalesced texts.
    virtual void Idle();
    // 0 when no coalesced text waits; else the microseconds until Idle sends it.
    uint64_t MicrosecondsToNextFlush() const { return mNotifications.MicrosecondsToNextFlush(); }
    // Hands one notification to the client's proxy; any thread.
    virtual void SendToBrowser(const BrowserClient& client, const std::string& text) = 0;

    // The registered client of a contact, or null; any thread. The pointer
    // stays valid until CloseBrowserClient for the contact.
    BrowserClient* FindBrowserClient(uint32_t contactId) const;
    // True while the client is registered (a pointer the engine kept may
    // belong to a client that is gone).
    bool IsRegisteredClient(const BrowserClient* client) const;
    // The connection for the contact has ended. The page hears, in this
    // order: what waits for it (progress, gathered files), an "Error" for
    // each file of the call that did not go across and that no "Error" named
    // yet, for a download none of whose files arrived an "Error" that says
    // so, the call's end ("ConnectionCompleted", ...; "ConnectionFailed"
    // for a connection that ended without reporting one), then
    // "ConnectionClosed". Then the client is forgotten and freed, in one step
    // for the raising threads (RaiseToRegisteredClient).
    void CloseBrowserClient(uint32_t contactId);

    // Queues one file for the contact at status 100, with the job id and,
    // when `metadata` (an XML property list of keys and strings) is not
    // empty, a metadata record of its pairs; answers the record's id. A
    // failure (answered 0) is logged for the contact as a warning naming the
    // file, which the page hears; it is not an error of the caller. A file
    // reached through a link that someone else could have put on its way is
    // not queued (fs_NotePickedFile), and the warning says which link.
    uint32_t QueueFileForSending(uint32_t contactId, const std::u16string& path, const std::u16string& relativePath,
                                 int32_t jobId, const std::string& metadata = {});

    const std::vector<std::unique_ptr<TransferTask>>& PendingTasks() const { return mPendingTasks; }

    // The process's application while it lives, or null.
    static CAssistantAppCommon* Current();

protected:
    // A task was added to the pending list (the status window shows it).
    virtual void OnTaskAdded(TransferTask& task) { (void)task; }

    // Makes the temporary contact of a request; 0 and its id, or error 9.
    [[nodiscard]] uint32_t CreateTemporaryClient(const BrowserRequest& request, uint32_t& contactId);
    // "Queuing upload task to <host>, port <port>" (code 58; 57 for a
    // download) in the event log, for the contact.
    void LogRequestEvent(int16_t textCode, const std::string& hostAddr, const std::string& hostPort,
                         uint32_t contactId);

    void AddBrowserClient(uint32_t contactId, std::unique_ptr<BrowserClient> client);
    std::unique_ptr<BrowserClient> RemoveBrowserClient(uint32_t contactId);

    std::vector<std::unique_ptr<TransferTask>> mPendingTasks;

private:
    // QueueFileForSending without its warning: 0 with the record's id in
    // `recordId`, or the error. A file refused for a link on its way that
    // someone else could have put there (fs_NotePickedFile) has the text
    // that says so in `*refusal` (left as it was otherwise).
    uint32_t AddFileRecord(uint32_t contactId, const std::u16string& path, const std::u16string& relativePath,
                           int32_t jobId, const std::string& metadata, uint32_t& recordId,
                           std::string* refusal = nullptr);
    // The new task of a checked request for its contact.
    std::unique_ptr<TransferTask> MakeTask(const BrowserRequest& request, uint32_t contactId, BrowserClient* client,
                                           int32_t taskValue1, int32_t taskValue2) const;
    static void RaiseLoggedEvent(uint32_t contactId, uint32_t fileId, const char* code, const char* text);

    BrowserNotifications mNotifications;
    uint32_t mRequestDatabaseWaitMs = DB_RequestWaitMs();
    // Held while a registered client's event is raised (sending included),
    // so it is taken before the notifications' locks, never after them.
    // Engine threads take it holding the baton: nothing under it gives the
    // baton up (no statement that may wait for a busy database).
    mutable BatonHolderMutex<std::recursive_mutex> mClientsLock;
    std::map<uint32_t, std::unique_ptr<BrowserClient>> mClients;
};
