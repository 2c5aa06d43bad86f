// FT: the file-transfer engine of one connection, behind the connection state
// machine's TransferUnit seam (session/csm.h).
//
// The connection makes one FT when it initialises (the creator of
// transfer/transfer_engine.h), calls psd_init once (pools and threads),
// psd_setup_xfer once the peer is authenticated, psd_start_xfer once
// connected, psd_idle on every idle step, routes every class-1 packet to it,
// and ends it with psd_CompleteTransfer (orderly) or the aborts and
// psd_shutdown (forced). A connection both sends and receives: the sending
// and the receiving half run side by side over one packet stream with their
// own states, abort flags and error flags.
//
// Send state (mSendState): 0 idle; 1 the file list is announced; 2 waiting
// for every receiver's decision; 3 the threads send the files; 4 SendFinal is
// due (psd_idle sends it and goes back to 0). Receive state (mRecvState): 0
// idle; 1 the file list arrives; 2 files arrive; back to 0 when the receive
// ends (psd_ClearRecvControl). With nothing to send psd_start_xfer goes
// straight to 4. mSendDone is set by the peer's SendFinalACK, mRecvDone when
// this side acknowledges the peer's SendFinal (or gives up receiving); with
// both set psd_idle reports phase 6 once, which makes the connection end in
// order.
//
// SendFinal is taken in every receive state: a peer with nothing to send
// announces no file list, so its SendFinal arrives while this side has never
// left receive state 0, and the transfer could not end otherwise.
//
// Division of the sources: transfer_unit.cpp (object, set-up, idle, document
// lists, routing), transfer_aborts.cpp (aborts, SendFinal and its
// acknowledgement, killed files), transfer_texts.cpp (module-9 and per-file
// texts), transfer_threads.cpp (the five threads, pools, start-up and end),
// fork_access.cpp (file forks), transfer_packets.cpp (layouts).
//
// Ownership: FT owns its documents (send list, receive list), its five
// threads, their queues and the pools; a sent document is disposed of only
// after the threads that might still reach it have stopped; a received one is
// shared with whatever names it (transfer/receive_list.h). Threads: everything
// runs under the cooperative baton, on the connection's thread or on one of
// the five transfer threads; waits yield 1 ms at a time, never block.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/mac_errors.h"
#include "session/csm.h"
#include "session/open_comm.h"
#include "transfer/buffer_pools.h"
#include "transfer/fork_access.h"
#include "transfer/receive_list.h"
#include "transfer/transfer_connection.h"
#include "transfer/transfer_doc.h"
#include "transfer/transfer_packets.h"
#include "transfer/transfer_stats.h"

struct cpb;
struct fpb;
struct lpb;
class bwl_thread;
class net_io_thread;
class file_in_thread;
class file_out_thread;
class compression_in_thread;
class compression_out_thread;
class io_thread;

// ---- module-9 codes
inline constexpr uint32_t kPSD_ERR_INTERNAL = 0x90001;
inline constexpr uint32_t kPSD_ERR_TOO_MANY_FILES = 0x90003;
inline constexpr uint32_t kPSD_ERR_FOLDER_SHORTCUT = 0x90004;
inline constexpr uint32_t kPSD_ERR_NO_FILES = 0x90005;
inline constexpr uint32_t kPSD_ERR_SEND_PRIVILEGE = 0x90006;
inline constexpr uint32_t kPSD_ERR_NO_MEMORY = 0x90007;
inline constexpr uint32_t kPSD_ERR_OCCURRED = 0x90010;            // 589840
inline constexpr uint32_t kPSD_ERR_SOURCE_CHANGED = 0x90011;      // 589841: written to while it was sent
inline constexpr uint32_t kPSD_ERR_DOWNLOADS_MISSING = 0x9006E;   // 589934
// Another file than the one picked stands at a queued file's name (or on its
// way there): it is not sent.
inline constexpr uint32_t kPSD_ERR_PICKED_REPLACED = 0x900FF;     // 590079
static_assert((kPSD_ERR_PICKED_REPLACED & 0xFFFF) == static_cast<uint32_t>(kPickedReplaced));
inline constexpr uint32_t kPSD_ERR_THREADS = 0x9FF94;             // 655252: -108 under module 9
inline constexpr uint32_t kPSD_ERR_UNEXPECTED = 0x30037;          // 196663
inline constexpr uint32_t kPSD_ERR_BAD_NAME = 0x3FFDB;            // 262107: module 3, -37

