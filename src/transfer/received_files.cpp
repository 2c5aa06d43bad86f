#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "filesystem/fs_paths.h"
#include "platform/sqlkit/sqlkit.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "database/db_core.h"
#include "records/db_jobs.h"
#include "records/db_log.h"
#include "records/file_records.h"
#include "records/transfer_metadata.h"
#include "records/var_data.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "session/open_comm.h"
#include "session/session_engine_hooks.h"
#include "transfer/fork_access.h"
#include "transfer/receive_verdicts.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"

// ---- divisions: the acknowledgement; the file record of a received file;
// partial files.

namespace {


// The statistics part of the received-file texts: rate, size and time.
struct FileStats {
    std::string size;
    std::string duration;
    float rate = 0;
};
FileStats StatsOf(uint64_t bytes, uint32_t seconds)
{
    FileStats stats;
    FormatTransferStats(bytes, seconds, stats.size, stats.duration, stats.rate);
    return stats;
}

// A text gathered from pieces, up to its first NUL.
std::string TextOfPieces(const std::vector<uint8_t>& pieces)
{
    const auto end = std::find(pieces.begin(), pieces.end(), uint8_t{0});
    return std::string(pieces.begin(), end);
}

// Keeps `xml` as the 'meta' data of a new variable-data id; 0 when it could
// not be stored.
uint32_t StoreMetadata(const std::string& xml)
{
    dpb block;
    (void)DB_Var_EmptyDPB(&block);
    if (DB_Var_Add(&block, 0) != 0) return 0;
    if (DB_Var_SetData(block.id, dbTypeMetaData, xml.data(), static_cast<uint32_t>(xml.size()), 0) != 0) {
        (void)DB_Var_Delete(block.id);
        return 0;
    }
    return block.id;
}

}  // namespace

// ---- the acknowledgement ---------------------------------------------------------------

uint32_t FT::psd_ReceivedFileACK(uint32_t fileId, uint32_t seconds, uint32_t crc)
{
    return mConnection->SendPacket(BuildReceivedFileAck({fileId, seconds, crc}, Options(mSendUsers)), false);
}

// ---- the file record of a received file ------------------------------------------------

ReceivedExtras FT::TakeReceivedExtras()
{
    ReceivedExtras extras{std::move(mJobTicketText), std::move(mOutputConfig), std::move(mMetaData)};
    mJobTicketText.clear();
    mOutputConfig.clear();
    mMetaData.clear();
    return extras;
}

std::u16string FT::RecordFolder(const psd_doc& doc) const
{
    const OpenComm& comm = mConnection->Comm();
    const bool destination = !comm.mRequestWide.empty();
    std::u16string folder = destination ? comm.mRequestWide : std::u16string();
    if (destination) fs_AddTrailingSeparator(folder);
    folder += doc.relPath;
    fs_AddTrailingSeparator(folder);
    return folder;
}

