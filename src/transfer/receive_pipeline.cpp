#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <optional>

#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "platform/sqlkit/sqlkit.h"
#include "platform/win32/utf.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "transfer/receive_verdicts.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"

// ---- divisions: arrivals and decompression (compression_in_thread); opening,
// writing and closing received files (file_in_thread).

namespace {

constexpr uint32_t kUnexpectedData = 0x90002;   // data that does not fit the file or its unit
constexpr uint32_t kNoBuffer = 0x3FF94;          // no buffer, or one too small
constexpr uint32_t kBadResume = 0x3FFCE;         // a resume this side did not offer (paramErr)
constexpr uint16_t kReasonNotDeleted = 13;
constexpr uint16_t kReasonExists = 14;
constexpr uint16_t kReasonReceive = 15;
constexpr uint16_t kReasonCreate = 16;
constexpr uint16_t kReasonOpen = 17;
constexpr uint16_t kReasonWrite = 18;
// A whole file kept under its arrival name because the folder's file system
// offers no way to give it its name without perhaps replacing another file
// (module-9 text: the file's name, its arrival name).
constexpr int16_t kKeptUnnamedText = 170;
// A whole download kept under its arrival name because a file took its name
// (or a spelling its folder takes as the same) while it arrived (module-9
// text: the file's name, its arrival name).
constexpr int16_t kKeptNameTakenText = 173;
// "Not receiving file "%s" because the remote machine gave it up while
// sending it." (module 9)
constexpr int16_t kGivenUpBySenderText = 180;

uint32_t FileError(int32_t err)
{
    return SET_MODULE_ERROR(kMODULE_FILESYS, static_cast<int>(err));
}


bool NativeOf(const std::u16string& path, std::string& native)
{
    return !path.empty() && plat::Utf16ToUtf8(path, native);
}

// The progress record of the receive: bytes so far of all expected, the file
// under way of all expected.
ProgressInfo ReceiveProgress(const FT& unit, uint32_t flags)
{
    ProgressInfo info = unit.mFileProgress;
    info.flags = flags;
    info.bytesSoFar = unit.mRecvByteCount;
    info.totalBytes = unit.mRecvBytes;
    info.fileNumber = unit.mRecvFileCount + 1;
    info.fileCount = unit.mRecvExpected;
    return info;
}

}  // namespace

// ---- arrivals (compression_in_thread) -------------------------------------------------

void compression_in_thread::receive_a_block(ReceivedFrame frame)
{
    // Held for the whole block: the receive may let it go while this waits.
    const DocRef doc = mArrivingDoc;
    if (stop_flag() || given_up(doc.get())) return;
    debugLog(kTransferDebugModule, 2, "receive_a_block\n");
    NewBlockPayload block;
    if (!ReadNewBlock(frame, mUnit.CommonVersion(), block)) {
        mUnit.Connection().LostPacket();
        return;
    }
    if (block.hasTrailer) doc->remoteCrc = block.crc;
    const auto length = static_cast<uint32_t>(block.data.size());
    ReceiveStatistics& stats = mUnit.Stats().receive;
    if (!stats.started) mUnit.ResetReceiveStatistics();
    stats.receivedBytes += length;
    ++mUnit.mRecvPacketCount;
    mUnit.mRecvByteCount += (static_cast<uint64_t>(length) * block.ratio + 0x8000) >> 16;
    mUnit.mRecvRatioSum += block.ratio / 65536.0;
    ProgressInfo info = ReceiveProgress(mUnit, 0x18);
    if (DocHandle first = mUnit.GetCurrentDoc()) info.value3 = first->startTime;
    mUnit.psd_IdleProgress(prog_Receiving, 2, nullptr, &info);

    const bool compressed = block.compression == kBlockCompressedPart || block.compression == kBlockCompressedLast;
    if (!compressed && block.compression != kBlockPlain) {
        debugLog(kTransferDebugModule, 2, "Data compressed with unsupported compression method!");
        mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, kUnexpectedData, true);
        return;
    }
    if (!compressed && mCompressedPending && mFill > 0) {
        mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, kUnexpectedData, true);
        return;
    }
    // Plain data after plain data fills the buffer; a compressed unit starts
    // in a buffer of its own.
    const bool switching = compressed && !mCompressedPending && mFill > 0;
    if (mArrival && (switching || (!compressed && mFill + length > mArrival->size))) {
        if (!hand_over_arrival()) return;
        CooperativeThread::YieldToAnyThread(0);
        if (stop_flag() || given_up(doc.get())) return;
    }
    if (!mArrival) {
        stats.arrivalBufferWait.Start();
        mArrival = take_buffer(mArrivalBuffers);
        stats.arrivalBufferWait.Stop();
        mFill = 0;
        if (stop_flag() || given_up(doc.get())) {
            if (mArrival) mArrival->release();
            mArrival = nullptr;
            return;
        }
        if (!mArrival) {
            mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, kNoBuffer, true);
            return;
        }
    }
    if (mFill + length > mArrival->size) {
        // A unit larger than a whole buffer.
        mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, kNoBuffer, true);
        return;
    }
    if (length > 0) std::memcpy(mArrival->bytes + mFill, block.data.data(), length);
    mFill += length;
    mCompressedPending = compressed;
    if (block.compression == kBlockCompressedLast) {
        IoRequestPtr request = new_io_request(DECOMPRESS, doc, {}, mArrival, mFill, kIoCompressed);
        if (!request) {
            mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, SET_MODULE_ERROR(kMODULE_PSD, memFullErr), true);
            return;
        }
        request->method = static_cast<int16_t>(kCompressorZlib);
        mArrival = nullptr;
        mFill = 0;
        mCompressedPending = false;
        queue_request(std::move(request));
        CooperativeThread::YieldToAnyThread(0);
    }
}