// The contact right that lets a listening engine receive the files its
// caller sends (a call receives only into the download folder it asks for).
inline constexpr char kReceiveFromCallerRight = 'R';

// Message kinds of psd_FormatFileMessage (transfer_texts.cpp).
enum : uint16_t {
    kMsgNotSending = 4,
    kMsgDuplicateRemote = 5,
    kMsgRemoteError = 6,
    kMsgCloseError = 7,
    kMsgSendError = 8,
    kMsgRemoteSendError = 9,
    kMsgReceiveError = 10,
    kMsgRemoteReceiveError = 11,
    kMsgRemoteErrorNoText = 12,
    kMsgDuplicateNotDeleted = 13,
    kMsgDuplicateExists = 14,
    kMsgNotReceiving = 15,
    kMsgCreateError = 16,
    kMsgOpenError = 17,
    kMsgWriteError = 18,
    kMsgDeleteError = 19,
    kMsgTooDeep = 20,
    kMsgLockError = 22,
    kMsgNoReceiveMailbox = 23,
    kMsgNoSendMailbox = 24,
};

// Fills `text` (256 bytes) with the text of a module-9 code.
void FT_RequestErrorString(uint32_t code, char* text);
// A per-file message of `kind` (cut to 255 characters): the file is the
// file record's name when `fileId` names a record, else `name`.
std::string psd_FormatFileMessage(uint16_t kind, uint32_t error, uint32_t fileId, const std::string& name);
// Why the database took no record, for a log line: another connection or
// program held it locked (`busy`; for more than `waitMs` when that is not
// 0), or it failed with `error` (its code and text).
std::string DatabaseFailureText(bool busy, uint32_t error, uint32_t waitMs);

// The receiver's decision on a file list, as the decision packet carries it.
struct ReceiveDecision {
    uint16_t user = 0;          // whose list is answered
    uint16_t willReplace = 0;   // a file will be replaced
    int16_t value = 0;          // -120 no receive folder, -1 no free space known
    uint64_t freeSpace = 0;     // of the receive volume, with replaced files' sizes
};

// The memory a file list in progress may take on the receive side: room for
// a list of the most files a list may hold (1,048,576) at about 660 bytes an
// entry with plain names.
inline constexpr size_t kReceiveListByteLimit = size_t{768} << 20;

class FT final : public TransferUnit {
public:
    explicit FT(std::unique_ptr<TransferConnection> connection);
    ~FT() override;
    FT(const FT&) = delete;
    FT& operator=(const FT&) = delete;

