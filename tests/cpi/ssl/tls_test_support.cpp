/*
 * Supplies what TLS tests need around the object under test: commands run as child processes,
 * certificates made by a script, security callbacks that answer from one shared state, and a
 * stream transport over a plain TCP socket. In the transport, Open connects, or Listen, Status and
 * Accept in that order take a call. Pump then moves bytes between the socket and two queues, on
 * which Read and Write work. Bytes move during Status, Idle or Write, so a test has to keep
 * polling. NewSSLObject puts such a transport under a TLS object, and ReadAvailable drains that
 * object.
 */
#include "tls_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/cooperative_thread.h"
#include "runtime/security_folder_services.h"
#include "runtime/text_encodings.h"

namespace tls_test {

// ---- files and processes

namespace {

// In a forked child: runs the program arguments[0] (looked up in PATH) with
// the arguments, or ends the child with status 127.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the list by this null pointer. The other entries point into the
    // caller's strings, which live until the new program replaces the process.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Unlike exit, this skips the exit handlers and stdio buffers copied from the parent, so the
    // parent's pending output is not written twice.
    _exit(127);
}

}  // namespace

// Standard output and error share one pipe, so the text keeps the order in which the child wrote
// it. The result is -1 without a pipe or when a signal ended the child, and 127 when the program
// could not be started.
int Run(const std::vector<std::string>& arguments, std::string* output)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        // A command that reads its standard input gets end of file at once instead of waiting on
        // the terminal.
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        ExecOrExit(arguments);
    }
    // While the parent holds this write end, the read loop below would not see end of file.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reading to the end comes before waitpid: a child with more output than the pipe holds would
    // block in its write and not exit.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& CertDir()
{
    // The static runs the script once per process. If the lambda throws, the static stays
    // uninitialised and the next call tries again.
    static const std::string dir = [] {
        const std::string folder = std::string(VD_BINARY_DIR) + "/test_data/tls_certs";
        // The lock file lies in this folder, so the folder must come first. The result is ignored
        // because the folder usually exists from an earlier run.
        mkdir((std::string(VD_BINARY_DIR) + "/test_data").c_str(), 0700);
        // Test programs run in parallel: one makes the certificates, the others wait.
        const int lock = open((folder + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
        if (lock >= 0) flock(lock, LOCK_EX);
        std::string output;
        const int status =
            Run({"bash", std::string(VD_SOURCE_DIR) + "/tests/cpi/ssl/make_test_certs.sh", folder}, &output);
        // Closing the descriptor releases the lock, and this happens before the status check so
        // that a failure does not keep other programs waiting.
        if (lock >= 0) close(lock);
        if (status != 0) throw std::runtime_error("making the test certificates failed: " + output);
        return folder;
    }();
    return dir;
}

std::string NewTempDir(const std::string& tag)
{
    std::string pattern = "/tmp/vd_tls_" + tag + "_XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

// Output goes to a file, not a pipe, so the child does not stall when the test is not reading, and
// the test can search the text from its start again and again.
Peer::Peer(const std::vector<std::string>& arguments, const std::string& outputFile) : mOutputFile(outputFile)
{
    int inputFds[2];
    if (pipe(inputFds) != 0) throw std::runtime_error("pipe");
    const int out = open(outputFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    mPid = fork();
    if (mPid == 0) {
        dup2(inputFds[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        close(inputFds[0]);
        close(inputFds[1]);
        close(out);
        ExecOrExit(arguments);
    }
    close(inputFds[0]);
    close(out);
    mInput = inputFds[1];
}

Peer::~Peer()
{
    CloseInput();
    // Once Wait has reaped the child, its process number may belong to another process, so it must
    // not be signalled.
    if (mPid > 0 && !mReaped) {
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }
}

void Peer::CloseInput()
{
    // The child sees end of file on its standard input once the write end is closed. Setting -1
    // afterwards makes a second call harmless.
    if (mInput >= 0) close(mInput);
    mInput = -1;
}

std::string Peer::Output() const
{
    std::ifstream in(mOutputFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Peer::WaitForOutput(const std::string& text, double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    // The text is looked for before the clock is checked, so output that is already there succeeds
    // even with a limit of 0 seconds. The whole file is read again on each round.
    while (Output().find(text) == std::string::npos) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

uint16_t Peer::AcceptPort(double seconds)
{
    if (!WaitForOutput("ACCEPT ", seconds)) return 0;
    const std::string out = Output();
    const size_t at = out.find("ACCEPT ");
    const size_t colon = out.find(':', at);
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(out.c_str() + colon + 1));
}

int Peer::Wait(double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(mPid, &status, WNOHANG);
        if (done == mPid) {
            mReaped = true;
            // A signal gives 128 plus its number, so a child ended by SIGTERM (15) gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // On time-out the child keeps running, and a later Wait or the destructor can still reap
        // it.
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- the fake security set-up

namespace {

// The answers of the installed callbacks, which look them up at the time of the call. There is one
// set per process.
struct FakeState {
    std::u16string certificate;
    std::u16string key;
    std::string password;
    std::u16string roots;
    bool allowed = true;
};

FakeState& State()
{
    static FakeState state;
    return state;
}

std::u16string U16(const std::string& text)
{
    std::u16string out;
    (void)UTF8ToUTF16(text, out);
    return out;
}

// Room for one replaced set of services, so one FakeSecurity should be alive at a time: a second
// would overwrite what the first has to restore.
SecurityFolderServices gPrevious{};

}  // namespace

FakeSecurity::FakeSecurity(const std::string& certificate, const std::string& key, const std::string& password,
                           const std::string& rootFolder, bool allowed)
{
    // The state is filled before the callbacks are registered, so they do not answer with old
    // values.
    FakeState& s = State();
    s.certificate = U16(certificate);
    s.key = U16(key);
    s.password = password;
    // The callers give the folder without a closing slash: "/tmp/roots" becomes "/tmp/roots/".
    s.roots = U16(rootFolder + "/");
    s.allowed = allowed;
    SecurityFolderServices services{};
    services.kq_authen_can_attempt_secure_connections = [] { return State().allowed; };
    services.kq_authen_get_security_folder_path = [](std::u16string& path, bool) {
        path = u"/unused/Security/";
        return 0;
    };
    // The security folder passed in is ignored, which is why the fixed path above can be a made-up
    // one.
    services.kq_authen_get_rootCAs_folder_path = [](const std::u16string&, std::u16string& path) {
        path = State().roots;
    };
    services.kq_authen_get_certificate_file_path = [](std::u16string& path) { path = State().certificate; };
    services.kq_authen_get_private_key_file_path = [](std::u16string& path) { path = State().key; };
    services.kq_authen_get_private_key_password = [](std::string& password) { password = State().password; };
    gPrevious = RegisterSecurityFolderServices(services);
}

FakeSecurity::~FakeSecurity()
{
    (void)RegisterSecurityFolderServices(gPrevious);
}

// ---- the socket transport

SocketTransport::SocketTransport(size_t sendLimit) : mSendLimit(sendLimit) {}

SocketTransport::~SocketTransport()
{
    (void)Close(0);
}

int16_t SocketTransport::Cleanup()
{
    (void)Close(0);
    return 0;
}

void SocketTransport::Idle()
{
    Pump();
}

// The local port and address are ignored. Returns 2 without a socket and 3 when connecting fails,
// the code ErrorText has a text for.
int16_t SocketTransport::Open(uint16_t, uint32_t)
{
    mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mPort);
    inet_pton(AF_INET, mAddress.c_str(), &address.sin_addr);
    if (connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(mSocket);
        mSocket = -1;
        return 3;
    }
    // Set after connect, so that connect finishes here instead of reporting that it is in
    // progress. Pump needs it: its loops end when the socket would block.
    fcntl(mSocket, F_SETFL, O_NONBLOCK);
    mOpen = true;
    return 0;
}

int16_t SocketTransport::Listen()
{
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListener < 0) return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(mListener, 4) != 0)
        return 2;
    socklen_t length = sizeof address;
    // With port 0 the system picks a free port at bind, and this call finds out which one.
    getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
    mListenPort = ntohs(address.sin_port);
    return 0;
}

int16_t SocketTransport::Accept(bool)
{
    // The TCP connection was already taken by Status, which sets mIncoming. Accept just marks it
    // open, and until then Pump moves no bytes.
    if (!mIncoming) return 4017;
    mOpen = true;
    return 0;
}

int16_t SocketTransport::Abort()
{
    // Stops the listening but leaves a connection that was already taken.
    if (mListener >= 0) close(mListener);
    mListener = -1;
    return 0;
}

int16_t SocketTransport::Close(int16_t)
{
    // As the stream does: what is still buffered is dropped.
    if (mSocket >= 0) close(mSocket);
    mSocket = -1;
    (void)Abort();
    mOpen = false;
    // Bytes in mReceived stay, so Read can still deliver what arrived before the close.
    mToSend.clear();
    return 0;
}

void SocketTransport::Pump()
{
    if (mSocket < 0 || !mOpen || mFailed) return;
    while (!mToSend.empty()) {
        char chunk[65536];
        // The deque is not one contiguous block, so send needs a flat copy.
        const size_t n = std::min(mToSend.size(), sizeof chunk);
        std::copy(mToSend.begin(), mToSend.begin() + static_cast<long>(n), chunk);
        // With MSG_NOSIGNAL a broken connection comes back as an error instead of a SIGPIPE that
        // would end the test program.
        const ssize_t sent = send(mSocket, chunk, n, MSG_NOSIGNAL);
        if (sent < 0) {
            // A full socket buffer is no failure: the rest stays queued for the next Pump.
            if (errno != EAGAIN && errno != EWOULDBLOCK) mFailed = true;
            break;
        }
        // send may take part of the chunk: if 20000 of 65536 bytes went out, the other 45536 stay
        // at the front.
        mToSend.erase(mToSend.begin(), mToSend.begin() + sent);
    }
    while (!mPeerClosed) {
        char chunk[65536];
        const ssize_t got = recv(mSocket, chunk, sizeof chunk, 0);
        if (got == 0) {
            mPeerClosed = true;
        } else if (got < 0) {
            // A hard receive error counts as the end of the stream, just like the peer's orderly
            // close.
            if (errno != EAGAIN && errno != EWOULDBLOCK) mPeerClosed = true;
            break;
        } else {
            mReceived.insert(mReceived.end(), chunk, chunk + got);
        }
    }
}

int16_t SocketTransport::Status(int32_t& available, uint32_t& word)
{
    // One connection is taken per transport: once mSocket is set, further callers stay in the
    // listener's backlog.
    if (mListener >= 0 && mSocket < 0) {
        const int accepted = accept4(mListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) {
            mSocket = accepted;
            mIncoming = true;
        }
    }
    Pump();
    available = static_cast<int32_t>(mReceived.size());
    word = 0;
    if (mListener >= 0 && mSocket < 0) word |= cpiStatusListenPending;
    if (mIncoming && !mOpen) word |= cpiStatusIncomingCall;
    // The open bit goes away when the peer closes, even if received bytes are still waiting, so a
    // reader must look at the data bit as well.
    if (mOpen && !mPeerClosed && !mFailed) word |= cpiStatusOpen;
    if (!mToSend.empty()) word |= cpiStatusSendQueued;
    // With a limit of 1, a single unsent byte sets both this bit and the queued bit.
    if (mToSend.size() >= mSendLimit) word |= cpiStatusWritePending;
    if (available > 0) word |= cpiStatusDataAvail;
    return 0;
}

// On entry length is the room in the buffer, on return the count delivered. Read takes from the
// queue without touching the socket, and an empty queue gives length 0 with code 0.
int16_t SocketTransport::Read(void* buffer, int32_t& length)
{
    const size_t n = std::min(mReceived.size(), static_cast<size_t>(std::max(length, 0)));
    std::copy(mReceived.begin(), mReceived.begin() + static_cast<long>(n), static_cast<char*>(buffer));
    mReceived.erase(mReceived.begin(), mReceived.begin() + static_cast<long>(n));
    length = static_cast<int32_t>(n);
    if (CooperativeThread::HoldsBaton()) mBytesHoldingBaton += n;
    return 0;
}

int16_t SocketTransport::Write(const void* data, int32_t& length)
{
    if (!mOpen || mFailed) return 2;
    // The limit is checked before the block is added, and a block is taken whole or not at all.
    // With a limit of 10 and 9 bytes queued, a write of 100 is accepted and leaves 109. Code 1
    // asks the caller to retry later.
    if (mToSend.size() >= mSendLimit) return 1;
    const char* bytes = static_cast<const char*>(data);
    mToSend.insert(mToSend.end(), bytes, bytes + length);
    if (CooperativeThread::HoldsBaton()) mBytesHoldingBaton += static_cast<size_t>(length);
    Pump();
    return 0;
}

int16_t SocketTransport::GetConfig(std::string& text)
{
    text = mAddress + "#" + std::to_string(mPort);
    return 0;
}

int16_t SocketTransport::SetConfig(const std::string& text)
{
    const size_t mark = text.find_first_of("#\t");
    mAddress = text.substr(0, mark);
    mPort = mark == std::string::npos ? 50000 : static_cast<uint16_t>(std::atoi(text.c_str() + mark + 1));
    return 0;
}

int16_t SocketTransport::SetConfigFromStream(std::istream& stream)
{
    // The address is the whole first line, and the port follows as a number.
    std::getline(stream, mAddress);
    stream >> mPort;
    return 0;
}

void SocketTransport::Default()
{
    mAddress.clear();
    mPort = 50000;
}

int16_t SocketTransport::Blondie(std::string& text)
{
    text = "127.0.0.1#" + std::to_string(mPort);
    return 0;
}

int16_t SocketTransport::ErrorText(int16_t& code, std::string& text)
{
    text = code == 3 ? "Attempt timed out" : "";
    return 0;
}

int16_t SocketTransport::GetInfo(const std::string& key, std::string& answer)
{
    if (key == "CONREMOTEIPADDR") {
        answer = mAddress;
        return 0;
    }
    return 12;
}

namespace {

// The local or peer address of a socket (network order) and its port (host
// order); zeros without a socket or when the system call fails.
struct SocketName {
    uint32_t address = 0;
    uint16_t port = 0;
};

SocketName NameOf(int socketFd, bool peer)
{
    SocketName name;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (socketFd < 0) return name;
    if ((peer ? getpeername(socketFd, reinterpret_cast<sockaddr*>(&a), &length)
              : getsockname(socketFd, reinterpret_cast<sockaddr*>(&a), &length)) == 0) {
        name.address = a.sin_addr.s_addr;
        name.port = ntohs(a.sin_port);
    }
    return name;
}

}  // namespace

uint32_t SocketTransport::LocalAddress()
{
    return NameOf(mSocket, false).address;
}
uint16_t SocketTransport::LocalPort()
{
    return NameOf(mSocket, false).port;
}
uint32_t SocketTransport::RemoteAddress()
{
    return NameOf(mSocket, true).address;
}
uint16_t SocketTransport::RemotePort()
{
    return NameOf(mSocket, true).port;
}

std::string SocketTransport::ListeningAddressText()
{
    return "127.0.0.1, port " + std::to_string(mListenPort);
}

std::unique_ptr<SSLObject> NewSSLObject(size_t sendLimit, SocketTransport** transport)
{
    // The TLS object owns the transport. The pointer stored through `transport` is borrowed and
    // must not be used after that object is gone, and the caller's variable must still exist when
    // the factory runs.
    auto object = std::make_unique<SSLObject>(kToolIdSecure, nullptr, nullptr, [sendLimit, transport]() {
        auto made = std::make_unique<SocketTransport>(sendLimit);
        if (transport != nullptr) *transport = made.get();
        return made;
    });
    if (object->Initialize() != 0) return nullptr;
    return object;
}

int16_t ReadAvailable(SSLObject& object, std::string& into, size_t limit)
{
    for (size_t got = 0; got < limit;) {
        int32_t available = 0;
        uint32_t word = 0;
        const int16_t status = object.Status(available, word);
        if (status != 0) return status;
        // No data on an open connection means done for now. On a closed one the loop goes on to
        // Read, so that its code reaches the caller.
        if ((word & cpiStatusDataAvail) == 0 && (word & cpiStatusOpen) != 0) return 0;
        char buffer[65536];
        int32_t length = sizeof buffer;
        const int16_t code = object.Read(buffer, length);
        if (code != 0) return code;
        // Without this, a closed connection whose Read gives 0 bytes and code 0 would keep the
        // loop running forever.
        if (length == 0) return 0;
        into.append(buffer, static_cast<size_t>(length));
        got += static_cast<size_t>(length);
    }
    return 0;
}

}  // namespace tls_test

// ---- a plain TCP peer

tls_test::PlainPeer::PlainPeer(std::function<bool(int socket)> serve)
{
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(mListener, 1) != 0 || getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    // Set after listening has succeeded; on the early return above the port stays 0 and no thread
    // is started.
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this, serve = std::move(serve)] {
        // The destructor's shutdown of the listener ends a waiting accept.
        const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (serve(fd))
            mAccepted = fd;
        else
            close(fd);
    });
}

tls_test::PlainPeer::~PlainPeer()
{
    if (mListener >= 0) shutdown(mListener, SHUT_RDWR);
    // The join comes before mAccepted is read, because the thread writes it, and before the
    // listener is closed, because its number could be reused while the thread still needs it. It
    // also waits for a running `serve` to return.
    if (mThread.joinable()) mThread.join();
    if (mAccepted >= 0) close(mAccepted);
    if (mListener >= 0) close(mListener);
}