void FT::psd_DocToFPB(DocHandle doc, fpb& record, ReceivedExtras& extras)
{
    (void)DB_Files_EmptyFPB(&record);
    const OpenComm& comm = mConnection->Comm();
    record.client_id = mWho;
    std::memcpy(record.transfer_id, &comm.mTransferID, sizeof record.transfer_id);
    record.in_mail_folder = comm.mRequestWide.empty() ? 3 : 0;
    DB_Files_SetNameW(&record, doc->localName.c_str());
    DB_Files_SetPathW(&record, RecordFolder(*doc).c_str());
    DB_Files_SetRelativePathW(&record, doc->relPath.c_str());
    const uint32_t now = GetLocalSeconds();
    record.date_submitted = now;
    record.date_transmitted = now;
    record.file_size = doc->dataLength + doc->rsrcLength;
    record.file_size32 = record.file_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(record.file_size);
    record.file_creator = doc->finderInfo.creator;
    record.file_type = doc->finderInfo.type;
    record.date_created = doc->createDate;
    record.date_modified = doc->modDate;
    record.transmit_time += doc->duration;
    record.job_id = doc->jobId;
    record.transmit_error = 0;
    record.crc = doc->crc;
    if (doc->jobTicketId != 0) record.jobticket_id = doc->jobTicketId;
    std::memcpy(record.originating_contact, doc->originatingContact.data(),
                std::min(doc->originatingContact.size(), sizeof record.originating_contact - 1));
    if (!extras.outputConfig.empty()) {
        std::memcpy(record.output_config, extras.outputConfig.data(),
                    std::min(extras.outputConfig.size(), sizeof record.output_config));
        extras.outputConfig.clear();
    }
    if (!extras.jobTicket.empty()) {
        jpb job;
        (void)DB_Job_EmptyJPB(&job);
        const std::string ticket = TextOfPieces(extras.jobTicket);
        const size_t length = std::min<size_t>(ticket.size(), 10239);
        std::memcpy(job.ticket_data, ticket.data(), length);
        job.ticket_data[length] = '\0';
        job.ticket_length = static_cast<uint32_t>(length + 1);
        if (DB_Job_Add(&job, 0) == 0)
            record.jobticket_id = job.id;
        else
            debugLog(kTransferDebugModule, 2, "psd_ReceivedToFilesDB: Error from DB_Job_Add\n");
        extras.jobTicket.clear();
    }
    // The metadata that came with the file, else the one of the connection's
    // transfer, stays with the record.
    std::string xml = TextOfPieces(extras.metaData);
    extras.metaData.clear();
    if (xml.empty() && comm.mMetadata) xml = comm.mMetadata->XmlMetadata();
    if (!xml.empty()) {
        record.meta_data_id = StoreMetadata(xml);
        if (record.meta_data_id == 0)
            debugLog(kTransferDebugModule, 2, "psd_ReceivedToFilesDB: Error storing the file's metadata\n");
    }
}

FT::RecordsWritten FT::WriteReceivedRecords(std::vector<fpb>& records)
{
    RecordsWritten outcome;
    outcome.written.assign(records.size(), false);
    // One transaction for the group (a record with an id is stored: only its
    // notification can have failed).
    (void)DB_TakeBusyFailure();
    const int rc = DB_Files_AddMultiple(records, nullptr, kDB_NOTIFY, FILES_ADDED);
    if (rc == 0 || std::all_of(records.begin(), records.end(), [](const fpb& r) { return r.file_id != 0; })) {
        outcome.written.assign(records.size(), true);
        return outcome;
    }
    // A database still locked at the bound takes none.
    if (DB_TakeBusyFailure()) {
        outcome.busy = true;
        return outcome;
    }
    outcome.error = static_cast<uint32_t>(rc);
    // Each record on its own, so that one bad record costs no other file its
    // own.
    for (size_t i = 0; i < records.size(); ++i) {
        const int one = DB_Files_Add(&records[i], true, kDB_NOTIFY);
        if (one == 0) {
            outcome.written[i] = true;
            continue;
        }
        debugLog(kTransferDebugModule, 2, "psd_ReceivedToFilesDB: Error from DB_Files_Add\n");
        if (DB_TakeBusyFailure()) {
            outcome.busy = true;
            break;
        }
        outcome.error = static_cast<uint32_t>(one);
    }
    return outcome;
}

void FT::ReportUnrecordedFile(DocHandle doc, const RecordsWritten& outcome)
{
    mRecvError = 1;
    const std::string why = DatabaseFailureText(outcome.busy, outcome.error, mRecordWaitMs);
    const std::string text = "Received \"" + UTF8Of(doc->name) + "\" but could not record it in the database (" + why +
                             "); it was not acknowledged, so the sender keeps it and sends it again.";
    // The database is not waited for again: the line goes at once where the
    // user looks (the system log and syslog, the connection's log when the
    // database takes it, and the page's error event).
    const SABusyDeadline noWait(std::chrono::steady_clock::now());
    LogMessage(text, static_cast<uint32_t>(doc->fileId), 1);
}

