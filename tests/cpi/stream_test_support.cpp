/*
 * Gives the stream tests connected handles, reproducible traffic, hashes and helper processes.
 * Handles are driven by polling: CPI_Idle moves a connection on, CPI_Status reports it, and a
 * predicate or a byte count decides when to stop. PumpBothWays sends pseudo-random bytes in both
 * directions and hashes what was sent and received, so a caller can compare the two ends. Handles
 * returned to a caller are the caller's to dispose of, while the helpers dispose of them when a
 * setup fails.
 */
#include "stream_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "cpi/net_stream.h"
#include "cpi/stream_objects.h"
#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "support/spawned_output.h"

extern char** environ;

void StartConnectionLibraries()
{
    // The libraries are shared by the whole process and are started once. NewHandle calls this
    // every time, so a test that gets its handles there need not.
    static bool started = false;
    if (started) return;
    started = true;
    InitTCPLibrary();
    InitUDTLibrary();
    SetNetStreamTimeouts({500, 500});
    UDTProvider::SetLingerSeconds(2);
}

tCPIPtr NewHandle(const char* toolName)
{
    StartConnectionLibraries();
    return CPI_New(CPI_FindToolIndex(toolName), nullptr, nullptr, nullptr, nullptr);
}

NetStreamObject* ObjectOf(tCPIPtr conn)
{
    // Gives null when the handle's object is not a net stream, so the helpers below need a tool
    // name that makes one.
    return dynamic_cast<NetStreamObject*>(conn->object);
}

bool PollUntil(tCPIPtr conn, const std::function<bool(uint32_t, int32_t)>& done, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        CPI_Idle(conn);
        int32_t available = 0;
        uint32_t status = 0;
        (void)CPI_Status(conn, available, status);
        // The condition is tested before the clock, so it is evaluated at least once even with a
        // timeout of zero.
        if (done(status, available)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

tCPIPtr ListenOnLoopback(const char* toolName, uint16_t& port)
{
    tCPIPtr conn = NewHandle(toolName);
    if (!conn) return nullptr;
    if (CPI_SetConfig(conn, "127.0.0.1#0") != 0 || CPI_Listen(conn) != 0) {
        CPI_Dispose(conn);
        return nullptr;
    }
    // Port 0 in the configuration lets the system choose, so the real number is known only after
    // CPI_Listen has succeeded.
    port = ObjectOf(conn)->LocalPort();
    return conn;
}

tCPIPtr ConnectToLoopback(const char* toolName, uint16_t port)
{
    tCPIPtr conn = NewHandle(toolName);
    if (!conn) return nullptr;
    std::string config = "127.0.0.1#" + std::to_string(port);
    // The wait ends when the connection is open or no longer opening, so a refused connection does
    // not use up the timeout. That makes a true result ambiguous, and the status is read again
    // below to tell the two apart.
    bool open = CPI_SetConfig(conn, config.c_str()) == 0 && CPI_Open(conn) == 0 &&
                PollUntil(conn, [](uint32_t s, int32_t) { return (s & cpiStatusOpen) || !(s & cpiStatusOpening); });
    int32_t available = 0;
    uint32_t status = 0;
    if (!open || CPI_Status(conn, available, status) != 0 || !(status & cpiStatusOpen)) {
        CPI_Dispose(conn);
        return nullptr;
    }
    return conn;
}

std::pair<tCPIPtr, tCPIPtr> ConnectedPair(const char* toolName)
{
    uint16_t port = 0;
    tCPIPtr server = ListenOnLoopback(toolName, port);
    if (!server) return {nullptr, nullptr};
    tCPIPtr client = NewHandle(toolName);
    std::string config = "127.0.0.1#" + std::to_string(port);
    if (!client || CPI_SetConfig(client, config.c_str()) != 0 || CPI_Open(client) != 0) {
        CPI_Dispose(client);
        CPI_Dispose(server);
        return {nullptr, nullptr};
    }
    // Both ends run on this thread, so the order matters: the server is polled until the call
    // arrives and accepts it, and only then is the client polled until it is open.
    bool incoming = PollUntil(server, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; });
    if (incoming) (void)CPI_Accept(server);
    bool open = incoming && PollUntil(client, [](uint32_t s, int32_t) { return (s & cpiStatusOpen) != 0; });
    if (!open) {
        CPI_Dispose(client);
        CPI_Dispose(server);
        return {nullptr, nullptr};
    }
    return {server, client};
}

// A xorshift generator: the same seed gives the same sequence. The state must not be 0, because
// every step would leave it at 0. From state 1 the three steps give 8193, 8257 and 1082269761.
uint64_t ByteSource::Next()
{
    mState ^= mState << 13;
    mState ^= mState >> 7;
    mState ^= mState << 17;
    return mState;
}

void ByteSource::Fill(uint8_t* data, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v = Next();
        std::memcpy(data + i, &v, 8);
    }
    // The tail uses up a whole value: 20 bytes take three, the last for only 4 bytes. Two calls of
    // 4 bytes therefore do not give the same data as one call of 8.
    if (i < length) {
        uint64_t v = Next();
        std::memcpy(data + i, &v, length - i);
    }
}