bool compression_in_thread::hand_over_arrival()
{
    if (!mArrival) return true;
    if (mFill == 0) return true;
    IoRequestPtr write = new_io_request(WRITE, mArrivingDoc, {}, mArrival, mFill, 0);
    if (!write) {
        mUnit.psd_AbortReceiveWithError(mArrivingDoc.get(), kReasonReceive, SET_MODULE_ERROR(kMODULE_PSD, memFullErr),
                                        true);
        return false;
    }
    mArrival = nullptr;
    mFill = 0;
    // Nothing of this thread's comes before the data (its queue is empty and
    // it is inside no request): the file-in thread takes it directly, in the
    // same order, without a turn of this thread in between.
    if (queue_count() == 0 && !current_request() && mIncoming.Empty() && mUnit.mFileInThread)
        mUnit.mFileInThread->queue_request(std::move(write));
    else
        queue_request(std::move(write));
    return true;
}

void compression_in_thread::drop_arrival()
{
    if (mArrival) mArrival->release();
    mArrival = nullptr;
    mFill = 0;
    mCompressedPending = false;
}

void compression_in_thread::handle_io_request(IoRequestPtr request)
{
    assert(holds_its_doc(*request));
    io_thread::handle_io_request(std::move(request));
    pass_units_in_order(mIncoming, mUnit.Stats().receive.decompressTimer, [this] { return pass_front(); });
}

size_t compression_in_thread::units_in_flight() const
{
    // One buffer of each list stays for the unit arriving next.
    return units_in_flight_with(std::min(mDecompressionBuffers.size(), mArrivalBuffers.size()), kUnitsInFlight);
}

void compression_in_thread::to_file_in(IoRequestPtr request)
{
    pass_in_turn(mIncoming, mUnit.mFileInThread, std::move(request));
}

void compression_in_thread::do_decompress(IoRequestPtr request)
{
    debugLog(kTransferDebugModule, 2, "do_decompress\n");
    const DocRef doc = request->hold;
    if (stop_flag() || given_up(doc.get())) return;
    // Room for one more unit in flight.
    while (mIncoming.Inflating() >= units_in_flight())
        if (!pass_front() || given_up(doc.get())) return;
    ReceiveStatistics& stats = mUnit.Stats().receive;
    const uint32_t n = request->length;
    // A receive given up here first passes on what came before the unit.
    auto giveUp = [&](uint32_t error) {
        while (!mIncoming.Empty())
            if (!pass_front()) return;
        if (given_up(doc.get())) return;
        mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, error, true);
    };
    if (request->method != static_cast<int16_t>(kCompressorZlib)) {
        debugLog(kTransferDebugModule, 2, "Data compressed with unsupported compression method!");
        stats.compressedBytes += n;
        giveUp(kUnexpectedData);
        return;
    }
    const uint64_t largest = n < 81920 ? n + 8192ull : n + n / 10ull;
    stats.decompressionBufferWait.Start();
    pool_buffer* out = take_buffer(mDecompressionBuffers);
    stats.decompressionBufferWait.Stop();
    if (stop_flag() || given_up(doc.get())) {
        if (out) out->release();
        return;
    }
    if (!out || out->size < largest) {
        if (out) out->release();
        giveUp(kNoBuffer);
        return;
    }
    stats.compressedBytes += n;
    // The unit must fit its buffer: more output is refused, never written
    // past the buffer's end. Both buffers stay this thread's until the unit
    // is passed on or given up.
    Incoming unit{std::move(request), std::unique_ptr<pool_buffer, ReleaseBuffer>(out)};
    const uint8_t* in = unit.request->buffer->bytes;
    mIncoming.Add(std::move(unit), in, n, out->bytes, out->size);
}

bool compression_in_thread::pass_front()
{
    ReceiveStatistics& stats = mUnit.Stats().receive;
    // The inflating goes on off the baton; so does the wait for it.
    if (!wait_for_front(mIncoming, stats.decompressTimer)) return false;
    auto [unit, inflated, z, produced, crc] = mIncoming.TakeFront();
    if (!inflated) {
        if (mUnit.mFileInThread) mUnit.mFileInThread->queue_request(std::move(unit.request));
        return true;
    }
    const DocRef doc = unit.request->hold;
    if (given_up(doc.get())) return true;
    if (z != Z_OK) {
        unit.out.reset();
        mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, SET_MODULE_ERROR(kMODULE_FILESYS, z - 10000), true);
        return false;
    }
    stats.uncompressedBytes += produced;
    IoRequestPtr write = new_io_request(WRITE, doc, {}, unit.out.get(), static_cast<uint32_t>(produced), kIoCrcKnown);
    if (!write) {
        unit.out.reset();
        mUnit.psd_AbortReceiveWithError(doc.get(), kReasonReceive, SET_MODULE_ERROR(kMODULE_PSD, memFullErr), true);
        return false;
    }
    (void)unit.out.release();  // the buffer now belongs to the WRITE
    write->crc = crc;
    if (mUnit.mFileInThread) mUnit.mFileInThread->queue_request(std::move(write));
    return true;
}

// ---- received files (file_in_thread) -----------------------------------------------------

void file_in_thread::fail(DocHandle doc, uint16_t kind, uint32_t error, bool log)
{
    drop_pending();
    // The files closed whole before this one are completed first (their own
    // failures are logged with them).
    (void)complete_group();
    mUnit.psd_AbortReceiveWithError(doc, kind, error, log);
}

void file_in_thread::refuse(DocHandle doc)
{
    if (!doc) return;
    mUnit.mRecvError = 1;
    doc->refusedAtOpen = 1;
    doc->killed = 1;
}