void FT::ForgetPartialRecords(const psd_doc& doc)
{
    if (const int rc = DB_Files_DeletePartialRecords(mWho, RecordFolder(doc), doc.name + kDownloadSuffix); rc != 0)
        debugLog_Printf(kTransferDebugModule, 2, "ForgetPartialRecords: partial records not deleted, err = %d\n", rc);
}

void FT::psd_ReceivedToFilesDB(std::vector<CompletedFile>& files, bool waitForDatabase)
{
    if (files.empty()) return;
    DB_FPBList records(files.size());
    RecordsWritten outcome;
    {
        // The group's records, with their job tickets and metadata, wait for
        // a database that another connection or program holds locked up to
        // the bound; the other threads go on meanwhile.
        const SABusyDeadline bound(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(waitForDatabase ? mRecordWaitMs : 0));
        for (size_t i = 0; i < files.size(); ++i) {
            psd_DocToFPB(files[i].doc.get(), records[i], files[i].extras);
            records[i].file_status = 400;
        }
        outcome = WriteReceivedRecords(records);
    }
    const std::vector<bool>& written = outcome.written;
    // A file is acknowledged only once its record is stored: one that could
    // not be recorded stays with the sender, who sends it again later.
    for (size_t i = 0; i < files.size(); ++i) {
        const psd_doc& doc = *files[i].doc;
        if (written[i]) {
            (void)psd_ReceivedFileACK(static_cast<uint32_t>(doc.fileId), doc.duration, doc.crc);
            ForgetPartialRecords(doc);
        } else {
            KeepUnrecordedFile(*files[i].doc);
            ReportUnrecordedFile(files[i].doc.get(), outcome);
        }
    }
    // The files' log lines in one transaction too.
    std::vector<lpb> lines;
    mLogBatch = &lines;
    for (size_t i = 0; i < files.size(); ++i)
        if (written[i]) LogReceivedFile(files[i].doc.get(), records[i]);
    mLogBatch = nullptr;
    if (!lines.empty() && DB_Log_AddMultiple(lines, kDB_NOTIFY) != 0)
        debugLog(kTransferDebugModule, 2, "psd_ReceivedToFilesDB: Error from DB_Log_AddMultiple\n");
}

void FT::LogReceivedFile(DocHandle doc, const fpb& record)
{
    const std::string name = UTF8Of(doc->name);
    char text[1024] = {};
    if (doc->replacing && FormatModuleString(text, kMODULE_PSD, 71, name.c_str()) >= 0)
        LogMessage(text, record.file_id, 3);
    const std::string path = UTF8Of(doc->origRelPath), received = UTF8Of(doc->origName);
    int written = -1;
    if (doc->pathModified && doc->nameModified)
        written = FormatModuleString(text, kMODULE_PSD, 69, name.c_str(), path.c_str(), received.c_str());
    else if (doc->pathModified)
        written = FormatModuleString(text, kMODULE_PSD, 65, name.c_str(), path.c_str());
    else if (doc->nameModified)
        written = FormatModuleString(text, kMODULE_PSD, 67, name.c_str(), received.c_str());
    if (written >= 0) LogMessage(text, record.file_id, 3);

    const FileStats stats = StatsOf(record.file_size, record.transmit_time);
    std::u16string shown;
    fs_ShortenPath(shown, doc->relPath.empty() ? doc->name : doc->relPath + fs_NativeSeparatorString() + doc->name, 65);
    const std::string display = UTF8Of(shown);
    const double rate = stats.rate;
    const std::vector<std::string>* users =
        mConnection->Comm().mMetadata ? &mConnection->Comm().mMetadata->ForwardUsers() : nullptr;
    if (!doc->forwardTo.empty())
        written = FormatModuleString(text, kMODULE_PSD, 51, display.c_str(), rate, stats.size.c_str(),
                                     stats.duration.c_str(), doc->originatingContact.c_str());
    else if (!users || users->empty())
        written = FormatModuleString(text, kMODULE_PSD, 19, display.c_str(), rate, stats.size.c_str(),
                                     stats.duration.c_str());
    else if (users->size() == 1)
        written = FormatModuleString(text, kMODULE_PSD, 52, display.c_str(), rate, stats.size.c_str(),
                                     stats.duration.c_str(), (*users)[0].c_str());
    else
        written = FormatModuleString(text, kMODULE_PSD, 113, display.c_str(), rate, stats.size.c_str(),
                                     stats.duration.c_str(), static_cast<int>(users->size()));
    if (written >= 0) {
        std::string message = text;
        if (record.crc != 0 && message.size() + 16 < 1023) {
            char crc[24];
            std::snprintf(crc, sizeof crc, " CRC=%d", static_cast<int32_t>(record.crc));
            message += crc;
        }
        LogMessage(message, record.file_id, 3);
    }
    std::string fullPath;
    (void)plat::Utf16ToUtf8(doc->localPath, fullPath);
    GetSessionEngineHooks().RaiseFileEvent(mConnection->Comm().GetBrowserClient(), mWho,
                                           static_cast<uint32_t>(doc->fileId), "FileReceived",
                                           fullPath.c_str(), UTF8Of(doc->relPath).c_str(),
                                           static_cast<double>(record.file_size));
    mConnection->Comm().RecordReceivedFile(record);
}

