// The send pipeline: what the file-out, compression-out and network threads
// do with each request of the sending direction.
//
// Per file: OPEN_FOR_SENDING, READ... (one per read unit), OPENRF_FOR_SENDING,
// READRF... when there is a resource fork, CLOSE_FOR_SENDING; the packets
// leave in that order: NewFile, OutputConfig, JobTicket..., MetaData..., the
// data fork's NewBlocks, OpenResFork and the resource fork's NewBlocks.
//
// Exactly the lengths announced in NewFile are sent, of one version of the
// file: a fork that ends early, or a file that was written to while it was
// read (its length or its change time moved between the fork's open and its
// last byte), is killed (KillFile), so that the receiver never takes a mix of
// two versions of a file for it, and its record waits to be sent again. The
// lengths and the change time are the open file's; a file replaced under its
// name while it is read is killed too (the file opened loses its name, which
// moves its change time), so that its new version is the one sent next.
//
// A file whose record notes the file picked (psd_doc::picked) is opened in
// its folder held, and sent only when the file opened is that file: another
// one at its name or on its way (put there since it was picked) is killed
// before anything of it is read or announced, with a text that says so; one
// put at its name while it is read is killed with the same text.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "records/db_jobs.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "runtime/xml_plist.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"

// ---- divisions: file_out_thread; compression_out_thread; net_io_thread.

namespace {

// The read unit below common version 54.
constexpr uint32_t kLegacyReadUnit = 65536;
// Waiting for a file that is not there yet (trusted record sizes): a new try
// every 30 ticks, for at most 3,600 ticks.
constexpr uint32_t kReopenTicks = 30;
constexpr uint32_t kReopenLimitTicks = 3600;
// Codes of the file system the pipeline tells apart.
constexpr OSErr kEndOfFile = -39;
constexpr OSErr kFileNotFound = -43;
constexpr OSErr kFolderNotFound = -120;
constexpr OSErr kBadName = -37;
constexpr int32_t kNoMemory = -108;
// A fork written to while it was read: module-9 code 17, "The file changed
// while it was being sent."
constexpr int32_t kSourceChanged = static_cast<int32_t>(kPSD_ERR_SOURCE_CHANGED & 0xFFFF);

// The 16.16 ratio of `in` to `out` bytes, as a single-precision number.
uint32_t Ratio(uint32_t in, uint32_t out)
{
    const float ratio = static_cast<float>(in) / static_cast<float>(out);
    const auto whole = static_cast<uint32_t>(ratio);
    const auto fraction = static_cast<uint32_t>((ratio - static_cast<float>(whole)) * 65536.0f);
    return (whole << 16) | (fraction & 0xFFFF);
}

double RatioValue(uint32_t ratio)
{
    return static_cast<double>(ratio >> 16) + static_cast<double>(ratio & 0xFFFF) / 65536.0;
}

// Runs `work` between Start and Stop of `watch`.
template <class Work>
auto Timed(Stopwatch& watch, Work&& work)
{
    watch.Start();
    auto result = work();
    watch.Stop();
    return result;
}

}  // namespace

// ---- file_out_thread -------------------------------------------------------------------

bool file_out_thread::queue_next(uint32_t type, DocHandle doc)
{
    IoRequestPtr next = new_io_request(type, doc, {}, nullptr, 0, 0);
    if (!next) {
        mUnit.psd_SendKillFile(doc, kNoMemory);
        return false;
    }
    queue_request(std::move(next));
    return true;
}