    // ---- TransferUnit
    [[nodiscard]] uint32_t psd_init() override;
    [[nodiscard]] uint32_t psd_idle(int32_t& phase) override;
    [[nodiscard]] uint32_t psd_idle(int32_t& phase, bool& busy);
    void psd_shutdown() override;
    // The records of acknowledged files that still wait (above).
    void psd_FinishRecords() override;
    uint32_t psd_setup_xfer(uint32_t who) override;
    [[nodiscard]] uint32_t psd_start_xfer(uint32_t who) override;
    void psd_CompleteTransfer() override;
    void psd_AbortAsyncRecv() override;
    void psd_AbortAsyncSend() override;
    void psd_KillUser(int16_t user, bool sendPacket) override;
    uint32_t GetTransferError() override;
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t senderUser,
                                 uint16_t formatVersion) override;

    // ---- set-up
    [[nodiscard]] uint32_t psd_get_receive_folder();

    // ---- the send list (send_list.cpp)
    // The contact's waiting files (status 100, output priority up to the
    // call's send value) as documents, in the send order; 0 or the error.
    [[nodiscard]] uint32_t psd_buildSendList(const cpb& contact, bool& tooMany);
    [[nodiscard]] uint32_t psd_AddForwardedFilesToSendList(const cpb& contact, bool& tooMany,
                                                           const std::vector<fpb>& records, bool& stop, size_t total);
    // One document for a file record; 0, 0x90003 (too many files), 262107
    // (a name the peer cannot take, logged here) or the resolution's error.
    [[nodiscard]] uint32_t psd_InsertFile(const cpb& contact, const fpb& record, const std::u16string& name,
                                          const std::u16string& path, const std::u16string& relPath);
    // A queued shortcut becomes its target (0x90004 for a folder).
    [[nodiscard]] uint32_t psd_ResolveIfAliasAndUpdateDoc(psd_doc& doc, bool& isFolder);
    // Resolves every document and reads its catalog information; files that
    // cannot be opened leave the list with a message. 0 or 0x50003.
    [[nodiscard]] uint32_t psd_ResolveAndUpdateFiles();
    // Leaves out the files another open connection to the contact sends.
    void DropFilesSentElsewhere();
    // Orders the send list by the send-order preference (stable).
    void SortSendList(uint16_t preference);

    // ---- the send side (send_side.cpp)
    // Announces the send list in RequestSend packets (send state 1 -> 2).
    void psd_RequestSend();
    // Takes the receiver's verdicts, then its decision. An entry with the
    // exists bit replaces the file there when it is accepted under the
    // replace flag; refused under it, its name is taken there by what the
    // receiver does not replace (`nameTaken`); without the flag it is a
    // duplicate (`dupRejected`).
    void psd_AckSendIn30(ReceivedFrame frame, uint16_t senderUser);
    void determineReceiverCompression(const AckSendDecision& decision);
    void chooseCompressionMethod();
    // Drops the refused documents, each with the line that says why (a
    // refused path or name that is hidden, or has a "." or ".." folder, is
    // told as such; folders are shown as the user wrote them); true while
    // files are left to send.
    [[nodiscard]] bool psd_SenderRemoveRejected();
    // All decisions in (send state 2): the files go to the threads, or
    // SendFinal is due.
    void StartSendingFiles();
    void psd_ReceivedFileACKIn(ReceivedFrame frame, uint16_t senderUser);
    // A file that fails while it is sent: KillFile to the receiver, the file
    // marked killed and reported, its forks closed through the file-out
    // thread (which goes on with the next file).
    void psd_SendKillFile(DocHandle doc, int32_t error);

    // ---- statistics (transfer_stats.cpp holds the reports)
    TransferStatistics& Stats() { return mStats; }
    void ResetSendStatistics() { mStats.ResetSend(); }
    void ResetReceiveStatistics() { mStats.ResetReceive(); }
    void StartIdleTimer() override;
    void StopIdleTimer() override;
    // The NewBlock packets sent and the sum of their ratios.
    void GetNetIOStats(uint64_t& packets, double& ratioSum) const;
    // The send report, at the end of sending; the receive report, after each
    // received file. Written only when the statistics are on.
    void OutputStatistics();
    void InputStatistics();

    // ---- routing (every class-1 packet)
    void General_Router(ReceivedFrame frame, uint16_t type, uint16_t senderUser, uint16_t formatVersion);

    // ---- documents
    // Appends a copy of the record to the send list and enters it in the map;
    // none when memory is exhausted.
    DocHandle psd_InsertRecord(const psd_doc& record);
    // Unlinks, unmaps and disposes of the send document at `position`
    // (0-based); nothing when the list is shorter.
    void psd_DeleteRecord(uint32_t position);
    void psd_RemoveTheFile(uint32_t position);
    // Removes `doc` from the send list, leaving the document that followed it
    // in `doc`; nothing when it is not in the list.
    void RemoveTheFile(DocHandle& doc);
    // Closes and disposes of every send document (close errors are logged).
    void psd_ClearDocList();
    // Closes a fork (0 when it was not open); emptied in every case.
    [[nodiscard]] OSErr doc_CloseFileFork(plat::FileHandle& fork);
    // The first document of the receive list, or none.
    DocHandle GetCurrentDoc() const;
    DocHandle SendHead() const { return mSendHead; }
    uint32_t SendCount() const { return mSendCount; }

    // ---- progress and logs
    void psd_IdleProgress(int32_t direction, int32_t code, const char* text, const ProgressInfo* info);
    // A count record (kind 8) of {count, total}.
    void ReportCount(int32_t direction, int32_t code, uint64_t count, uint64_t total);
    // A message for the peer's contact and `fileId` in the connection's log.
    void LogMessage(const std::string& text, uint32_t fileId, int32_t severity);
    void LogErrorById(uint32_t error, uint32_t fileId, int32_t severity);
    // The contact the connection's log lines are written for: the user the
    // transfer is for, else the connected peer.
    uint32_t LogContact() const { return mWho != 0 ? mWho : mConnection->Comm().mConnectedClient; }
    // ---- the records of acknowledged files
    //
    // A file the receiver acknowledged was sent: the page hears "FileSent",
    // and its record goes to status 200 with its information lines. The
    // connection's thread never waits for a database that another connection
    // or program holds locked: the peer's packets would wait unread meanwhile
    // (its acknowledgements, its end of the call) while the peer's timers
    // run on. A record that finds the database locked waits in this unit,
    // with those after it, and is tried again at the idle steps (every
    // kSentRecordRetryMs while the database stays locked); once the
    // connection has ended, psd_FinishRecords waits up to kSentRecordWaitMs
    // (8 s) for what is left and reports each record the database still did
    // not take (ReportUnrecordedSend).
    struct SentRecord {
        SentRecord(const fpb& edited, uint16_t stored, std::vector<std::string> lines, std::string name);
        std::unique_ptr<fpb> record;  // at status 200
        uint16_t storedStatus;        // as it was read
        std::vector<std::string> lines;
        std::string name;  // the file's, for its report
    };
    static constexpr uint32_t kSentRecordWaitMs = 8000;  // tests shorten it (mSentRecordWaitMs)
    static constexpr uint32_t kSentRecordRetryMs = 250;
    static constexpr size_t kSentRecordsPerStep = 64;
    uint32_t mSentRecordWaitMs = kSentRecordWaitMs;
    // Puts a record at status 200 together with its information lines
    // (severity 3) in one database transaction; where that fails for another
    // reason than a locked database, the status, then each line on its own.
    // 0, or the code that kept the record from being written, with `busy`
    // when the database was locked past the calling thread's bound.
    uint32_t WriteSentRecord(SentRecord& sent, bool& busy);
    // Records an acknowledged file at once, without waiting for a locked
    // database, unless records wait already; one that cannot be written for
    // a locked database waits (behind them). Any other failure is reported.
    // The page hears "FileSent" in any case.
    void RecordSent(const psd_doc& doc, SentRecord sent, uint64_t size);
    // Writes the waiting records, oldest first, until the database (waited
    // for up to `waitMs` in all) stays locked; `slice` records at most (0: all).
    void WriteWaitingSentRecords(uint32_t waitMs, size_t slice);
    // Once the receiver acknowledged the SendFinal: an error for each file
    // sent whole that it did not acknowledge (its record is left as it was),
    // saying what becomes of it (ForTemporaryContact).
    void ReportUnacknowledgedFiles();
    // A file the receiver acknowledged whose record could not be marked
    // sent here (`busy`: the database stayed locked, for more than `waitMs`
    // when that is not 0; else `error`): an error for the file that says it
    // was sent, and what becomes of its record. The database is not waited
    // for again for the line.
    void ReportUnrecordedSend(const std::string& name, uint32_t fileId, bool busy, uint32_t error, uint32_t waitMs);
    // "FileSent" for the page: the record's path and relative path, or the
    // document's without a record.
    void RaiseFileSent(const psd_doc& doc, uint32_t fileId, const fpb* record, uint64_t size);
    // True when this call's contact was made for it (a page's request): its
    // file records end with the call, and nothing sends a file again.
    bool ForTemporaryContact() const { return mConnection->Comm().mDeleteTempClient != 0; }

    // ---- aborts, SendFinal and its acknowledgement
    void psd_AbortSend(int16_t user, bool sendPacket);
    uint32_t psd_SendAbortSend(int16_t user);
    void psd_AbortSendIn(ReceivedFrame frame, uint16_t senderUser);
    void psd_AbortReceive(int16_t user, bool sendPacket, uint16_t reason, uint32_t error, const std::u16string& name,
                          uint32_t fileId);
    // Gives up the whole receive because of one file (a receive thread or a
    // handler calls it). The documents of the receive are disposed of: the
    // caller must not touch `doc` afterwards, and a thread's handler returns
    // at once (its stop flag is set).
    //
    // The receive is given up once, whoever asks first and however many ask:
    // an ask that comes while another is under way (the other receive thread
    // failing at about the same time, the connection ending it) or after the
    // receive has ended sends nothing and logs nothing; the receive threads
    // are stopped, and a caller that is not one of them waits until both
    // have ended (so the documents are gone when it returns), while one of
    // them returns at once, so that the ask under way, which waits for it,
    // can end. The same holds for psd_AbortReceive and psd_AbortAsyncRecv.
    void psd_AbortReceiveWithError(DocHandle doc, uint16_t kind, uint32_t error, bool log);
    // A name as AbortReceive carries it: Mac Roman ('?' for what it lacks)
    // below common version 53, else UTF-8.
    std::string WireName(const std::u16string& name);
    void psd_AbortReceiveIn(ReceivedFrame frame, uint16_t senderUser);
    void psd_ClearRecvControl();
    void psd_SendFinalACK(bool sendPacket);
    // Logs the error of one file ("Error sending file ..."; for the remote
    // side's, what it said of it). A file refused as not the one picked
    // (kPickedReplaced) is told "Not sending file ...", as the list tells it.
    void psd_FileErrDialog(bool remote, int16_t user, uint32_t error, uint32_t fileId);
    void psd_SendFinalPacket();
    void psd_SendFinalACKIn();
    void psd_SendFinalInAsync(ReceivedFrame frame, uint16_t senderUser);
    // A document left when the receive ends: its forks are closed and its
    // folder given back; the file is kept for a resume under the
    // download-name rule, else deleted when the engine created it.
    void psd_KillFile(DocHandle doc);
    uint16_t SetSendError()
    {
        mSendError = 1;
        return 1;
    }

    // ---- the receive side (receive_side.cpp)
    // Reads one RequestSend packet of the sender's file list; its last packet
    // brings the decision (psd_AckSend30). A sender without the right to send
    // files here is refused at its first packet; a list whose documents take
    // more than mRecvListByteLimit, or that does not get its room in the
    // process's budget of lists in progress (ReceiveListBudget: the later of
    // two lists that compete is refused, save that one past its precedence
    // gives way), is refused for memory.
    void psd_RequestSendIn(ReceivedFrame frame, uint16_t senderUser);
    // Judges every announced file, answers with AckSend entries and the
    // decision packet, and keeps the accepted documents. The list is judged
    // in O(n log n), in slices with the baton given up between them, and so
    // is everything around the judging that goes over the whole list (the
    // index of the requested downloads, the refused documents, the indexes
    // the judging used); a receive that ends meanwhile ends the judging.
    void psd_AckSend30(uint16_t user);
    void SendLastAckAndCompressorList(bool accept, uint16_t code, const ReceiveDecision& record);
    static void ListSupportedCompressionMethods(std::vector<uint16_t>& out);
    // Takes the refused documents out of the list and its indexes and frees
    // them, `pace` running between documents.
    void psd_ReceiveRemoveRejected(const ListPace& pace);
    // Refuses the list in progress as one there is no memory for
    // (decision code 4), with `text` (the list and the memory bound it
    // met) logged as an error; the receive ends.
    void psd_RefuseListForMemory(uint16_t user, const std::string& text);
    // The text of a list refused for memory: over its own limit (`why`
    // None), or refused by the budget of lists in progress.
    std::string ListMemoryText(ListRefusal why) const;
    // When the budget told the list to give way to another list: refuses it
    // while it is still arriving, else (it came whole and was answered)
    // ends the receive with that text logged, the files completed before it
    // acknowledged; true when it did either.
    bool RefuseListThatGaveWay();
    // Closes the claims of the lists let go.
    void CloseLetGoClaims();
    static void CloseClaims(const std::vector<ReceiveListBudget::Claim>& claims);
    // The per-file packets, on the connection's thread: each goes to the
    // receive threads in the order it came.
    void psd_NewFileInAsync(ReceivedFrame frame, uint16_t senderUser, uint16_t formatVersion);
    void psd_ReceiveABlockAsync(ReceivedFrame frame, uint16_t senderUser, uint16_t formatVersion);
    void psd_OpenResForkInAsync(ReceivedFrame frame, uint16_t senderUser);
    void psd_OutputConfigInAsync(ReceivedFrame frame, uint16_t senderUser);
    void psd_JobTicketInAsync(ReceivedFrame frame, uint16_t senderUser);
    void psd_MetaDataInAsync(ReceivedFrame frame, uint16_t senderUser);
    void psd_KillFileInAsync(ReceivedFrame frame, uint16_t senderUser);
    // The document of the receive list the sender means: by file id from
    // NewFile format 52 on, else the n-th (from 1); none when there is none.
    DocRef FindRecvDoc(const NewFilePayload& file, uint16_t formatVersion) const;
    // A per-file packet or a file list that comes after the sender's
    // SendFinal is out of the protocol: true when the receive was given up
    // for it.
    [[nodiscard]] bool GaveUpForPacketAfterFinal();

    // ---- received files (received_files.cpp)
    [[nodiscard]] uint32_t psd_ReceivedFileACK(uint32_t fileId, uint32_t seconds, uint32_t crc);
    // Records the files at 400 in one transaction, then acknowledges each
    // (an acknowledgement never comes before its file's record), then logs
    // each and raises its event. The files' data must already be durable.
    // With `waitForDatabase` the records wait for a database another
    // connection or program holds locked up to mRecordWaitMs (the baton given
    // up meanwhile); without it they are tried once.
    void psd_ReceivedToFilesDB(std::vector<CompletedFile>& files, bool waitForDatabase = true);
    void psd_PartiallyReceivedToFilesDB(DocHandle doc);
    // The record of a received file; the extras are used up.
    void psd_DocToFPB(DocHandle doc, fpb& record, ReceivedExtras& extras);
    // Moves the extras gathered for the file under way out of the unit.
    ReceivedExtras TakeReceivedExtras();
    // The log messages, the event and the connection's tally of one
    // received file, once it is recorded.
    void LogReceivedFile(DocHandle doc, const fpb& record);
    // Which records were stored (by index), and why the others were not.
    struct RecordsWritten {
        std::vector<bool> written;
        bool busy = false;   // the database stayed locked past the bound
        uint32_t error = 0;  // else the database's error code
    };
    // Stores the records, the group in one transaction while that goes, else
    // each alone. A database locked by another connection or process is
    // waited for until the caller's bound (its SABusyDeadline), in short
    // tries with the baton given up between them; past it none is stored.
    RecordsWritten WriteReceivedRecords(std::vector<fpb>& records);
    // A complete file whose record could not be stored (why: `outcome`): a
    // receive error, a line in the system log (its event log and its file)
    // and the connection's log with the page's error event. The database is
    // not waited for again for these lines.
    void ReportUnrecordedFile(DocHandle doc, const RecordsWritten& outcome);
    // A complete file whose record could not be stored goes back under its
    // arrival name, marked as the engine's own partial file of its source
    // (nothing there is replaced): the sender, not having heard of it, sends
    // it again, and the next call takes it up or deletes it and records the
    // file. Under its own name it would refuse that call as a duplicate. A
    // file that cannot be moved stays where it is.
    void KeepUnrecordedFile(psd_doc& doc);
    // The folder a received file's record names (with a final separator).
    std::u16string RecordFolder(const psd_doc& doc) const;
    // Deletes the records of the contact's partial file (status 390) of the
    // document: same folder, its name + ".download" (the file was completed,
    // or refused and deleted).
    void ForgetPartialRecords(const psd_doc& doc);
    // How long the records of a group of received files wait for a busy
    // database before the files are given up unacknowledged (tests shorten
    // it).
    static constexpr uint32_t kRecordWaitMs = 8000;
    uint32_t mRecordWaitMs = kRecordWaitMs;

    // ---- threads and pools
    [[nodiscard]] uint32_t psd_CreateThreads();
    [[nodiscard]] bool CreateBufferPools();
    void DisposeBufferPools();
    pool_buffer* NextInputPoolBuffer() { return mPools.NextInput(); }
    pool_buffer* NextOutputPoolBuffer() { return mPools.NextOutput(); }
    void ShareSendBuffersWithReceiver();
    void ShareReceiveBuffersWithSender();
    // The orderly end: each thread ends once its queue is empty, the threads
    // that pass requests on before those they pass them to (it waits).
    void StopThreadsWhenIdle();
    void WaitForThreadsToExit();
    void DestroyThreads();
    bool ThreadsExist() const;
    BufferPools& Pools() { return mPools; }

    // ---- packets
    // A request carrying `packet` queued for the network thread (through the
    // compression-out thread, so that it keeps its place among the data).
    void QueuePacketToSend(Packet packet);
    FrameOptions Options(uint32_t userMask) const { return mConnection->PacketOptions(userMask); }
    int16_t CommonVersion() const { return mConnection->CommonVersion(); }

    // ---- file forks of this connection
    ForkAccess Forks() const;
    // The download-name rule: received files carry ".download" while they
    // arrive (engine option on and common version 56 or more).
    bool DownloadNamesApply() const;
    // Who the files received on this connection come from, as the mark of
    // a partial file records it (PartialSender): on a call made for a page,
    // the server it reaches ("server <method> <host>#<port>", TLS parameters
    // left out), whose file ids last; else the contact that called or was
    // called ("contact <name>"), whose ids are taken to last only on a call
    // this side placed.
    PartialSender SenderOfPartials();

    TransferConnection& Connection() { return *mConnection; }

    // ---- fields (the order of the transfer unit's record)
    ProgressInfo mFileProgress;
    net_io_thread* mNetIOThread = nullptr;
    file_in_thread* mFileInThread = nullptr;
    file_out_thread* mFileOutThread = nullptr;
    compression_in_thread* mCompressionInThread = nullptr;
    compression_out_thread* mCompressionOutThread = nullptr;
    uint32_t mWho = 0;
    uint8_t mRsrcSidecar = 0;
    uint32_t mNameMode = 0;
    uint8_t mTrustRecordSize = 0;
    uint8_t mSendAborted = 0;
    uint8_t mRecvAborted = 0;
    DocHandle mSendHead = nullptr;
    DocHandle mSendTail = nullptr;
    std::map<uint32_t, DocHandle> mSendMap;
    uint32_t mSendCount = 0;
    uint64_t mSendBytes = 0;
    uint32_t mSendState = 0;
    uint32_t mSendUsers = 0;
    uint32_t mAckedUsers = 0;
    uint8_t mAnyDuplicate = 0;
    uint8_t mAnyRejected = 0;
    uint8_t mAnyResume = 0;
    uint32_t mSendFileNumber = 0;
    int16_t mCompression = -2;
    std::vector<uint16_t> mReceiverCompressors;
    uint32_t mRecvState = 0;
    int16_t mSendSeq = 0;
    int16_t mRecvSeq = 0;
    uint32_t mRecvExpected = 0;
    uint64_t mRecvBytes = 0;
    uint32_t mRecvFileCount = 0;
    uint64_t mRecvByteCount = 0;
    uint64_t mRecvPacketCount = 0;
    double mRecvRatioSum = 0;
    // The documents of the receive (their owner, with their indexes).
    ReceiveList mRecvList;
    // The memory the list in progress takes (ListEntryFootprint of each
    // document) and the most it may take: more is refused for memory.
    size_t mRecvListBytes = 0;
    size_t mRecvListByteLimit = kReceiveListByteLimit;
    // The files the list in progress announces (mRecvExpected leaves out
    // those not asked for once it is judged).
    uint32_t mRecvListed = 0;
    // The list's claim on the process's budget of lists in progress (0 none)
    // and the user whose list it is; the claims of the lists let go
    // (DisposeRecvDocs), closed once their documents are freed (FreeLetGoDocs).
    ReceiveListBudget::Claim mRecvListClaim = 0;
    uint16_t mRecvListUser = 0;
    std::vector<ReceiveListBudget::Claim> mLetGoClaims;
    uint32_t mLastListProgress = 0;
    // Where LogMessage gathers information lines while a group of received
    // files is recorded (none otherwise).
    std::vector<lpb>* mLogBatch = nullptr;
    std::vector<uint8_t> mJobTicketText;
    std::vector<uint8_t> mOutputConfig;
    std::vector<uint8_t> mMetaData;
    // The receive folder is there: held, nothing of it missing.
    int16_t mRecvFolderExists = 0;
    // The receive judged is of requested downloads, which never replace
    // anything at a file's path (set with each decision).
    uint8_t mRecvDownloads = 0;
    std::u16string psdRecvPath;
    // The receive folder's path as the page (or, for a server's receive,
    // the settings) gave it, before the separator psdRecvPath ends in is
    // added: what the refusal of a folder that could not be held measures
    // and shows.
    std::u16string mRecvPathGiven;
    // The receive folder, held once as the receive starts (psd_get_receive_folder):
    // the list is judged and every file's folder opened and made beneath it,
    // never by its path again; psdRecvPath is the text shown and measured.
    // mRecvStartError is why it could not be held (0 when it is; a path
    // longer than the system takes, as it was given, is not held:
    // kFolderTooLongError); the whole list is then refused with it, told
    // already at the set-up when mRecvStartTold (another user's link on its
    // way).
    plat::HeldStart mRecvStart;
    uint32_t mRecvStartError = 0;
    uint8_t mRecvStartTold = 0;
    uint32_t mReceiveVolumeDiskSectorSize = 0;
    DocRef mCurrentRecvDoc;  // the file open in the file-in thread
    uint8_t mSendFinalSeen = 0;
    uint8_t mRecvDone = 0;
    uint8_t mSendDone = 0;
    uint8_t mTransferActive = 0;
    uint8_t mMayReceive = 0;
    uint8_t mMaySend = 0;
    uint8_t mMayReplace = 0;
    uint8_t mLegacyNames = 0;
    int16_t mCurrentSender = 0;
    int16_t mSendError = 0;
    int16_t mRecvError = 0;
    std::deque<SentRecord> mSentRecordsWaiting;
    // When the waiting records are tried again (after the database was found
    // locked).
    std::chrono::steady_clock::time_point mSentRecordsRetry;
    uint8_t mAckSent = 0;
    uint8_t mRecvAccepted = 0;  // the file list was accepted: its files may arrive
    // The peer contact's name in UTF-8 (the certificate's name stays in the
    // connection's mPeerName).
    std::string mPeerContactName;
    TransferStatistics mStats;

private:
    // Stops the named threads and waits (1 ms yields) until each has exited;
    // the calling thread counts as exited.
    void StopAndWait(std::initializer_list<io_thread*> threads);
    // Marks the receive as being given up for the scope's lifetime
    // (transfer_aborts.cpp).
    class RecvEnding;
    // Stops the receive threads and waits for them; completes the files they
    // received whole.
    void StopReceiveThreads();
    // An ask to give up a receive that is being given up or has ended: the
    // receive threads are stopped; a caller other than them waits for both.
    void JoinRecvEnding();
    // Set while the receive is being given up (the first ask, until it
    // returns).
    bool mRecvEnding = false;
    // Lets the receive's documents go (ReceiveList::Clear). They are freed
    // by FreeLetGoDocs (at the next idle step or the shutdown), off the
    // baton, which then gives their part of the budget of lists in progress
    // back (or with the unit).
    void DisposeRecvDocs();
    void FreeLetGoDocs();
    // The bit of a user number (none for 0 or above 32).
    static uint32_t UserBit(int16_t user);

    std::unique_ptr<TransferConnection> mConnection;
    BufferPools mPools;
    // The five threads, owned (also reached through the raw pointers above).
    std::vector<std::unique_ptr<io_thread>> mThreads;
};
