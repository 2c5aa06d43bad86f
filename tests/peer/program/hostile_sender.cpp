/*
 * Provides a transfer unit that behaves as the engine's own or, for a chosen case, sends a file
 * list and file data that break the transfer rules. The wrapping unit owns the engine's unit, asks
 * for the case at transfer set-up and from then on passes starts, steps and packets to whichever
 * unit is active. The hostile sender is a small state machine: stepping it sends the list, the
 * files and the closing packet, and arriving packets move it from the list to the files and let it
 * finish. What it hears back is reported as text lines beginning with HOSTILE-, which the tests
 * parse.
 */
#include "hostile_sender.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "session/csm.h"
#include "transfer/transfer_connection.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_packets.h"
#include "transfer/transfer_unit.h"

namespace peertest {
namespace {

// One file of the list: its entry as it is announced and the bytes sent.
struct HostileFile {
    RequestSendEntry entry;
    std::string data;
};

// The announced length is the length of the generated data, so a file made here is consistent in
// itself. The rule breaking comes from the names and folders in MakeList or from what SendFiles
// puts on the wire.
HostileFile File(uint32_t id, std::string name, std::string relPath = {}, size_t size = kHostileFileSize)
{
    HostileFile file;
    file.data = HostileData(size);
    file.entry.name = std::move(name);
    file.entry.relPath = std::move(relPath);
    file.entry.dataLength = size;
    file.entry.dataLength32 = static_cast<uint32_t>(size);
    file.entry.fileId32 = id;
    file.entry.fileType = 0x54455854;
    file.entry.createDate = 2'900'000'000u;
    file.entry.modDate = 3'000'000'000u;
    return file;
}

uint32_t CrcOf(std::string_view bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The outside folder as the wire writes a path (':' between folders).
std::string WirePath(const std::string& path)
{
    // The leading slash is turned too: "/t/out" becomes ":t:out".
    std::string wire = path;
    for (char& c : wire)
        if (c == '/') c = ':';
    return wire;
}

// A new case has to be added here and in MakeList and SendFiles. Those two do not reject a name
// they do not know: they list a single f.bin and send it whole.
const char* const kCases[] = {"names",       "resume-past", "blocks-past", "ticket-past", "codec",
                              "refused-sent", "bomb",        "good"};

// Steps run Waiting, List, Decision, Files, Final, Done. psd_idle makes each move except two:
// psd_start_xfer leaves Waiting, and the receiver's decision in RouteTransferPacket leaves
// Decision. Until that decision comes, stepping the unit sends nothing.
class HostileSender final : public TransferUnit {
public:
    HostileSender(CSM& connection, std::string hostileCase, std::string outside,
                  std::function<void(const std::string&)> say)
        : mConnection(MakeCSMTransferConnection(connection)), mCase(std::move(hostileCase)),
          mOutside(std::move(outside)), mSay(std::move(say))
    {
        MakeList();
    }
    // The last line of a call; the tests wait for it to know that the unit is gone, so the
    // callback must still work when the unit is destroyed.
    ~HostileSender() override { mSay("HOSTILE-END"); }

    uint32_t psd_init() override { return 0; }
    void psd_shutdown() override {}
    uint32_t psd_setup_xfer(uint32_t) override { return 0; }
    uint32_t psd_start_xfer(uint32_t) override
    {
        // Only the first start counts; a later one does not send the list again.
        if (mStep == Step::Waiting) mStep = Step::List;
        return 0;
    }
    uint32_t psd_idle(int32_t& phase) override
    {
        switch (mStep) {
            case Step::List:
                SendList();
                mStep = Step::Decision;
                break;
            case Step::Files:
                // A refused list skips the files, but the SendFinal still goes out, so the closing
                // exchange takes place either way.
                if (mAccepted) SendFiles();
                Send(BuildEmptyTransferPacket(kPSD_SendFinal, Options()));
                mStep = Step::Final;
                break;
            case Step::Final:
                // The two closing packets can arrive in either order, so each sets its own flag
                // and Done needs both.
                if (mFinalAcked && mPeerFinalSeen) mStep = Step::Done;
                break;
            default:
                break;
        }
        phase = mStep == Step::Done ? 6 : mStep == Step::Waiting ? 0 : 5;
        return 0;
    }
    void psd_CompleteTransfer() override {}
    void psd_AbortAsyncRecv() override {}
    void psd_AbortAsyncSend() override {}
    void psd_KillUser(int16_t, bool) override {}
    uint32_t GetTransferError() override { return 0; }
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t, uint16_t) override
    {
        switch (type) {
            case kPSD_AckSend: {
                AckSendPacket ack;
                if (!ReadAckSend(frame, Version(), ack)) break;
                // Verdicts are gathered over as many AckSend packets as arrive. A later verdict
                // for the same id replaces the earlier one, and only a packet that carries the
                // decision moves the step on.
                for (const AckSendEntry& entry : ack.entries) {
                    mVerdicts[entry.fileId] = entry.verdict;
                    Say("HOSTILE-VERDICT %" PRIu32 " %" PRIX32, entry.fileId, entry.verdict);
                }
                if (ack.isDecision && mStep == Step::Decision) {
                    mAccepted = ack.decision.accept == 1;
                    Say("HOSTILE-DECISION %u %u", ack.decision.accept, ack.decision.code);
                    mStep = Step::Files;
                }
                break;
            }
            case kPSD_AbortReceive: {
                AbortReceivePayload abort;
                if (ReadAbortReceive(frame, abort)) Say("HOSTILE-ABORT %u %u", abort.reason, abort.error);
                break;
            }
            case kPSD_ReceivedFileACK: {
                ReceivedFileAckPayload ack;
                if (ReadReceivedFileAck(frame, ack)) Say("HOSTILE-ACK %" PRIu32 " %08" PRIX32, ack.fileId, ack.crc);
                break;
            }
            case kPSD_SendFinal:
                // The caller sends nothing: its SendFinal is acknowledged.
                mPeerFinalSeen = true;
                // Answered in any step, so the peer can close its sending side while this one
                // still waits for a decision.
                Send(BuildEmptyTransferPacket(kPSD_SendFinalACK, Options()));
                break;
            case kPSD_SendFinalACK:
                // A receiver that gives up acknowledges before the SendFinal.
                if (mStep == Step::Final) mFinalAcked = true;
                break;
            default:
                break;
        }
        return 0;
    }

private:
    enum class Step { Waiting, List, Decision, Files, Final, Done };

    // The hidden object pointer counts as argument 1, so the format is argument 2 and the values
    // start at 3. Lines longer than 255 characters are cut.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        mSay(line);
    }
    int16_t Version() { return mConnection->CommonVersion(); }
    FrameOptions Options() const
    {
        const uint16_t user = mConnection->RemoteUser();
        // Turns the user number into its bit: user 1 gives 1, user 32 gives 0x80000000. A number
        // outside 1 to 32 gives an empty mask, as shifting by it would be undefined.
        return mConnection->PacketOptions(user >= 1 && user <= 32 ? 1u << (user - 1) : 0);
    }
    void Send(Packet packet)
    {
        if (packet) (void)mConnection->SendPacket(std::move(packet), true);
    }

