// Helpers of the connection tests: handles over loopback, pumping both ends
// of a pair, random byte streams checked by SHA-256, child processes (socat,
// UDT's sample programs) started on 127.0.0.1 and stopped by their process id.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cpi/cpi.h"
#include "support/hang_limit.h"

class NetStreamObject;

// The volume of the long transfers: smaller under the sanitizers, and
// smallest for UDT under ThreadSanitizer, where UDT's own uninstrumented
// threads slow its congestion control to a crawl.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kBigTransfer = 8ull << 20;
#else
inline constexpr uint64_t kBigTransfer = 64ull << 20;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kBigUdtTransfer = 256ull << 10;
#else
inline constexpr uint64_t kBigUdtTransfer = kBigTransfer;
#endif

// Starts the TCP and UDT libraries and shortens the shutdown waits.
void StartConnectionLibraries();

// A new handle of the tool with that display name ("TCP/IP", "UDT").
tCPIPtr NewHandle(const char* toolName);
NetStreamObject* ObjectOf(tCPIPtr conn);

// Polls `conn` (Idle, then Status) until `done(status, available)` holds or
// `timeout` passes; false on time-out.
bool PollUntil(tCPIPtr conn, const std::function<bool(uint32_t status, int32_t available)>& done,
               std::chrono::milliseconds timeout = testlimits::kHangLimit);

// 127.0.0.1 at `port` (host order; 0: the system chooses when bound).
sockaddr_in LoopbackAddress(uint16_t port = 0);

// A listening handle on 127.0.0.1 with a port of the system's choice.
tCPIPtr ListenOnLoopback(const char* toolName, uint16_t& port);
// A calling handle connected to 127.0.0.1:port (Idle until open).
tCPIPtr ConnectToLoopback(const char* toolName, uint16_t port);
// Listener and caller, accepted and open: {server, client}.
std::pair<tCPIPtr, tCPIPtr> ConnectedPair(const char* toolName);

// Deterministic pseudo-random bytes.
class ByteSource {
public:
    explicit ByteSource(uint64_t seed) : mState(seed | 1) {}
    uint64_t Next();
    void Fill(uint8_t* data, size_t length);

private:
    uint64_t mState;
};

// SHA-256 over a byte stream, as lower-case hex.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    void Update(const void* data, size_t length);
    std::string Final();

private:
    void* mContext;
};
std::string Sha256Of(const std::vector<uint8_t>& data);
std::string Sha256OfFile(const std::string& path);

// One direction of a pumped transfer: random-sized writes of `total` bytes.
struct PumpSide {
    tCPIPtr conn = nullptr;
    uint64_t total = 0;  // bytes to send
    uint64_t seed = 1;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint32_t maxWrite = 300000;  // larger than the ring: exercises the reserve
    Sha256 sentHash;
    Sha256 receivedHash;
    ByteSource source{1};
    std::vector<uint8_t> chunk;
};
// Moves data both ways until each side sent its total and received the
// other's; false on a stall of `stallLimit`.
bool PumpBothWays(PumpSide& a, PumpSide& b, std::chrono::milliseconds stallLimit = testlimits::kHangLimit);

// A child process; stopped (SIGTERM, then SIGKILL) and reaped when destroyed.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null");
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept : mPid(other.mPid) { other.mPid = -1; }
    ChildProcess& operator=(ChildProcess&&) = delete;

    bool Running() const { return mPid > 0; }
    pid_t Pid() const { return mPid; }
    // Waits up to `timeout` for the child to exit; its exit status, or -1.
    int Wait(std::chrono::milliseconds timeout);
    void Stop();

private:
    pid_t mPid = -1;
};

// A port that was free on 127.0.0.1 a moment ago (TCP or UDP).
uint16_t FreePort(bool udp);
// Whether a program is on the PATH.
bool HaveProgram(const std::string& name);
// A fresh temporary folder for one test.
std::string TempFolder();