void file_out_thread::open_for_sending(IoRequestPtr request)
{
    DocHandle doc = request->doc;
    if (stop_flag() || !doc) return;
    // A file killed before it was opened only passes the turn on.
    if (doc->killed) {
        (void)queue_next(CLOSE_FOR_SENDING, doc);
        return;
    }
    if (doc->fileNumber == 0) {
        doc->fileNumber = ++mUnit.mSendFileNumber;
        doc->startTime = GetLocalSeconds();
    }
    const ForkAccess forks = mUnit.Forks();
    const uint32_t firstTry = TickCount60();
    auto open = [&] {
        const OSErr held = forks.HoldPickedFolderAsync(*doc, this);
        return held != noErr ? held : forks.OpenDFAsync(*doc, kForkRead, this, false);
    };
    OSErr error = open();
    while (mUnit.mTrustRecordSize && (error == kFileNotFound || error == kFolderNotFound) &&
           TickCount60() - firstTry < kReopenLimitTicks) {
        const uint32_t tried = TickCount60();
        while (TickCount60() - tried < kReopenTicks) {
            CooperativeThread::YieldToAnyThread(1);
            if (must_leave(doc)) return;
        }
        error = open();
    }
    // Nothing of a file but the one picked is read or announced.
    if (error == noErr) error = forks.CheckPickedAsync(*doc, this);
    yield_if_due();
    if (must_leave(doc)) return;
    uint64_t dataStart = 0;
    const bool noDisk = tPrf_EngineRuntimeConfigOptions::Instance().GetDebugNoDiskRead();
    if (error == noErr && !noDisk) error = forks.OpenForkState(*doc, false, mOpenedAs);
    if (error == noErr) {
        // The lengths now are the ones announced and sent. (The total of the
        // progress reports already counts the file: it is not added again.)
        // Those of a file picked are read only while its name still leads
        // to the file open.
        const bool replaced = forks.GetFileInfoAsync(*doc, this) == kPSD_ERR_PICKED_REPLACED;
        doc->announcedData = doc->dataLength;
        doc->announcedRsrc = doc->rsrcLength;
        yield_if_due();
        if (must_leave(doc)) return;
        if (replaced) {
            error = kPickedReplaced;
        } else if (doc->resumeOffset != 0) {
            // An offset beyond the fork it names is no resume of this file.
            const bool fits = doc->resumeRsrc ? doc->resumeOffset >= doc->dataLength &&
                                                    doc->resumeOffset - doc->dataLength <= doc->rsrcLength
                                              : doc->resumeOffset <= doc->dataLength;
            if (!fits) {
                error = kEndOfFile;
            } else {
                char at[32];
                char total[32];
                FormatByteSize64(doc->resumeOffset, at, 2);
                FormatByteSize64(doc->dataLength + doc->rsrcLength, total, 2);
                char line[1024] = {};
                if (FormatModuleString(line, kMODULE_PSD, 117, UTF8Of(doc->name).c_str(), at, total) >= 0)
                    mUnit.LogMessage(line, static_cast<uint32_t>(doc->fileId), 3);
                dataStart = doc->resumeRsrc ? doc->dataLength : doc->resumeOffset;
                error = forks.SetDFPosAsync(*doc, dataStart, this);
            }
        }
    }
    if (error != noErr) {
        mUnit.psd_SendKillFile(doc, error);
        return;
    }

    NewFilePayload file;
    file.fileIndex = static_cast<uint16_t>(doc->fileNumber);
    file.fileType = doc->finderInfo.type;
    file.creator = doc->finderInfo.creator;
    file.createDate = doc->createDate;
    file.modDate = doc->modDate;
    file.requestValue = mUnit.Connection().Comm().mRequestValue;
    file.dataLength = doc->dataLength;
    file.rsrcLength = doc->rsrcLength;
    file.fileId = static_cast<uint32_t>(doc->fileId);
    file.fileNumber = doc->fileNumber;
    file.resumeOffset = doc->resumeOffset;
    mUnit.QueuePacketToSend(BuildNewFile(file, mUnit.Options(mUnit.mSendUsers)));
    mUnit.mFileProgress.value3 = static_cast<uint32_t>(doc->fileId);
    mUnit.mFileProgress.flags |= 0x20;
    mUnit.psd_IdleProgress(prog_Sending, prog_NewFile, UTF8Of(doc->name).c_str(), &mUnit.mFileProgress);
    send_extra_packets(doc);
    mRemaining = doc->dataLength - dataStart;
    (void)queue_next(READ, doc);
}