Sha256::Sha256() : mContext(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(mContext), EVP_sha256(), nullptr);
}
Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(mContext));
}
void Sha256::Update(const void* data, size_t length)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(mContext), data, length);
}
std::string Sha256::Final()
{
    // A SHA-256 digest has 32 bytes, which become 64 lower-case hex digits. The context is
    // finished afterwards, so no further Update may follow.
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(mContext), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string Sha256Of(const std::vector<uint8_t>& data)
{
    Sha256 hash;
    hash.Update(data.data(), data.size());
    return hash.Final();
}

std::string Sha256OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Sha256 hash;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and ends the loop, but its bytes still count, which
        // is why gcount is used and not the buffer size. A file that cannot be opened gives the
        // hash of empty input.
        hash.Update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    return hash.Final();
}

namespace {

// One step of one side: write what fits, read what waits. True when it moved bytes.
bool Step(PumpSide& side, PumpSide& peer, std::vector<uint8_t>& readBuffer)
{
    bool moved = false;
    CPI_Idle(side.conn);
    int32_t available = 0;
    uint32_t status = 0;
    (void)CPI_Status(side.conn, available, status);
    if (side.sent < side.total && !(status & cpiStatusWritePending) && (status & cpiStatusOpen)) {
        // Picks 1 to maxWrite bytes but never more than are left. With maxWrite 1000, a drawn
        // value of 2500 gives 501, or 200 if only 200 remain. maxWrite must not be 0.
        uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(1 + side.source.Next() % side.maxWrite, side.total - side.sent));
        side.chunk.resize(length);
        side.source.Fill(side.chunk.data(), length);
        int32_t count = static_cast<int32_t>(length);
        if (CPI_Write(side.conn, side.chunk.data(), count) == 0) {
            // Hashed and counted only once the write has succeeded, so the hash covers exactly the
            // bytes handed over. A refused chunk is dropped and the next try draws new data.
            side.sentHash.Update(side.chunk.data(), length);
            side.sent += length;
            moved = true;
        }
    }
    if (available > 0) {
        int32_t count =
            static_cast<int32_t>(std::min<size_t>(readBuffer.size(), 1 + side.source.Next() % readBuffer.size()));
        // The count goes in as the most to read and comes back as the bytes actually read.
        if (CPI_Read(side.conn, readBuffer.data(), count) == 0 && count > 0) {
            side.receivedHash.Update(readBuffer.data(), static_cast<size_t>(count));
            side.received += static_cast<uint64_t>(count);
            moved = true;
        }
    }
    (void)peer;
    return moved;
}

}  // namespace

bool PumpBothWays(PumpSide& a, PumpSide& b, std::chrono::milliseconds stallLimit)
{
    a.source = ByteSource(a.seed);
    b.source = ByteSource(b.seed);
    std::vector<uint8_t> readBuffer(200000);
    auto lastMove = std::chrono::steady_clock::now();
    // Each side is done when it has sent its own total and received the other's. Comparing the
    // hashes is left to the caller.
    while (a.sent < a.total || b.sent < b.total || a.received < b.total || b.received < a.total) {
        bool moved = Step(a, b, readBuffer);
        // The call stands before the || so that the second side takes its step even when the first
        // one has moved bytes.
        moved = Step(b, a, readBuffer) || moved;
        if (moved) {
            lastMove = std::chrono::steady_clock::now();
        } else {
            // The limit runs from the last progress, not from the start, so a slow but steady
            // transfer is not cut off.
            if (std::chrono::steady_clock::now() - lastMove > stallLimit) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile)
    : mPid(testspawn::SpawnWithOutput(argv, outputFile))
{
}

ChildProcess::~ChildProcess()
{
    Stop();
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGTERM (15) gives
// 143. -1 means that there is no child or that it is still running at the timeout.
int ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (mPid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(mPid, &status, WNOHANG);
        if (done == mPid) {
            // Once reaped, the process number may be given to another process, so it is forgotten
            // and Stop cannot signal a stranger.
            mPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Stop()
{
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    // Wait also returns -1 when nothing is left to wait for, so mPid is checked as well before the
    // harder signal is sent.
    if (Wait(std::chrono::seconds(2)) == -1 && mPid > 0) {
        ::kill(mPid, SIGKILL);
        (void)Wait(std::chrono::seconds(5));
    }
}

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds a socket, reads back the port the system gave it and closes it again. The port is free at
// that moment but not reserved, so another process may take it before the caller does. 0 means
// failure.
uint16_t FreePort(bool udp)
{
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress();
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool HaveProgram(const std::string& name)
{
    std::string command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string TempFolder()
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vd_cpi_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // On failure the result is the shared /tmp itself, so a caller must not assume that the folder
    // is its own to delete.
    return made ? std::string(made) : std::string("/tmp");
}