void file_in_thread::open_for_receiving(IoRequestPtr request)
{
    FT& unit = mUnit;
    unit.mJobTicketText.clear();
    unit.mOutputConfig.clear();
    unit.mMetaData.clear();
    NewFilePayload file;
    const ReceivedFrame frame(request->data.data(), request->data.size());
    DocHandle doc = request->doc;
    if (!doc || !ReadNewFile(frame, file)) {
        fail(nullptr, kReasonReceive, 0x9FFCE);
        return;
    }
    const uint16_t format = GetPacketVersion(request->data.data());
    unit.mCurrentRecvDoc = request->hold;
    if (gone(doc)) return;
    const ForkAccess forks = unit.Forks();
    const char16_t separator = fs_NativeSeparatorString()[0];

    // From here on the lengths count what is on disk: a receive given up
    // while the file opens cuts it to them, and a resume takes them.
    auto takeFromPacket = [&] {
        doc->announcedData = file.dataLength;
        doc->announcedRsrc = file.rsrcLength;
        doc->dataLength = 0;
        doc->dataWriteBack = 0;
        doc->rsrcLength = 0;
        doc->finderInfo.type = file.fileType;
        doc->finderInfo.creator = file.creator;
        doc->createDate = file.createDate;
        doc->modDate = file.modDate;
    };
    takeFromPacket();
    if (format >= kTransferVersionFileCount) doc->fileId = file.fileId;
    doc->jobTicketId = file.requestValue;
    // The CRC of what is written starts here (the sender's arrives with the
    // blocks, which may already be under way).
    doc->crc = 0;
    doc->created = 0;

    // The resume: only at the offset this side offered, and never past the file.
    const uint64_t resume = format >= kTransferVersionResume ? file.resumeOffset : 0;
    const bool offered = doc->resumeData || doc->resumeRsrc;
    if (resume != 0 && (!offered || resume != doc->resumeOffset || resume > file.dataLength + file.rsrcLength)) {
        fail(doc, kReasonReceive, kBadResume);
        return;
    }
    doc->resumeData = doc->resumeRsrc = 0;
    doc->resumeOffset = 0;

    // The file's folder, opened (and made where missing) one name at a time
    // beneath the receive folder held since the receive began, never
    // following a link, and held by the document until the file's records
    // are written: every file call goes through it, so nothing put in the
    // way of any path meanwhile (a link, a folder exchanged for one) takes
    // anything of the file. `folder` is the path the page named, for texts
    // and records only.
    std::u16string folder = unit.psdRecvPath;
    std::vector<std::u16string> below;
    uint32_t e = unit.mRecvStartError;
    if (e == 0) e = fs_NamesBelowFolder(doc->relPath, separator, below);
    for (const std::u16string& name : below) {
        if (folder.back() != u'/') folder += u'/';
        folder += name;
    }
    if (e == 0) {
        e = fs_HoldBelowStart(unit.mRecvStart, below, doc->folder);
        if (e == kFSErr_LinkBelow) {
            unit.LogMessage(ArrivalRefusal(kFolderLinkText, doc->name, doc->relPath),
                            static_cast<uint32_t>(doc->fileId), 1);
            return refuse(doc);
        }
        // Anything else where one of its folders is to be made (a file, a
        // pipe that came after the list was judged) costs this file alone.
        if (e == kFSErr_NotAFile) {
            unit.LogMessage(FolderTakenRefusal(unit.mRecvStart, below, doc->name, unit.psdRecvPath),
                            static_cast<uint32_t>(doc->fileId), 1);
            return refuse(doc);
        }
    }
    if (e != 0) {
        fail(doc, kReasonReceive, e);
        return;
    }
    yield_if_due();
    if (gone(doc)) return;
    // The names were judged with the list; the paths are text for the
    // records and the page, never walked again (HeldPath).
    const std::u16string target = PathInFolder(folder, doc->name);
    if (target.empty()) {
        fail(doc, kReasonReceive, kFSErr_NameIllegal);
        return;
    }
    // An existing file stays until the new one is complete; it is replaced
    // only when replacing is allowed. A link or a folder standing at the
    // name is never replaced, nor is anything by a download (the decision
    // refused such a file; this one came since): the name is taken.
    std::string native;
    plat::FileInfo info;
    if (NativeOf(HeldPath(*doc, target), native) && plat::GetFileInfo(native, info, false) == 0) {
        if (!unit.mMayReplace || info.isLink || info.isFolder || unit.mRecvDownloads) {
            unit.LogMessage(psd_FormatFileMessage(kReasonExists, 0, 0, UTF8Of(doc->name)),
                            static_cast<uint32_t>(doc->fileId), 1);
            return refuse(doc);
        }
        doc->replacing = 1;
    }

    // The data arrives under the download name (or, where that rule does
    // not apply, a hidden name) and takes the file's name at its close.
    doc->localName = ArrivalName(doc->name, unit.DownloadNamesApply());
    doc->localPath = PathInFolder(folder, doc->localName);
    if (doc->localPath.empty()) {
        fail(doc, kReasonReceive, kFSErr_NameIllegal);
        return;
    }
    // The name is this receive's while it writes there: another receive of
    // the process bringing the same name into the same folder is refused, and
    // so is one writing the file there under a name the folder takes as the
    // same, or taking up the partial file there first (the decision refused
    // such a file; this one came since).
    auto refuseLive = [&](int16_t text) {
        unit.LogMessage(ArrivalRefusal(text, doc->name, doc->localName), static_cast<uint32_t>(doc->fileId), 1);
        refuse(doc);
    };
    if (!doc->arrival.Claim(doc->folder, doc->localName)) return refuseLive(kArrivalLiveText);
    if (doc->arrival.MeetsAnother(HeldPath(*doc, doc->localPath), doc->localName)) return refuseLive(kArrivalMetText);
    // What stands at that name now, and what the open does with it, is
    // decided here in one place (StepAtArrival); the decision judged the name
    // before, and offered a resume only for a partial file of the engine's
    // own begun from this very file (FindResume), which the sender took or
    // not. Anything else there that no transfer can take up is left alone
    // and takes the name (the decision refused such a file; this one came
    // since).
    const auto fileId = static_cast<uint32_t>(doc->fileId);
    PartialMark mark;
    ArrivalWhy why = ArrivalWhy::None;
    const ArrivalPlace arrival = LookAtArrival(HeldPath(*doc, doc->localPath), &mark, false, &why);
    const ArrivalStep step = StepAtArrival(arrival, resume != 0);
    if (arrival == ArrivalPlace::OwnPartial && !doc->arrival.ClaimFile(mark.file)) return refuseLive(kArrivalMetText);
    switch (step) {
        case ArrivalStep::Refuse:
            unit.LogMessage(ArrivalTakenRefusal(why, doc->name, doc->localName), fileId, 1);
            return refuse(doc);
        case ArrivalStep::BadResume:
            fail(doc, kReasonReceive, kBadResume);
            return;
        case ArrivalStep::SetAsideAndMake: {
            std::u16string aside;
            if (forks.SetArrivalAsideAsync(*doc, aside, this) != noErr) aside.clear();
            if (gone(doc)) return;
            unit.LogMessage(ArrivalAsideText(why, doc->name, doc->localName, aside), fileId, aside.empty() ? 1 : 2);
            if (aside.empty()) return refuse(doc);
            break;
        }
        case ArrivalStep::DeleteAndMake:
            if (const OSErr err = forks.DeleteOwnPartialAsync(*doc, mark.file, this); err != noErr) {
                fail(doc, kReasonNotDeleted, FileError(err));
                return;
            }
            break;
        case ArrivalStep::Make:
        case ArrivalStep::TakeUp: break;
    }
    if (gone(doc)) return;

    if (step != ArrivalStep::TakeUp) {
        if (const OSErr err = forks.CreateDFAsync(*doc, this); err != noErr) {
            fail(doc, kReasonCreate, FileError(err));
            return;
        }
        // The new file is written through the handle that created it: its
        // name is never looked up again.
        doc->dataFork = std::move(doc->writeHandle);
        // Known to the other receives by what it is from now on, whatever
        // name leads to it.
        (void)doc->dataFork.Identity(doc->arrivalFile);
        doc->arrival.TakeFile(doc->arrivalFile);
        // A partial file kept for a later call carries its dates and what it
        // is a part of; the mark also tells a later call that the engine
        // wrote this very file (under either arrival name), so that it may
        // go. A file whose data all fits the write area has no byte on disk
        // before its close (unless a resource fork follows): an orderly stop
        // writes its dates and its mark then, and it needs neither now (a
        // kill leaves it empty and unmarked, and a later call leaves it
        // alone; a mark left from a file gone before goes now).
        if (reaches_disk_before_close(*doc)) {
            (void)forks.SetFileInfoAsync(*doc);
            (void)WritePartialSource(HeldPath(*doc, doc->localPath), PartialSourceOf(*doc, unit.SenderOfPartials()),
                                     doc->arrivalFile);
        } else {
            ForgetPartialSource(HeldPath(*doc, doc->localPath));
        }
    } else {
        if (const OSErr err = forks.OpenDFAsync(*doc, kForkRead | kForkWrite, this, true); err != noErr) {
            fail(doc, kReasonOpen, FileError(err));
            return;
        }
        // The file opened must be a plain file of the user's own that nobody
        // else may write, and the very one the mark names (another may have
        // taken the name, or the file changed hands, since it was looked
        // at): it is judged through the handle that writes it.
        plat::PrivacyFault privacy = plat::PrivacyFault::OtherKind;
        const bool ours = doc->dataFork.Privacy(privacy) == 0 && privacy == plat::PrivacyFault::None;
        if (!ours || doc->dataFork.Identity(doc->arrivalFile) != 0 || !mark.file.Matches(doc->arrivalFile)) {
            (void)forks.CloseDFAsync(*doc, this);
            doc->arrivalFile = plat::FileIdentity{};
            const ArrivalWhy taken = privacy == plat::PrivacyFault::OtherOwner       ? ArrivalWhy::OtherOwner
                                     : privacy == plat::PrivacyFault::OthersMayWrite ? ArrivalWhy::OthersMayWrite
                                                                                     : ArrivalWhy::NotAFile;
            unit.LogMessage(ArrivalTakenRefusal(taken, doc->name, doc->localName), fileId, 1);
            return refuse(doc);
        }
        // Begun from this very file of this sender (the decision offered the
        // resume for the list's word; the file's own announcement must say
        // the same), and, taken up, a received file like any other: the
        // mode of a new one.
        // A partial file the announcement does not match is let go as it
        // is: nothing of this file is written onto it, nor is it cut or
        // recorded as this file's part (the next list judges it again).
        if (!mark.BegunFrom(PartialSourceOf(*doc, unit.SenderOfPartials())) || mark.modDate != doc->modDate ||
            doc->dataFork.SetNewFileMode() != 0) {
            (void)forks.CloseDFAsync(*doc, this);
            doc->arrivalFile = plat::FileIdentity{};
            fail(doc, kReasonReceive, kBadResume);
            return;
        }
    }
    if (gone(doc)) return;
    if (doc->announcedData != 0) (void)forks.PresizeDFAsync(*doc);

    if (resume != 0) {
        doc->resumeOffset = resume;
        char offset[64] = {}, total[64] = {}, text[1024] = {};
        FormatByteSize64(resume, offset, 4);
        FormatByteSize64(doc->announcedData + doc->announcedRsrc, total, 4);
        if (FormatModuleString(text, kMODULE_PSD, 117, UTF8Of(doc->name).c_str(), offset, total) >= 0)
            unit.LogMessage(text, static_cast<uint32_t>(doc->fileId), 3);
        if (resume <= doc->announcedData) {
            doc->dataLength = resume;
            doc->resumeData = 1;
        } else {
            doc->dataLength = doc->announcedData;
            doc->resumeRsrc = 1;
        }
        // Resumed from what is really there: the partial file is cut to the
        // offset, and one shorter than it is no partial of this file.
        uint64_t size = 0;
        if (doc->dataFork.Size(size) != 0 || size < doc->dataLength || doc->dataFork.SetSize(doc->dataLength) != 0) {
            fail(doc, kReasonReceive, kBadResume);
            return;
        }
        if (const OSErr err = forks.SetDFPosAsync(*doc, doc->dataLength, this); err != noErr) {
            fail(doc, kReasonOpen, FileError(err));
            return;
        }
    }
    doc->startTime = GetLocalSeconds();
    std::string name = UTF8Of(doc->name);
    unit.psd_IdleProgress(prog_Receiving, 1, name.c_str(), &unit.mFileProgress);
}

