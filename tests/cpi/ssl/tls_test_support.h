// Helpers of the TLS tests: certificates made with the openssl command, a
// fake security set-up, a stream transport over a plain loopback socket, and
// openssl s_server / s_client peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpi/ssl/ssl_object.h"
#include "cpi/ssl/ssl_transport.h"
#include "support/hang_limit.h"

namespace tls_test {

// The folder of the test certificates (made once per build tree).
const std::string& CertDir();
// A new empty folder for one test.
std::string NewTempDir(const std::string& tag);

// The security set-up the TLS object asks (certificate, key, password, root
// folder), installed while the object lives.
class FakeSecurity {
public:
    FakeSecurity(const std::string& certificate, const std::string& key, const std::string& password,
                 const std::string& rootFolder, bool allowed = true);
    ~FakeSecurity();
};

// A transport over a plain non-blocking socket on 127.0.0.1. The send side
// buffers what Write takes and reports "write pending" while it holds
// `sendLimit` bytes or more (a tiny limit forces the TLS writes to wait).
class SocketTransport : public SSLTransport {
public:
    explicit SocketTransport(size_t sendLimit = 256 * 1024);
    ~SocketTransport() override;

    int16_t Initialize() override { return 0; }
    int16_t Cleanup() override;
    void Idle() override;
    int16_t Open(uint16_t localPort, uint32_t localAddress) override;
    int16_t Listen() override;
    int16_t Accept(bool cancelListener) override;
    int16_t Abort() override;
    int16_t Close(int16_t value) override;
    int16_t Status(int32_t& available, uint32_t& word) override;
    int16_t Read(void* buffer, int32_t& length) override;
    int16_t Write(const void* data, int32_t& length) override;
    int16_t GetConfig(std::string& text) override;
    int16_t SetConfig(const std::string& text) override;
    int16_t SetConfigFromStream(std::istream& stream) override;
    void Default() override;
    int16_t Validate() override { return 0; }
    int16_t Blondie(std::string& text) override;
    int16_t ErrorText(int16_t& code, std::string& text) override;
    void GetError(std::string& text) override { text.clear(); }
    int16_t GetInfo(const std::string& key, std::string& answer) override;
    int16_t SetThrottleRateInfo(const ThrottleSettings&) override { return 0; }
    int16_t GetThrottleRateInfo(ThrottleReport& report, double) override
    {
        report = ThrottleReport{};
        return 0;
    }
    int SocketHandle() override { return mSocket; }
    uint32_t LocalAddress() override;
    uint16_t LocalPort() override;
    uint32_t RemoteAddress() override;
    uint16_t RemotePort() override;
    std::string ListeningAddressText() override;

    // The port a listening transport waits on.
    uint16_t ListenPort() const { return mListenPort; }
    // Bytes that Read and Write moved while their caller held the
    // cooperative baton.
    size_t BytesMovedHoldingBaton() const { return mBytesHoldingBaton; }

private:
    void Pump();

    size_t mSendLimit;
    std::string mAddress = "127.0.0.1";
    uint16_t mPort = 50000;
    int mSocket = -1;
    int mListener = -1;
    uint16_t mListenPort = 0;
    bool mIncoming = false;
    bool mOpen = false;
    bool mPeerClosed = false;
    bool mFailed = false;
    std::deque<char> mReceived;
    std::deque<char> mToSend;
    size_t mBytesHoldingBaton = 0;
};

// A TLS object over a SocketTransport, initialised.
std::unique_ptr<SSLObject> NewSSLObject(size_t sendLimit = 256 * 1024, SocketTransport** transport = nullptr);

// Drives objects' Idle until `done` or `seconds` pass (by default the hang
// limit); false on time-out.
template <class Done>
bool DriveUntil(std::initializer_list<SSLObject*> objects, Done done, double seconds = testlimits::kHangLimitSeconds);

// Reads what the object holds now, in reads of up to 64 KiB, until about
// `limit` bytes came or nothing is left; the first non-zero code of a status
// poll or read.
int16_t ReadAvailable(SSLObject& object, std::string& into, size_t limit = 1 << 20);

// A child process with its standard input and output on pipes; its output
// (both streams) is collected in a file. Killed and reaped when destroyed.
class Peer {
public:
    Peer(const std::vector<std::string>& arguments, const std::string& outputFile);
    ~Peer();
    // Waits until the output holds `text`; false after `seconds`.
    bool WaitForOutput(const std::string& text, double seconds = testlimits::kHangLimitSeconds);
    std::string Output() const;
    // The port of the "ACCEPT host:port" line of openssl s_server.
    uint16_t AcceptPort(double seconds = testlimits::kHangLimitSeconds);
    void CloseInput();
    // Waits for the process to end; its exit status, or -1 on time-out.
    int Wait(double seconds = testlimits::kHangLimitSeconds);
    int InputFd() const { return mInput; }

private:
    pid_t mPid = -1;
    int mInput = -1;
    std::string mOutputFile;
    bool mReaped = false;
};

// A plain TCP peer on 127.0.0.1 for one call: `serve` runs on its thread
// with the accepted socket, which is closed when `serve` answers false, or
// else when the peer is destroyed.
class PlainPeer {
public:
    explicit PlainPeer(std::function<bool(int socket)> serve);
    ~PlainPeer();
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;
    // 0 when it could not listen.
    uint16_t Port() const { return mPort; }

private:
    int mListener = -1;
    int mAccepted = -1;
    uint16_t mPort = 0;
    std::thread mThread;
};

// Runs a command (no shell); its exit status.
int Run(const std::vector<std::string>& arguments, std::string* output = nullptr);

}  // namespace tls_test

template <class Done>
bool tls_test::DriveUntil(std::initializer_list<SSLObject*> objects, Done done, double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
        for (SSLObject* object : objects)
            object->Idle();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