void file_out_thread::send_extra_packets(DocHandle doc)
{
    auto record = std::make_unique<fpb>();
    (void)DB_Files_EmptyFPB(record.get());
    record->file_id = static_cast<uint32_t>(doc->fileId);
    if (const int error = DB_Files_Retrieve(record.get()); error != 0) {
        debugLog_Printf(kTransferDebugModule, 2, "psd_SendOutputConfig: Error from DB_Files_Retrieve, err = %d\n",
                        error);
        return;
    }
    const int16_t version = mUnit.CommonVersion();
    const FrameOptions options = mUnit.Options(mUnit.mSendUsers);
    if (record->output_config[0] != '\0') {
        const auto* bytes = reinterpret_cast<const uint8_t*>(record->output_config);
        mUnit.QueuePacketToSend(BuildOutputConfig({bytes, sizeof record->output_config}, version, options));
    }
    // A text in pieces of the largest size a packet takes.
    auto pieces = [&](uint16_t type, const std::string& text) {
        const uint32_t limit = TextPieceLimit(version);
        for (uint32_t offset = 0; offset < text.size(); offset += limit) {
            TextPiece piece;
            piece.total = static_cast<uint32_t>(text.size());
            piece.offset = offset;
            piece.piece = {reinterpret_cast<const uint8_t*>(text.data()) + offset,
                           std::min<size_t>(limit, text.size() - offset)};
            mUnit.QueuePacketToSend(BuildTextPiece(type, piece, version, options));
        }
    };
    if (record->job_id != 0) {
        auto job = std::make_unique<jpb>();
        job->id = record->job_id;
        if (DB_Job_Retrieve(job.get()) == 0 && job->ticket_length > 1)
            pieces(kPSD_SendJobTicket, std::string(job->ticket_data, job->ticket_length - 1));
    }
    if (record->meta_data_id != 0) {
        MetaDictionary meta;
        meta.Load(record->meta_data_id);
        if (meta.Count() > 0) {
            std::string xml;
            meta.ToXML(xml);
            pieces(kPSD_MetaData, xml);
        }
    }
}

void file_out_thread::read_fork(IoRequestPtr request, bool resource)
{
    DocHandle doc = request->doc;
    if (must_leave(doc)) return;
    if (mReadUnit == 0) {
        mReadUnit = mUnit.CommonVersion() < kTransferVersionSecondForm
                        ? kLegacyReadUnit
                        : tPrf_EngineRuntimeConfigOptions::Instance().GetBlockBufferSize();
    }
    SendStatistics& stats = mUnit.Stats().send;
    if (!resource && !stats.started) mUnit.ResetSendStatistics();
    if (!mReadAheadTried && doc->isQueued && mUnit.mCompression == kCompressorZlib) add_read_ahead();
    pool_buffer* buffer = take_buffer(mReadBuffers);
    if (!buffer) {
        if (!stop_flag()) mUnit.psd_SendKillFile(doc, kNoMemory);
        return;
    }
    const bool noDisk = tPrf_EngineRuntimeConfigOptions::Instance().GetDebugNoDiskRead();
    size_t count = static_cast<size_t>(std::min<uint64_t>({mReadUnit, buffer->size, mRemaining}));
    OSErr error = noErr;
    if (count != 0 && !noDisk) {
        const ForkAccess forks = mUnit.Forks();
        error = Timed(stats.readTimer, [&] {
            return resource ? forks.ReadRFAsync(*doc, buffer->bytes, count, this)
                            : forks.ReadDFAsync(*doc, buffer->bytes, count, this);
        });
    }
    yield_if_due();
    if (must_leave(doc)) {
        buffer->release();
        return;
    }
    if (error == noErr && count != 0) {
        // The running CRC takes the unit in when it is passed on, in order
        // (a deflating worker computes it on the way).
        if (noDisk) doc->crc = 0;
        stats.readBytes += count;
        mRemaining -= count;
        const uint32_t flags = (request->flags & ~kIoCrcWanted) | (noDisk ? 0u : uint32_t{kIoCrcWanted});
        IoRequestPtr compress = new_io_request(COMPRESS, doc, {}, buffer, static_cast<uint32_t>(count), flags);
        if (!compress) {
            buffer->release();
            mUnit.psd_SendKillFile(doc, kNoMemory);
            return;
        }
        if (mUnit.mCompressionOutThread) mUnit.mCompressionOutThread->queue_request(std::move(compress));
        (void)queue_next(resource ? READRF : READ, doc);
        return;
    }
    buffer->release();
    if (error != noErr && error != kEndOfFile) {
        mUnit.psd_SendKillFile(doc, error);
        return;
    }
    // The fork is at its end: it must be exactly as long as announced, and
    // must not have grown meanwhile, nor changed since its open: written to
    // (its length and modification time, looked at on the open file), or
    // replaced under its name (what the name leads to now). Its attributes,
    // other names and access time may have changed: the bytes did not.
    if (mRemaining != 0) {
        mUnit.psd_SendKillFile(doc, kEndOfFile);
        return;
    }
    if (!noDisk) {
        const ForkAccess forks = mUnit.Forks();
        ForkState now;
        if (forks.OpenForkState(*doc, resource, now) != noErr ||
            now.length != (resource ? doc->announcedRsrc : doc->announcedData)) {
            mUnit.psd_SendKillFile(doc, kEndOfFile);
            return;
        }
        const bool named = forks.StillNamed(*doc, resource, now, this);
        if (must_leave(doc)) return;
        if (!now.SameContent(mOpenedAs)) {
            mUnit.psd_SendKillFile(doc, kSourceChanged);
            return;
        }
        if (!named) {
            // Another file was put at the name: a file picked is told as at
            // its open, replaced since it was picked.
            mUnit.psd_SendKillFile(doc, (doc->picked.flags & kPickedNoted) != 0 ? kPickedReplaced : kSourceChanged);
            return;
        }
    }
    (void)queue_next(resource ? CLOSE_FOR_SENDING : OPENRF_FOR_SENDING, doc);
}