void file_in_thread::openrf_for_receiving(IoRequestPtr request)
{
    (void)request;
    const DocRef doc = mUnit.mCurrentRecvDoc;
    if (gone(doc)) return;
    if (doc->dataFork.IsOpen()) {
        if (const OSErr err = flush_pending_write(*doc, false); err != noErr) {
            fail(doc, kReasonWrite, FileError(err));
            return;
        }
    }
    if (mUnit.mRecvState == 0) return;
    const ForkAccess forks = mUnit.Forks();
    const OSErr err = forks.OpenRFAsync(*doc, kForkRead | kForkWrite, this, true);
    if (gone(doc)) return;
    if (err == noErr) {
        doc->rsrcOpen = 1;
        if (doc->announcedRsrc != 0) (void)forks.PresizeRFAsync(*doc);
        if (doc->resumeRsrc) {
            doc->rsrcLength = doc->resumeOffset - doc->dataLength;
            if (const OSErr pos = forks.SetRFPosAsync(*doc, doc->rsrcLength, this); pos != noErr) {
                fail(doc, kReasonOpen, FileError(pos));
                return;
            }
        }
        return;
    }
    doc->rsrcOpen = 1;
    if (err == -5006) {
        doc->openState = 2;
    } else if (err == dirNFErr || err == bdNamErr) {
        doc->openState = 1;
    } else {
        fail(doc, kReasonCreate, FileError(err));
    }
}