    void MakeList()
    {
        if (mCase == "names") {
            // Ends at 4,100 bytes: 819 rounds of five bytes make 4,095, still below the limit, so
            // one more is added. This path is long through many short folders, while id 5 has one
            // single folder name of 4,096 bytes.
            std::string manyFolders;
            while (manyFolders.size() < 4096)
                manyFolders += "deep:";
            // The tests refer to these files by id, so the numbering must stay. Ids 10 to 12 aim
            // at the same outside folder in three ways: as a file name, as a folder written with
            // '/', and as a folder in wire form. Id 14 is the ordinary file that must arrive.
            mFiles = {
                File(1, "."),
                File(2, ".."),
                File(3, "ctl\x01name"),
                File(4, "x", "..:..:escape"),
                File(5, "y", std::string(4096, 'd')),
                File(6, "y", manyFolders),
                File(7, "z", "a:\x1b:b"),
                File(8, "planted"),
                File(9, "through", "plantedDir"),
                File(10, mOutside + "/absolute-name"),
                File(11, "absolute-folder", mOutside),
                File(12, "under", WirePath(mOutside)),
                File(13, "dots", "a:..:..:..:.."),
                File(14, "ok.txt"),
            };
        } else if (mCase == "bomb") {
            // Announces 16,777,216 bytes, the same length as the zeros that SendFiles compresses
            // for this case.
            mFiles = {File(1, "f.bin", "", 16u << 20)};
        } else if (mCase == "refused-sent") {
            mFiles = {File(1, "f.bin"), File(2, "..")};
        } else if (mCase == "good") {
            mFiles = {File(1, "good.bin", "", kGoodSize)};
        } else {
            mFiles = {File(1, "f.bin")};
        }
    }