// ---- partial files ---------------------------------------------------------------------

void FT::psd_PartiallyReceivedToFilesDB(DocHandle doc)
{
    const uint64_t total = doc->dataLength + doc->rsrcLength;
    const uint64_t here = total > doc->resumeOffset ? total - doc->resumeOffset : 0;
    doc->dataLength = doc->announcedData;
    doc->rsrcLength = doc->announcedRsrc;
    fpb record;
    ReceivedExtras extras = TakeReceivedExtras();
    psd_DocToFPB(doc, record, extras);
    record.file_status = 390;
    (void)DB_Files_Add(&record, false, kDB_NOTIFY);
    char received[64] = {}, announced[64] = {}, text[1024] = {};
    FormatByteSize64(total, received, 4);
    FormatByteSize64(doc->announcedData + doc->announcedRsrc, announced, 4);
    const FileStats stats = StatsOf(here, doc->duration);
    if (FormatModuleString(text, kMODULE_PSD, 115, UTF8Of(doc->name).c_str(), received, announced,
                           static_cast<double>(stats.rate), stats.size.c_str(), stats.duration.c_str()) >= 0)
        LogMessage(text, record.file_id, 3);
}

void FT::psd_KillFile(DocHandle doc)
{
    if (!doc) return;
    // The file leaves the receive here: its folder and its arrival name are
    // given back on every way out, after the last call through them.
    struct GiveFolderBack {
        psd_doc& doc;
        ~GiveFolderBack()
        {
            doc.folder = plat::HeldFolder();
            doc.arrival.Release();
        }
    } giveBack{*doc};
    if (!doc->dataFork.IsOpen() && !doc->rsrcFork.IsOpen()) return;
    const ForkAccess forks = Forks();
    if (!DownloadNamesApply()) {
        if (mFileInThread && mFileInThread->pending_doc() == doc) mFileInThread->drop_pending();
        (void)forks.CloseRFAsync(*doc, nullptr);
        if (doc->created) {
            if (const OSErr err = forks.DeleteOwnArrival(*doc, nullptr); err != noErr)
                LogMessage(psd_FormatFileMessage(kMsgDeleteError, SET_MODULE_ERROR(kMODULE_PSD, err), 0,
                                                 UTF8Of(doc->name)),
                           static_cast<uint32_t>(doc->fileId), 1);
        }
        (void)forks.CloseDFAsync(*doc, nullptr);
        return;
    }
    // Kept for a resume: what arrived is written out and on disk, and the
    // file holds exactly that, before its record says so. Only while its
    // arrival name still leads to it: a file put there meanwhile is left
    // as it is, and nothing of this one is kept.
    const bool resource = doc->rsrcFork.IsOpen();
    if (mFileInThread && mFileInThread->pending_doc() == doc) (void)mFileInThread->flush_pending_write(*doc, resource);
    const bool ours = forks.ArrivalIsOurs(*doc, nullptr);
    if (doc->dataFork.IsOpen()) {
        if (ours) (void)doc->dataFork.SetSize(doc->dataLength);
        (void)doc->dataFork.Flush();
    }
    if (resource) (void)doc->rsrcFork.Flush();
    (void)forks.CloseRFAsync(*doc, nullptr);
    // The data fork stays open until the file is marked or gone: while it
    // is, its arrival name is known to lead to it by its device and inode
    // alone, also where the file system keeps nothing that tells a closed
    // file apart from one made later in its place.
    if (ours) {
        if (resource) (void)forks.TruncateRFAsync(*doc);
        (void)forks.SetFileInfoAsync(*doc);
        // Marked as the engine's own (a small file was not marked at its
        // open), so that a later call takes it up. Where no mark can be
        // written (a folder whose stream store another user made first, say)
        // no later call could take it up, and it would only stand in the way
        // of the next download of its name: it goes, by what it is, and the
        // next download brings the whole file. The log says so only when it
        // went, and else where it stays. The mark is written only while the
        // name still leads to the file: a mark written for a name that
        // leads nowhere would make an empty file there.
        const std::u16string arrival = HeldPath(*doc, doc->localPath);
        const bool named = forks.ArrivalIsOurs(*doc, nullptr);
        if (!named || !WritePartialSource(arrival, PartialSourceOf(*doc, SenderOfPartials()), doc->arrivalFile)) {
            const ArrivalWhy why = named ? UnmarkedWhy(arrival) : ArrivalWhy::None;
            bool deleted = false;
            const OSErr err = named ? forks.DeleteOwnArrival(*doc, nullptr, &deleted) : noErr;
            (void)forks.CloseDFAsync(*doc, nullptr);
            const UnkeptPartial what = deleted        ? UnkeptPartial::Deleted
                                       : err != noErr ? UnkeptPartial::NotDeleted
                                                      : UnkeptPartial::NameLost;
            LogMessage(UnkeptPartialText(why, what, doc->name, doc->localName), static_cast<uint32_t>(doc->fileId), 2);
            return;
        }
    }
    (void)forks.CloseDFAsync(*doc, nullptr);
    doc->duration = std::max<uint32_t>(1, GetLocalSeconds() - doc->startTime);
    if (ours) psd_PartiallyReceivedToFilesDB(doc);
}

