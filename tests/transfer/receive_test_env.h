// A receiving transfer unit fed by a sender the test plays packet by packet:
// the unit is the listener of a TransferPair with a receive folder and the
// right to receive; the test builds the sender's packets (file list, files,
// blocks, the end) and reads what the unit answered from its outbox.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cooperative_thread.h"
#include "session/csm_test_env.h"
#include "transfer/transfer_packets.h"
#include "transfer_test_env.h"

namespace recvtest {

// One file of the sender's list and the bytes it sends.
struct SentFile {
    SentFile(std::string name_, std::string relPath_, std::string data_, uint32_t fileId_, std::string rsrc_ = {})
        : name(std::move(name_)), relPath(std::move(relPath_)), data(std::move(data_)), fileId(fileId_),
          rsrc(std::move(rsrc_))
    {
    }
    std::string name;  // wire form (UTF-8 from version 53)
    std::string relPath;
    std::string data;
    uint32_t fileId = 0;
    std::string rsrc;
    uint32_t modDate = 3'000'000'000u;
    uint32_t createDate = 2'900'000'000u;
    uint64_t announcedData = UINT64_MAX;  // the data length announced (default: the data's)
    std::string forwardTo;           // the contact the file is to be forwarded to
    std::string originatingContact;  // the contact the file came from
};

// What the unit answered.
struct Answers {
    std::map<uint32_t, AckSendEntry> verdicts;  // by file id
    bool decided = false;
    AckSendDecision decision;
    std::vector<ReceivedFileAckPayload> acks;
    std::vector<AbortReceivePayload> aborts;
    int finalAcks = 0;
};

class ReceiveTest : public csmtest::DatabaseTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the receiving unit at `version` (receive folder `recv`); without
    // `mayReceive` the peer is a contact that may not send files here. `who`
    // names another sender's contact (with the right to send files here).
    void Start(int16_t version = 56, bool mayReceive = true, uint32_t who = 0);
    FT& Unit() { return mPair->listenerUnit(); }
    transfertest::FakeTransferConnection& Connection() { return mPair->listener(); }
    // Takes the unit started last out of the fixture, as it stands (another
    // call's receive); the next Start makes a new one. Whoever takes it ends
    // it (its psd_shutdown) before it goes.
    std::unique_ptr<transfertest::TransferPair> TakePair() { return std::move(mPair); }
    // Makes the unit of `other` (one TakePair took out) the one the test
    // plays the sender of and puts the current one in its place: two
    // receives of one process, their packets interleaved. What was read of
    // the unit before is forgotten.
    void SwapPair(std::unique_ptr<transfertest::TransferPair>& other);

    // Delivers a packet as the sender (user 1) sends it.
    void Deliver(Packet packet);
    FrameOptions Options() const { return FrameOptions{1, 8192}; }
    int16_t Version() const { return mVersion; }

    // The file list in one or more RequestSend packets (the last one last);
    // `beforeLast` runs before the last packet is delivered.
    void SendList(const std::vector<SentFile>& files, uint16_t sequence = 1,
                  const std::function<void()>& beforeLast = {});
    // The RequestSend packets of that list, for the test to deliver as it will.
    std::vector<Packet> ListPackets(const std::vector<SentFile>& files, uint16_t sequence = 1) const;
    RequestSendEntry EntryOf(const SentFile& file) const;
    // What a partial file of `file` sent by the fixture's sender (the
    // contact "sender", which calls this side: its file ids name one upload
    // each, and the mark keeps none) was begun from, as its mark records it.
    static PartialSource SourceOf(const SentFile& file);
    // NewFile for `file` (its number in the list from 1), with `resume`.
    void SendNewFile(const SentFile& file, uint32_t number, uint64_t resume = 0);
    // The file's data from `from` in plain NewBlocks of at most `unit` bytes,
    // each carrying the running CRC (from `from`); then its resource fork.
    void SendData(const SentFile& file, uint64_t from = 0, size_t unit = 129'876);
    // The data as one zlib unit split over `parts` NewBlocks (codes 3 ... 4).
    void SendCompressed(const std::string& data, uint32_t crc, int parts = 1);
    void SendBlock(std::string_view bytes, uint16_t code, uint32_t crc);
    void SendFinal();
    // The whole exchange for `files`: list, each file the list accepts
    // (from the offset this side offered, where it offered to resume it),
    // SendFinal.
    void SendAll(const std::vector<SentFile>& files);
    // The file's list, its NewFile and its first `bytes` bytes (in blocks
    // of 100,000), then the sender's abort.
    void SendPartThenAbort(const SentFile& file, size_t bytes = 700'000);

    // Lets the receive threads work until nothing moves.
    void Settle();
    // Reads (and forgets) what the unit sent since the last call, into mAnswers.
    Answers& Read();

    std::string recv;     // the receive folder
    std::string outside;  // a folder beside it, which nothing may reach
    uint32_t contact = 0;   // the sender's contact
    uint32_t stranger = 0;  // a contact without the right to send files here
    Answers mAnswers;

private:
    std::unique_ptr<transfertest::TransferPair> mPair;
    int16_t mVersion = 56;
};

// A cooperative thread that counts the turns it gets while it lives: each
// turn it counts one, calls `onTurn` (when given) and yields the baton at
// once. Made and destroyed on the main thread after
// CooperativeThread::Initialize.
class TurnCounter {
public:
    explicit TurnCounter(std::function<void()> onTurn = {});
    ~TurnCounter();
    TurnCounter(const TurnCounter&) = delete;
    TurnCounter& operator=(const TurnCounter&) = delete;
    uint64_t Turns() const { return mTurns.load(); }

private:
    static void Run(void* self);
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mTurns{0};
    std::function<void()> mOnTurn;
    CooperativeThreadInfo* mThread = nullptr;
};

uint32_t Crc(std::string_view bytes, uint32_t crc = 0);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Present(const std::string& path);
// Bytes that do not compress (a fixed pseudo-random sequence).
std::string Noise(size_t size, uint32_t seed = 1);
// Names of every entry below `folder`, relative, sorted (the stream store left out).
std::vector<std::string> Tree(const std::string& folder);
// Status of the file records of `contact` named `name` (sorted).
std::vector<uint16_t> Statuses(uint32_t contact, const std::u16string& name);

}  // namespace recvtest