void file_in_thread::write(IoRequestPtr request)
{
    const DocRef doc = mUnit.mCurrentRecvDoc;
    if (gone(doc) || !request->buffer) return;
    const uint8_t* bytes = request->buffer->bytes;
    const size_t count = request->length;
    const bool resource = doc->rsrcOpen != 0;
    if (resource && !doc->rsrcFork.IsOpen()) {
        // The volume keeps no resource fork: its bytes go, with one message.
        if (doc->openState == 1 || doc->openState == 2) {
            char text[1024] = {};
            if (FormatModuleString(text, kMODULE_PSD, doc->openState == 1 ? 58 : 59, UTF8Of(doc->name).c_str()) >= 0)
                mUnit.LogMessage(text, static_cast<uint32_t>(doc->fileId), 2);
            doc->openState = 0;
        }
        return;
    }
    // A file never grows past the length announced for its fork.
    const uint64_t written =
        (resource ? doc->rsrcLength : doc->dataLength) + (mPendingDoc == doc.get() ? mPending : 0);
    const uint64_t announced = resource ? doc->announcedRsrc : doc->announcedData;
    if (written + count > announced) {
        fail(doc, kReasonReceive, kUnexpectedData);
        return;
    }
    // A unit inflated comes with its CRC, taken by the inflating worker.
    doc->crc = (request->flags & kIoCrcKnown) != 0
                   ? static_cast<uint32_t>(crc32_combine(doc->crc, request->crc, static_cast<z_off_t>(count)))
                   : crc_carried_on(doc->crc, bytes, count);
    if (gone(doc)) return;  // given up meanwhile
    OSErr err = noErr;
    if (tPrf_EngineRuntimeConfigOptions::Instance().GetDebugNoDiskWrite()) {
        (resource ? doc->rsrcLength : doc->dataLength) += count;
    } else {
        err = do_nobuffered_write(*doc, bytes, count, resource);
    }
    yield_if_due();
    if (gone(doc)) return;
    if (err != noErr) {
        fail(doc, kReasonWrite, FileError(err));
        return;
    }
    const ProgressInfo info = ReceiveProgress(mUnit, 8);
    mUnit.psd_IdleProgress(prog_Receiving, 2, nullptr, &info);
}

OSErr file_in_thread::do_nobuffered_write(psd_doc& doc, const uint8_t* bytes, size_t count, bool resource)
{
    uint64_t& length = resource ? doc.rsrcLength : doc.dataLength;
    if (mPending != 0 && mPendingDoc != &doc) mPending = 0;  // bytes of a file given up
    mPendingDoc = &doc;
    size_t fromArea = 0;
    if (mPending != 0) {
        const size_t take = std::min(kWriteAreaSize - mPending, count);
        std::memcpy(mWriteArea + mPending, bytes, take);
        mPending += take;
        bytes += take;
        count -= take;
        if (mPending < kWriteAreaSize) return noErr;
        fromArea = kWriteAreaSize;
    }
    // The full write area and all the whole units of the rest go out in
    // one turn without the baton.
    const size_t whole = count - count % kWriteAreaSize;
    if (fromArea != 0 || whole != 0) {
        size_t areaDone = fromArea;
        size_t wholeDone = whole;
        const OSErr err = timed_write(doc, mWriteArea, areaDone, bytes, wholeDone, resource);
        length += areaDone + wholeDone;
        mPending = 0;
        if (err != noErr) return err;
        if (areaDone < fromArea || wholeDone < whole) return -50;
        bytes += whole;
        count -= whole;
    }
    if (count != 0) std::memcpy(mWriteArea, bytes, count);
    mPending = count;
    return noErr;
}