void file_out_thread::add_read_ahead()
{
    mReadAheadTried = true;
    BufferPools& pools = mUnit.Pools();
    if (!pools.CreateReadAhead(kReadAheadBuffers + kPackingRoomBuffers)) {
        debugLog(kTransferDebugModule, 2, "file_out_thread: no read-ahead buffers\n");
        return;
    }
    for (size_t i = 0; i < kReadAheadBuffers; ++i)
        mReadBuffers.push_back(&pools.ReadAhead(i));
    for (size_t i = kReadAheadBuffers; i < pools.ReadAheadCount(); ++i) {
        if (mUnit.mCompressionOutThread)
            mUnit.mCompressionOutThread->add_packing_room(&pools.ReadAhead(i));
        else
            mReadBuffers.push_back(&pools.ReadAhead(i));
    }
}

void file_out_thread::open_rf_for_sending(IoRequestPtr request)
{
    DocHandle doc = request->doc;
    if (must_leave(doc)) return;
    const ForkAccess forks = mUnit.Forks();
    OSErr error = forks.OpenRFAsync(*doc, kForkRead, this, false);
    yield_if_due();
    if (must_leave(doc)) return;
    uint64_t start = 0;
    const bool noDisk = tPrf_EngineRuntimeConfigOptions::Instance().GetDebugNoDiskRead();
    if (error == noErr && !noDisk) error = forks.OpenForkState(*doc, true, mOpenedAs);
    if (error == noErr && doc->resumeRsrc && doc->resumeOffset != 0) {
        start = doc->resumeOffset - doc->dataLength;
        error = forks.SetRFPosAsync(*doc, start, this);
    }
    if (error == noErr) {
        doc->rsrcOpen = 1;
        mUnit.QueuePacketToSend(BuildFileNumberPacket(kPSD_OpenResFork, doc->fileNumber, mUnit.CommonVersion(),
                                                      mUnit.Options(mUnit.mSendUsers)));
        mRemaining = doc->rsrcLength - std::min(start, doc->rsrcLength);
        (void)queue_next(READRF, doc);
    } else if (error == kFileNotFound || error == kBadName) {
        if (doc->announcedRsrc != 0) {
            // The resource fork announced went away.
            mUnit.psd_SendKillFile(doc, error);
            return;
        }
        (void)queue_next(CLOSE_FOR_SENDING, doc);
    } else {
        mUnit.psd_SendKillFile(doc, error);
    }
}

void file_out_thread::close_for_sending(IoRequestPtr request)
{
    DocHandle doc = request->doc;
    if (stop_flag() || !doc) return;
    // A file's turn passes on once: a kill further down the pipeline may ask
    // again for a file whose turn has ended.
    if (doc->sendClosed) return;
    doc->sendClosed = 1;
    const ForkAccess forks = mUnit.Forks();
    if (doc->dataFork.IsOpen()) {
        (void)forks.CloseDFAsync(*doc, this);
        yield_if_due();
    }
    if (doc->rsrcFork.IsOpen()) {
        (void)forks.CloseRFAsync(*doc, this);
        yield_if_due();
    }
    doc->folder = plat::HeldFolder();
    if (stop_flag()) return;
    const uint32_t now = GetLocalSeconds();
    doc->duration = std::max<uint32_t>(1, now - doc->startTime);
    if (doc->next) {
        (void)queue_next(OPEN_FOR_SENDING, doc->next);
        return;
    }
    IoRequestPtr final = new_io_request(SEND_FINAL, nullptr, {}, nullptr, 0, 0);
    if (final && mUnit.mCompressionOutThread) mUnit.mCompressionOutThread->queue_request(std::move(final));
}

// ---- compression_out_thread ----------------------------------------------------------------