    void SendList()
    {
        RequestSendBuilder packets(Version(), mConnection->NegotiatedDataBlockSize());
        RequestSendHead head;
        head.sequence = 1;
        head.user = mConnection->LocalUser();
        head.listCount = static_cast<uint32_t>(mFiles.size());
        // The head goes with every packet of the list, so the total over all files must be known
        // before the first one is sent.
        for (const HostileFile& file : mFiles)
            head.totalBytes += file.entry.dataLength;
        for (const HostileFile& file : mFiles) {
            // When the next entry does not fit, the entries gathered so far go out without the
            // last mark, and this entry opens the following packet.
            if (!packets.Fits(file.entry)) Send(packets.Finish(head, Options()));
            packets.Append(file.entry);
        }
        head.last = 1;
        Send(packets.Finish(head, Options()));
    }

    void SendNewFile(const HostileFile& file, uint32_t number, uint64_t resume = 0)
    {
        NewFilePayload payload;
        payload.fileIndex = static_cast<uint16_t>(number);
        payload.fileNumber = number;
        payload.fileId = file.entry.fileId32;
        payload.dataLength = file.entry.dataLength;
        payload.createDate = file.entry.createDate;
        payload.modDate = file.entry.modDate;
        payload.fileType = file.entry.fileType;
        payload.resumeOffset = resume;
        Send(BuildNewFile(payload, Options()));
    }
    void SendBlock(std::string_view bytes, uint16_t code, uint32_t crc)
    {
        NewBlockPayload block;
        block.compression = code;
        block.crc = crc;
        block.data = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
        Send(BuildNewBlock(block, Version(), Options()));
    }
    // The file's bytes in plain blocks of at most 60,000 bytes, each with the
    // running CRC.
    void SendData(const HostileFile& file)
    {
        // Carried from block to block, so each CRC covers the file from its start. A file of
        // 130,000 bytes goes out as 60,000, 60,000 and 10,000 bytes, and the third CRC equals that
        // of the whole file. An empty file sends no block.
        uint32_t crc = 0;
        for (size_t at = 0; at < file.data.size(); at += 60'000) {
            const std::string_view part = std::string_view(file.data).substr(at, 60'000);
            crc = static_cast<uint32_t>(
                crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
            SendBlock(part, kBlockPlain, crc);
        }
    }

    void SendFiles()
    {
        // Safe on every case, since each branch of MakeList puts at least one file in the list.
        const HostileFile& first = mFiles.front();
        if (mCase == "resume-past") {
            // The whole file follows a resume offset of 5,000, so the data ends 5,000 bytes past
            // the announced length.
            SendNewFile(first, 1, 5000);
            SendBlock(first.data, kBlockPlain, CrcOf(first.data));
        } else if (mCase == "blocks-past") {
            SendNewFile(first, 1);
            // The first copy already fills the announced length, which leaves no room for the
            // second.
            SendBlock(first.data, kBlockPlain, 0);
            SendBlock(first.data, kBlockPlain, 0);
        } else if (mCase == "ticket-past") {
            SendNewFile(first, 1);
            const std::vector<uint8_t> bytes(20, 'j');
            // Built as a valid piece first, 80 + 20 = 100, and altered afterwards. Both offsets
            // fit in one byte, so changing that byte is enough; its place depends on the packet
            // form of the common version and must follow any change of that layout.
            Packet piece = BuildTextPiece(kPSD_SendJobTicket, {100, 80, bytes}, Version(), Options());
            // The piece's offset becomes 90: its 20 bytes end past the total of 100.
            if (piece) piece.data()[kPacketInfoSize + (Version() >= kTransferVersionSecondForm ? 4 : 3)] = 90;
            Send(std::move(piece));
            SendData(first);
        } else if (mCase == "refused-sent") {
            // The refused file, whatever the receiver said.
            SendNewFile(mFiles[1], 2);
            SendData(mFiles[1]);
        } else if (mCase == "codec") {
            SendNewFile(first, 1);
            // The data and its CRC are correct; only the compression code differs from the plain
            // blocks of SendData.
            SendBlock(first.data, 7, CrcOf(first.data));
        } else if (mCase == "bomb") {
            const std::string zeros(16u << 20, '\0');
            // The worst-case size, so the compressed data has room. compress2 then sets `size` to
            // the length really used, and the buffer is cut to it.
            uLongf size = compressBound(zeros.size());
            std::string packed(size, '\0');
            (void)compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                            reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9);
            packed.resize(size);
            SendNewFile(first, 1);
            // Deflate packs zeros by about a thousand to one, so a block of some 16 KB expands to
            // 16 MiB. The CRC is taken over the expanded bytes.
            SendBlock(packed, kBlockCompressedLast, CrcOf(zeros));
        } else {
            // Every file the receiver took, whole.
            uint32_t number = 0;
            for (const HostileFile& file : mFiles) {
                const auto verdict = mVerdicts.find(file.entry.fileId32);
                // A file without a verdict counts as refused. Numbers are given only to files that
                // are sent: if ids 1 to 9 are refused, id 10 goes out as number 1.
                if (verdict == mVerdicts.end() || !(verdict->second & kVerdictAccepted)) continue;
                SendNewFile(file, ++number);
                SendData(file);
            }
        }
    }

    std::unique_ptr<TransferConnection> mConnection;
    std::string mCase;
    std::string mOutside;
    std::function<void(const std::string&)> mSay;
    std::vector<HostileFile> mFiles;
    std::map<uint32_t, uint32_t> mVerdicts;
    Step mStep = Step::Waiting;
    bool mAccepted = false;
    bool mPeerFinalSeen = false;
    bool mFinalAcked = false;
};

// The test peer's unit: the engine's own until the peer is authenticated;
// then, when a hostile case is chosen, the hostile sender for the rest of
// the connection (the engine's own unit, never started, is ended with it).
class SwitchingUnit final : public TransferUnit {
public:
    SwitchingUnit(CSM& connection, std::function<HostileChoice()> choose, std::function<void(const std::string&)> say,
                  uint32_t recordWaitMs, std::function<void()> beforeTeardown, PeerUnitWatch watch)
        : mConnection(connection),
          mOwn(MakeTransferUnit(connection)),
          mChoose(std::move(choose)),
          mSay(std::move(say)),
          mBeforeTeardown(std::move(beforeTeardown)),
          mWatch(std::move(watch))
    {
        // A wait of 0 keeps the engine's own setting.
        if (auto* own = dynamic_cast<FT*>(mOwn.get()); own && recordWaitMs != 0) own->mRecordWaitMs = recordWaitMs;
    }