OSErr file_in_thread::timed_write(psd_doc& doc, const uint8_t* first, size_t& firstDone, const uint8_t* second,
                                  size_t& secondDone, bool resource)
{
    const ForkAccess forks = mUnit.Forks();
    ReceiveStatistics& stats = mUnit.Stats().receive;
    // Every kWriteBackStep bytes of the data fork, the disk starts on them
    // right after the write: the flush at the file's end then waits for the
    // last few MiB only, not for the whole file.
    ForkAccess::WriteBackRange range;
    const ForkAccess::WriteBackRange* writeBack = nullptr;
    const uint64_t end = doc.dataLength + firstDone + secondDone;
    if (!resource && end >= doc.dataWriteBack + kWriteBackStep) {
        range = {doc.dataWriteBack, end - doc.dataWriteBack};
        writeBack = &range;
    }
    const size_t wanted = firstDone + secondDone;
    stats.writeTimer.Start();
    const OSErr err = forks.WriteTwoAsync(doc, resource, first, firstDone, second, secondDone, this, writeBack);
    stats.writeTimer.Stop();
    if (writeBack && err == noErr && firstDone + secondDone == wanted) doc.dataWriteBack = end;
    stats.writtenBytes += firstDone + secondDone;
    return err;
}

OSErr file_in_thread::flush_pending_write(psd_doc& doc, bool resource)
{
    if (mPending == 0 || mPendingDoc != &doc) return noErr;
    size_t done = mPending;
    size_t none = 0;
    OSErr err = timed_write(doc, mWriteArea, done, nullptr, none, resource);
    (resource ? doc.rsrcLength : doc.dataLength) += done;
    if (err == noErr && done < mPending) err = -50;
    mPending = 0;
    mPendingDoc = nullptr;
    return err;
}

void file_in_thread::close_for_receiving(IoRequestPtr request)
{
    DocHandle doc = request->doc;
    FT& unit = mUnit;
    // A file the receive let go was left as the receive's end leaves it.
    if (stop_flag() || !doc || doc->released) return;
    const ForkAccess forks = unit.Forks();
    if (unit.mCurrentRecvDoc.get() == doc) unit.mCurrentRecvDoc.reset();
    if (doc->killed) {
        // The sender gave the file up, or it was refused at its open: what
        // arrived of it goes (while its name still leads to it), and the
        // file's error says why it did not come (the sender gives no reason
        // of its own).
        if (mPendingDoc == doc) drop_pending();
        (void)forks.CloseRFAsync(*doc, this);
        if (doc->created) (void)forks.DeleteOwnArrival(*doc, this);
        (void)forks.CloseDFAsync(*doc, this);
        doc->folder = plat::HeldFolder();
        doc->arrival.Release();
        // A file refused at its open has had its text.
        char text[1024] = {};
        if (!doc->refusedAtOpen &&
            FormatModuleString(text, kMODULE_PSD, kGivenUpBySenderText, UTF8Of(doc->name, 255).c_str()) >= 0)
            unit.LogMessage(text, static_cast<uint32_t>(doc->fileId), 1);
        return;
    }
    const bool resource = doc->rsrcFork.IsOpen();
    if (const OSErr err = flush_pending_write(*doc, resource); err != noErr) {
        fail(doc, kReasonWrite, FileError(err));
        return;
    }
    ++unit.mRecvFileCount;
    doc->duration = std::max<uint32_t>(1, GetLocalSeconds() - doc->startTime);
    const std::string name = UTF8Of(doc->name);
    const auto fileId = static_cast<uint32_t>(doc->fileId);

    // A file that ended short of its announced length is not complete: it is
    // left as when the receive ends there.
    const bool shortData = doc->dataLength < doc->announcedData;
    const bool shortRsrc = resource && doc->rsrcLength < doc->announcedRsrc;
    if (shortData || shortRsrc) {
        unit.mRecvError = 1;
        unit.LogMessage(psd_FormatFileMessage(kMsgReceiveError, kUnexpectedData, 0, name), fileId, 1);
        unit.psd_KillFile(doc);
        return;
    }

    // The file ends exactly where the writes ended: it is cut only when it
    // is longer (a partial file taken up holds no more than its offset, so
    // that is a safeguard), through the handle that wrote it, which stays
    // open until the group makes the data durable.
    OSErr err = noErr;
    if (doc->dataFork.IsOpen()) {
        uint64_t size = 0;
        plat::WinError e = doc->dataFork.Size(size);
        if (e == 0 && size != doc->dataLength) e = doc->dataFork.SetSize(doc->dataLength);
        err = fs_MacErrorFromWinError(e);
    } else {
        err = forks.TruncateDFAsync(*doc);
    }
    if (err == noErr && resource) {
        err = forks.CloseRFAsync(*doc, this);
        if (err == noErr) err = forks.TruncateRFAsync(*doc);
    }
    if (err != noErr) {
        (void)forks.CloseDFAsync(*doc, this);
        fail(doc, kReasonWrite, FileError(err));
        return;
    }
    (void)forks.SetFileInfoAsync(*doc);

    // The data must be what the sender sent (a sender that computed no CRC
    // sends 0, and is taken at its word).
    if (doc->remoteCrc != 0 && doc->remoteCrc != doc->crc) {
        // The files before it are acknowledged first, in their order.
        if (const GroupFailure failed = complete_group(); failed.doc) {
            fail(failed.doc, failed.kind, failed.error);
            return;
        }
        // The file is refused: nothing of it stays, on disk or in the
        // records (a partial file it took up is gone with it).
        unit.mRecvError = 1;
        (void)forks.DeleteOwnArrival(*doc, this);
        (void)forks.CloseDFAsync(*doc, this);
        doc->folder = plat::HeldFolder();
        doc->arrival.Release();
        unit.ForgetPartialRecords(*doc);
        debugLog_Printf(kTransferDebugModule, 2, "CLOSE_FOR_RECEIVING: CRC mismatch, received %08X, sent %08X",
                        doc->crc, doc->remoteCrc);
        unit.LogMessage(psd_FormatFileMessage(kMsgReceiveError, kUnexpectedData, 0, name), fileId, 1);
        // The sender learns the CRC of what arrived, which differs from its
        // own: it keeps the file as unsent. A CRC of 0 would read as none
        // computed, the file taken at the sender's word: such a file is not
        // acknowledged at all, which keeps it with the sender too.
        if (doc->crc != 0) (void)unit.psd_ReceivedFileACK(fileId, doc->duration, doc->crc);
        return;
    }

    // The name the file takes once its data is durable.
    CompletedFile done{request->hold, unit.TakeReceivedExtras(), {}};
    std::u16string parent;
    uint32_t e = fs_ParentPath(doc->localPath, parent);
    if (e == 0) done.finalPath = PathInFolder(parent, doc->name);
    if (e == 0 && done.finalPath.empty()) e = kFSErr_NameIllegal;
    if (e != 0) {
        unit.mRecvError = 1;
        char text[1024] = {};
        if (FormatModuleString(text, kMODULE_PSD, 114, name.c_str()) >= 0) unit.LogMessage(text, fileId, 1);
        (void)forks.DeleteOwnArrival(*doc, this);
        (void)forks.CloseDFAsync(*doc, this);
        doc->arrival.Release();
        fail(doc, kReasonReceive, e);
        return;
    }
    unit.InputStatistics();
    mGroup.push_back(std::move(done));
    if (mGroup.size() >= kGroupSize) {
        if (const GroupFailure failed = complete_group(); failed.doc) fail(failed.doc, failed.kind, failed.error);
    }
}