void compression_out_thread::handle_io_request(IoRequestPtr request)
{
    io_thread::handle_io_request(std::move(request));
    pass_units_in_order(mOutgoing, mUnit.Stats().send.compressTimer, [this] { return pass_front(); });
}

void compression_out_thread::add_packing_room(pool_buffer* buffer)
{
    const size_t at = std::min(buffers_used(), mCompressionBuffers.size());
    mCompressionBuffers.insert(mCompressionBuffers.begin() + static_cast<std::ptrdiff_t>(at), buffer);
    ++mPackingRoom;
}

size_t compression_out_thread::units_in_flight() const
{
    return units_in_flight_with(std::min(buffers_used(), mCompressionBuffers.size()), kUnitsInFlight);
}

void compression_out_thread::pass_in_turn(IoRequestPtr request)
{
    transfer_thread::pass_in_turn(mOutgoing, mUnit.mNetIOThread, std::move(request));
}

void compression_out_thread::compress(IoRequestPtr request)
{
    DocHandle doc = request->doc;
    if (stop_flag() || !doc || doc->killed) return;
    const auto stream = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(doc));
    // Room for one more unit in flight.
    while (doc->isQueued && mOutgoing.Deflating() >= units_in_flight())
        if (!pass_front() || doc->killed) return;
    if (!doc->isQueued || mUnit.mCompression != kCompressorZlib) {
        mOutgoing.AddPlain(Outgoing{std::move(request), nullptr}, stream);
        return;
    }
    const uint32_t n = request->length;
    SendStatistics& stats = mUnit.Stats().send;
    const uint64_t largest = n < 81920 ? uint64_t{n} + 8192 : uint64_t{n} + n / 10;
    pool_buffer* packed = Timed(stats.bufferWait, [&] { return take_buffer(mCompressionBuffers, buffers_used()); });
    if (!packed) return;  // stopped
    Outgoing unit{std::move(request), std::unique_ptr<pool_buffer, ReleaseBuffer>(packed)};
    if (stop_flag() || doc->killed) return;
    if (packed->size < largest) {
        unit.packed.reset();
        mUnit.psd_SendKillFile(doc, kNoMemory);
        return;
    }
    // Room for n bytes only: a unit that does not shrink is sent plain.
    stats.toCompressor += n;
    const uint8_t* in = unit.request->buffer->bytes;
    mOutgoing.Add(std::move(unit), stream, in, n, packed->bytes);
}

bool compression_out_thread::pass_front()
{
    SendStatistics& stats = mUnit.Stats().send;
    // The deflating goes on off the baton; so does the wait for it.
    if (!wait_for_front(mOutgoing, stats.compressTimer)) return false;
    auto [unit, outcome, packedLength, crcKnown, crc] = mOutgoing.TakeFront();
    IoRequestPtr request = std::move(unit.request);
    net_io_thread* const net = mUnit.mNetIOThread;
    if (request->type != COMPRESS) {
        if (net) net->queue_request(std::move(request));
        return true;
    }
    DocHandle doc = request->doc;
    if (doc->killed) return true;
    const uint32_t n = request->length;
    if ((request->flags & kIoCrcWanted) != 0) {
        doc->crc = crcKnown ? static_cast<uint32_t>(crc32_combine(doc->crc, crc, static_cast<z_off_t>(n)))
                            : crc_carried_on(doc->crc, request->buffer->bytes, n);
        if (doc->killed) return true;  // given up meanwhile
    }
    IoRequestPtr send;
    if (outcome == decltype(mOutgoing)::Outcome::Deflated) {
        stats.afterCompression += packedLength;
        send = new_io_request(SENDDATA, doc, {}, unit.packed.get(), static_cast<uint32_t>(packedLength),
                              (request->flags & ~kIoCrcWanted) | kIoCompressed);
        if (send) {
            (void)unit.packed.release();  // the buffer now belongs to the SENDDATA
            send->ratio = Ratio(n, static_cast<uint32_t>(packedLength));
        }
    } else {
        // The rest of this file goes plain.
        if (outcome == decltype(mOutgoing)::Outcome::DidNotShrink) doc->isQueued = 0;
        unit.packed.reset();
        send = new_io_request(SENDDATA, doc, {}, request->buffer, n, request->flags & ~(kIoCompressed | kIoCrcWanted));
        if (send) {
            request->buffer = nullptr;  // the buffer now belongs to the SENDDATA
            send->ratio = kRatioOne;
        }
    }
    if (!send) {
        mUnit.psd_SendKillFile(doc, kNoMemory);
        return true;
    }
    send->method = mUnit.mCompression;
    if (net) net->queue_request(std::move(send));
    return true;
}