    uint32_t psd_init() override { return mOwn->psd_init(); }
    void psd_shutdown() override { mOwn->psd_shutdown(); }
    uint32_t psd_setup_xfer(uint32_t who) override
    {
        // The engine's own unit is set up even when a hostile case follows, and its error is the
        // one returned. The choice is made here and not at construction, so it can change until
        // the transfer is set up.
        const uint32_t error = mOwn->psd_setup_xfer(who);
        const HostileChoice choice = mChoose();
        if (!choice.hostileCase.empty())
            mHostile = std::make_unique<HostileSender>(mConnection, choice.hostileCase, choice.outside, mSay);
        return error;
    }
    uint32_t psd_start_xfer(uint32_t who) override
    {
        // Only the engine's own list can be held. The start is still passed on; it is psd_idle
        // that keeps the unit from being stepped.
        mListWaits = !mHostile && mWatch.holdList && mWatch.holdList();
        return Active().psd_start_xfer(who);
    }
    uint32_t psd_idle(int32_t& phase) override
    {
        // A list that waits: the unit is not stepped (it sends its list in
        // its first steps) until the caller has begun.
        if (mListWaits) {
            if (!mCallerBegan) {
                // Repeats the phase of the last real step, which is 0 before the first one.
                phase = mLastPhase;
                return 0;
            }
            mListWaits = false;
            if (mWatch.listHeld) mWatch.listHeld();
        }
        const uint32_t error = Active().psd_idle(phase);
        mLastPhase = phase;
        return error;
    }
    void psd_CompleteTransfer() override { mOwn->psd_CompleteTransfer(); }
    void psd_AbortAsyncRecv() override { mOwn->psd_AbortAsyncRecv(); }
    void psd_AbortAsyncSend() override { mOwn->psd_AbortAsyncSend(); }
    void psd_KillUser(int16_t user, bool sendPacket) override
    {
        // Runs for both kinds of sender and before the engine's unit lets go of the user, so the
        // callback still finds that unit's state in place.
        if (mBeforeTeardown) mBeforeTeardown();
        if (!mHostile) mOwn->psd_KillUser(user, sendPacket);
    }
    uint32_t GetTransferError() override { return Active().GetTransferError(); }
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t sender,
                                 uint16_t format) override
    {
        // Any packet type counts as the caller's beginning; a held list is then released at the
        // next psd_idle.
        mCallerBegan = true;
        // Reported before the engine's unit handles the packet, so these lines precede whatever it
        // does in answer.
        if (type == kPSD_AckSend && !mHostile && mWatch.sayVerdicts && mWatch.sayVerdicts()) SayVerdicts(frame);
        return Active().RouteTransferPacket(frame, type, sender, format);
    }

private:
    TransferUnit& Active() { return mHostile ? *mHostile : *mOwn; }