void FT::KeepUnrecordedFile(psd_doc& doc)
{
    const std::u16string arrival = ArrivalName(doc.name, DownloadNamesApply());
    std::u16string parent, kept;
    std::string from, to;
    // Through the folder still held (the file's name in it, never its path
    // walked again): a link put in the folder's place meanwhile leads nowhere.
    if (!doc.folder.IsOpen() || fs_ParentPath(doc.localPath, parent) != 0 ||
        (kept = PathInFolder(parent, arrival)).empty())
        return;
    const std::u16string heldFile = HeldPath(doc, doc.localPath), heldKept = HeldPath(doc, kept);
    if (!plat::Utf16ToUtf8(heldFile, from) || !plat::Utf16ToUtf8(heldKept, to)) return;
    // The mark first: it goes along with the file, which is never left
    // unmarked under its arrival name. Nothing there is replaced.
    if (!WritePartialSource(heldFile, PartialSourceOf(doc, SenderOfPartials()), doc.arrivalFile)) return;
    if (const plat::WinError e = plat::MoveNoReplace(from, to); e != 0) {
        debugLog_Printf(kTransferDebugModule, 2, "KeepUnrecordedFile: not moved to its arrival name, err = %u\n", e);
        ForgetPartialSource(heldFile);
        return;
    }
    doc.localPath = kept;
    doc.localName = arrival;
}