// ---- net_io_thread -------------------------------------------------------------------------

uint32_t net_io_thread::largest_part() const
{
    // What the transport takes, within what the block's frame can say of its
    // length (a frame without the 32-bit length ends at 0x7FFF bytes).
    const uint32_t largest = std::min(mUnit.Connection().MaxBlockSize(),
                                      NewBlockDataLimit(mUnit.CommonVersion(), mUnit.Options(mUnit.mSendUsers)));
    return std::max<uint32_t>(largest & ~1u, 2);
}

bool net_io_thread::wait_for_transport(DocHandle doc)
{
    // The connection's thread raises the wait once it has sent enough of
    // what it holds; the bound only brings the stop and kill checks round.
    constexpr uint32_t kCheckMs = 20;
    while (mUnit.Connection().TransportBusy()) {
        if (stop_flag() || (doc && doc->killed)) return false;
        if (!mUnit.Connection().WaitForTransport(kCheckMs)) yield(0);
    }
    return !stop_flag();
}

void net_io_thread::send_info(IoRequestPtr request)
{
    if (stop_flag() || !request->data) return;
    // The packet belongs to the packet layer from here on; its errors are the
    // connection's to handle.
    (void)mUnit.Connection().SendPacket(std::move(request->data), false);
    SendStatistics& stats = mUnit.Stats().send;
    (void)Timed(stats.blocked, [&] { return wait_for_transport(nullptr); });
}

void net_io_thread::do_senddata(IoRequestPtr request)
{
    debugLog(kTransferDebugModule, 2, "do_senddata\n");
    DocHandle doc = request->doc;
    if (stop_flag() || !doc || doc->killed || !request->buffer) return;
    SendStatistics& stats = mUnit.Stats().send;
    const uint32_t largest = largest_part();
    const bool compressed = (request->flags & kIoCompressed) != 0;
    const double ratio = RatioValue(request->ratio);
    const int16_t version = mUnit.CommonVersion();
    uint32_t left = request->length;
    const uint8_t* bytes = request->buffer->bytes;
    while (left != 0) {
        const uint32_t part = std::min(left, largest);
        left -= part;
        if (debugLog_IsEnabled(kTransferDebugModule, 9))
            debugLog_Printf(kTransferDebugModule, 9, "[netio]: sending %u bytes, %u left [pktsize=%u]", part, left,
                            part + 64);
        stats.processing.Start();
        NewBlockPayload block;
        block.compression = !compressed ? kBlockPlain : left == 0 ? kBlockCompressedLast : kBlockCompressedPart;
        block.ratio = request->ratio;
        block.crc = doc->crc;
        block.data = {bytes, part};
        bytes += part;
        Packet packet =
            Timed(stats.creating, [&] { return BuildNewBlock(block, version, mUnit.Options(mUnit.mSendUsers)); });
        if (!packet) {
            stats.processing.Stop();
            mUnit.psd_SendKillFile(doc, kNoMemory);
            return;
        }
        const bool ready = Timed(stats.blocked, [&] { return wait_for_transport(doc); });
        if (!ready) {
            stats.processing.Stop();
            return;
        }
        (void)Timed(stats.sending, [&] { return mUnit.Connection().SendPacket(std::move(packet), true); });
        ++stats.packetsSent;
        stats.uncompressedEquivalent += static_cast<uint64_t>(std::llround(part * ratio));
        stats.ratioSum += ratio;
        stats.bytesSent += part;
        ProgressInfo progress;
        progress.flags = 0x18;
        progress.bytesSoFar = stats.uncompressedEquivalent;
        progress.totalBytes = mUnit.mSendBytes;
        progress.fileNumber = mUnit.mSendFileNumber;
        progress.fileCount = mUnit.mSendCount;
        progress.value3 = mUnit.SendHead() ? mUnit.SendHead()->startTime : 0;
        mUnit.psd_IdleProgress(prog_Sending, prog_Progress, nullptr, &progress);
        stats.processing.Stop();
        yield_if_due();
        if (stop_flag() || doc->killed) return;
    }
}

void net_io_thread::send_final(IoRequestPtr request)
{
    (void)request;
    if (stop_flag()) return;
    mUnit.OutputStatistics();
    mUnit.mSendState = 4;
}