    // The caller's answers on the list the engine's own unit sent.
    void SayVerdicts(std::span<const uint8_t> frame)
    {
        auto* own = dynamic_cast<FT*>(mOwn.get());
        AckSendPacket ack;
        // The version needed to read the packet comes from the engine's unit; if that is not an
        // FT, nothing is reported.
        if (!own || !ReadAckSend(frame, own->CommonVersion(), ack)) return;
        char line[128];
        for (const AckSendEntry& entry : ack.entries) {
            std::snprintf(line, sizeof line, "VERDICT %" PRIu32 " %" PRIX32 " %" PRIu64, entry.fileId, entry.verdict,
                          entry.resumeOffset);
            mSay(line);
        }
        if (ack.isDecision) {
            std::snprintf(line, sizeof line, "DECISION %u %u", ack.decision.accept, ack.decision.code);
            mSay(line);
        }
    }

    CSM& mConnection;
    std::unique_ptr<TransferUnit> mOwn;
    // Works with its own copy of mSay. Members are destroyed in reverse order, so this unit's mSay
    // is already gone when the hostile sender reports its end.
    std::unique_ptr<TransferUnit> mHostile;
    std::function<HostileChoice()> mChoose;
    std::function<void(const std::string&)> mSay;
    std::function<void()> mBeforeTeardown;
    PeerUnitWatch mWatch;
    bool mListWaits = false;
    bool mCallerBegan = false;
    int32_t mLastPhase = 0;
};

}  // namespace

bool IsHostileCase(const std::string& name)
{
    for (const char* known : kCases)
        if (name == known) return true;
    return false;
}

std::unique_ptr<TransferUnit> MakePeerTransferUnit(CSM& connection, std::function<HostileChoice()> choose,
                                                   std::function<void(const std::string&)> say, uint32_t recordWaitMs,
                                                   std::function<void()> beforeTeardown, PeerUnitWatch watch)
{
    // Nothing is chosen yet: the callbacks run later, during the connection, so whatever they
    // refer to must live as long as the unit.
    return std::make_unique<SwitchingUnit>(connection, std::move(choose), std::move(say), recordWaitMs,
                                           std::move(beforeTeardown), std::move(watch));
}

}  // namespace peertest