void file_in_thread::handle_io_request(IoRequestPtr request)
{
    assert(holds_its_doc(*request));
    io_thread::handle_io_request(std::move(request));
    if (mGroup.empty() || stop_flag() || queue_count() != 0) return;
    if (const GroupFailure failed = complete_group(); failed.doc) fail(failed.doc, failed.kind, failed.error);
}

file_in_thread::GroupFailure file_in_thread::complete_group()
{
    GroupFailure failure;
    if (mGroup.empty()) return failure;
    std::vector<CompletedFile> group;
    group.swap(mGroup);
    FT& unit = mUnit;
    const ForkAccess forks = unit.Forks();
    // The group is completed in one turn, its file calls keeping the baton,
    // but for the wait on the disk and on a database another program holds
    // locked, which other threads spend receiving. The unit may also
    // complete the group of a stopped thread, on its own turn, keeping the
    // baton throughout.
    bwl_thread* const caller = nullptr;
    const bool ownTurn = CooperativeThread::GetCurrentThread() == thread_record();
    CompletingGroup completing(mCompleting);
    // Completing a stopped thread's group, the unit keeps the baton, so its
    // statements do not wait for a database another program holds locked:
    // each is tried once (the files then stay unacknowledged with the
    // sender).
    std::optional<SABusyDeadline> noWait;
    if (!ownTurn) noWait.emplace(std::chrono::steady_clock::now());
    // A file that failed: what was written of it goes (while its arrival
    // name still leads to it), and the receive is given up for the first.
    auto failed = [&](CompletedFile& file, uint16_t kind, uint32_t error, int message) {
        psd_doc& doc = *file.doc;
        unit.mRecvError = 1;
        const std::string name = UTF8Of(doc.name);
        const auto fileId = static_cast<uint32_t>(doc.fileId);
        char text[1024] = {};
        if (message == 0)
            unit.LogMessage(psd_FormatFileMessage(kMsgReceiveError, error, 0, name), fileId, 1);
        else if (FormatModuleString(text, kMODULE_PSD, message, name.c_str()) >= 0)
            unit.LogMessage(text, fileId, 1);
        (void)forks.DeleteOwnArrival(doc, caller);
        (void)forks.CloseDFAsync(doc, caller);
        doc.folder = plat::HeldFolder();
        doc.arrival.Release();
        if (!failure.doc) failure = GroupFailure{file.doc, kind, error};
        file.doc = nullptr;
    };
    // A file that does not take its name, for the reason `text` tells: it
    // is neither recorded nor acknowledged (the sender keeps it), and the
    // others go on.
    auto notKept = [&](CompletedFile& file, const std::string& text) {
        psd_doc& doc = *file.doc;
        unit.mRecvError = 1;
        (void)forks.CloseDFAsync(doc, caller);
        unit.LogMessage(text, static_cast<uint32_t>(doc.fileId), 1);
        doc.folder = plat::HeldFolder();
        doc.arrival.Release();
        file.doc = nullptr;
    };

    // Each file's data on disk before its name, its record or its
    // acknowledgement says it is there. Every file's writes are started
    // before the first wait, and the waits run side by side: the open
    // handles are handed to the flushing threads and come back to their
    // documents once all of them are done.
    for (CompletedFile& file : group)
        file.doc->dataFork.StartWriteBack();
    std::vector<plat::FileHandle> flushing;
    std::vector<size_t> flushedFile;  // the group's index of each handle flushed
    for (size_t i = 0; i < group.size(); ++i) {
        if (!group[i].doc->dataFork.IsOpen()) continue;
        flushing.push_back(std::move(group[i].doc->dataFork));
        flushedFile.push_back(i);
    }
    if (ownTurn) CooperativeThread::RunPreemptively();
    const std::vector<plat::WinError> flushed = plat::FlushSideBySide(flushing, kFlushesAtOnce);
    if (ownTurn) CooperativeThread::RunCooperatively();
    std::vector<plat::WinError> synced(group.size(), 0);
    for (size_t k = 0; k < flushing.size(); ++k) {
        group[flushedFile[k]].doc->dataFork = std::move(flushing[k]);
        synced[flushedFile[k]] = flushed[k];
    }
    for (size_t i = 0; i < group.size(); ++i)
        if (const OSErr err = fs_MacErrorFromWinError(synced[i]); err != noErr)
            failed(group[i], kReasonWrite, FileError(err), 0);

    // The file takes its name: one atomic step over a file it replaces. Its
    // handle stays open until then, so that its arrival name is known to
    // lead to it still: whatever took the name meanwhile is left alone, and
    // the file is not kept. A download never replaces a file: one that
    // appeared at its name meanwhile keeps it, and the file stays under its
    // arrival name as a partial file of the engine's own.
    for (CompletedFile& file : group) {
        if (!file.doc) continue;
        psd_doc& doc = *file.doc;
        std::string from, to;
        uint32_t e = 0;
        if (!NativeOf(HeldPath(doc, doc.localPath), from) || !NativeOf(HeldPath(doc, file.finalPath), to))
            e = kFSErr_InvalidParameter;
        if (e == 0 && !forks.ArrivalIsOurs(doc, caller)) {
            notKept(file, ArrivalRefusal(kArrivalLostText, doc.name, doc.localName));
            continue;
        }
        plat::WinError moved = 0;
        if (e == 0) {
            plat::FileInfo info;
            const bool replace = unit.mMayReplace && !unit.mRecvDownloads && plat::GetFileInfo(to, info, false) == 0;
            // Never over a file another receive writes (its arrival name the
            // folder takes as this file's name); the file goes.
            if (replace && doc.arrival.MeetsAnother(HeldPath(doc, file.finalPath), doc.name)) {
                (void)forks.DeleteOwnArrival(doc, caller);
                notKept(file, ArrivalRefusal(kNameMetText, doc.name, doc.name));
                continue;
            }
            moved = replace ? plat::ReplaceFileAtomically(from, to) : plat::MoveNoReplace(from, to);
            if (moved != 0) e = fs_ErrorFromWinError(moved);
        }
        // The file is whole but keeps its arrival name, marked as a partial
        // file of the engine's own, for the next receive of the name to take
        // up (or, where nothing identifies the file, to set aside
        // unchanged): a download never replaces a file that took its name
        // meanwhile, and no file is thrown away because its folder's file
        // system can give it its name by no move that never replaces (the
        // page hears which, and where the file is).
        const bool exists = moved == plat::ERROR_ALREADY_EXISTS && unit.mRecvDownloads;
        if (exists || moved == plat::ERROR_NOT_SUPPORTED) {
            (void)WritePartialSource(HeldPath(doc, doc.localPath), PartialSourceOf(doc, unit.SenderOfPartials()),
                                     doc.arrivalFile);
            notKept(file, ArrivalRefusal(exists ? kKeptNameTakenText : kKeptUnnamedText, doc.name, doc.localName));
            continue;
        }
        if (e != 0) {
            failed(file, kReasonReceive, e, 114);
            continue;
        }
        // Its data is durable (flushed above): the handle's work is done.
        (void)forks.CloseDFAsync(doc, caller);
        // Only a file that could reach the disk before its close carries the
        // mark of a partial file (it came along with the rename).
        const bool marked = reaches_disk_before_close(doc) || doc.resumeData || doc.resumeRsrc;
        if (marked) ForgetPartialSource(HeldPath(doc, file.finalPath));
        // The page and the records hear where the file really is, also when
        // a link took its folder's path meanwhile.
        doc.localPath = RealHeldPath(doc, file.finalPath);
        doc.localName = doc.name;
    }

    std::erase_if(group, [](const CompletedFile& file) { return file.doc == nullptr; });
    // The folders stay held until the records are written: a file that
    // cannot be recorded goes back to its arrival name through its own.
    unit.psd_ReceivedToFilesDB(group, ownTurn);
    // Recorded, or back under its arrival name to be sent again: no longer
    // written by this receive.
    for (CompletedFile& file : group) {
        file.doc->folder = plat::HeldFolder();
        file.doc->arrival.Release();
    }
    return failure;
}

void file_in_thread::receive_config(IoRequestPtr request)
{
    std::span<const uint8_t> bytes;
    const ReceivedFrame frame(request->data.data(), request->data.size());
    if (!ReadOutputConfig(frame, mUnit.CommonVersion(), bytes)) return;
    mUnit.mOutputConfig.assign(bytes.begin(), bytes.end());
}

void file_in_thread::receive_text_piece(IoRequestPtr request, std::vector<uint8_t>& text)
{
    TextPiece piece;
    const ReceivedFrame frame(request->data.data(), request->data.size());
    if (!ReadTextPiece(frame, mUnit.CommonVersion(), piece)) return;
    if (piece.offset == 0) text.assign(piece.total, 0);
    // A piece belongs to the text its first piece began, and lies inside it.
    if (text.size() != piece.total || piece.offset > text.size() || piece.piece.size() > text.size() - piece.offset)
        return;
    std::copy(piece.piece.begin(), piece.piece.end(), text.begin() + piece.offset);
}
