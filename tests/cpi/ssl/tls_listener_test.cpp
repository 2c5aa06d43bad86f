// Our listening TLS object against openssl s_client, and our two TLS objects
// against each other: over the engine's TCP stream, through the tool table,
// and over a tiny send buffer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <string>

#include "cpi/ssl/ssl_socket_table.h"
#include "cpi/tcp_library.h"
#include "runtime/cooperative_thread.h"
#include "tls_test_support.h"

using namespace tls_test;

namespace {

class TlsListener : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitTCPLibrary();
        RegisterSecureTool();
    }
    void SetUp() override
    {
        mDir = NewTempDir("listener");
        mCerts = CertDir();
        // Both ends present certificates signed by the test root and trust it.
        mSecurity =
            std::make_unique<FakeSecurity>(mCerts + "/direct.pem", mCerts + "/direct.key", "", mCerts + "/roots");
    }
    void TearDown() override { (void)std::system(("rm -rf '" + mDir + "'").c_str()); }

    std::string mDir;
    std::string mCerts;
    std::unique_ptr<FakeSecurity> mSecurity;
};

// A listening object over the engine's TCP stream on 127.0.0.1, port of the
// system's choice.
std::unique_ptr<SSLObject> ListenOnTCP(uint16_t& port)
{
    auto listener = std::make_unique<SSLObject>(kToolIdSecure, nullptr, nullptr);
    if (listener->Initialize() != 0) return nullptr;
    if (listener->SetConfig("client.test\n4\n0\n\x07"
                            "127.0.0.1#0") != 0 ||
        listener->Listen() != 0)
        return nullptr;
    port = listener->Transport()->LocalPort();
    return listener;
}

// Polls the listener until a call waits, then accepts it; its status code
// after the Accept (0, or the failure the accepted call reports).
int16_t AcceptCall(SSLObject& listener, std::initializer_list<SSLObject*> others = {})
{
    int32_t available = 0;
    uint32_t word = 0;
    std::vector<SSLObject*> all(others);
    all.push_back(&listener);
    const bool incoming = DriveUntil({&listener}, [&] {
        for (SSLObject* other : all)
            if (other != &listener) other->Idle();
        (void)listener.Status(available, word);
        return (word & cpiStatusIncomingCall) != 0;
    });
    if (!incoming) return -1000;
    const int16_t accepted = listener.Accept(false);
    if (accepted != 0) return accepted;
    return listener.Status(available, word);
}

// One read of what the object holds now.
int16_t ReadSome(SSLObject& object, std::string& into)
{
    return ReadAvailable(object, into, 1);
}

std::string Pattern(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>(random());
    return text;
}

// Moves `a` from first to second and `b` back at the same time; true when
// both arrived whole and in order.
bool Exchange(SSLObject& first, SSLObject& second, const std::string& a, const std::string& b)
{
    std::string gotA, gotB;
    size_t sentA = 0, sentB = 0;
    bool failed = false;
    const bool done = DriveUntil(
        {&first, &second},
        [&] {
            auto send = [&](SSLObject& object, const std::string& data, size_t& sent) {
                if (sent >= data.size()) return;
                int32_t chunk = static_cast<int32_t>(std::min<size_t>(50000, data.size() - sent));
                if (object.Write(data.data() + sent, chunk) != 0) failed = true;
                sent += static_cast<size_t>(chunk);
            };
            send(first, a, sentA);
            send(second, b, sentB);
            for (int i = 0; i < 16; ++i) {
                if (ReadSome(second, gotA) != 0 || ReadSome(first, gotB) != 0) failed = true;
            }
            return failed || (gotA.size() >= a.size() && gotB.size() >= b.size());
        });
    return done && !failed && gotA == a && gotB == b;
}

// Reads until a read fails: the read that takes the client's request to
// renegotiate in refuses it and ends the call with that reason.
void ExpectRenegotiationRefused(SSLObject& listener)
{
    std::string received;
    int16_t code = 0;
    EXPECT_TRUE(DriveUntil({&listener}, [&] {
        code = ReadSome(listener, received);
        return code != 0;
    }));
    EXPECT_EQ(code, kSSL_ERR_READ);
    EXPECT_EQ(listener.LastErrorText(), "error:0A000153:SSL routines::no renegotiation");
}

// A listener and a client of it with TLS established between them.
struct EstablishedPair {
    std::unique_ptr<SSLObject> listener;
    std::unique_ptr<SSLObject> client;
    SocketTransport* listenTransport = nullptr;
    SocketTransport* clientTransport = nullptr;
};

// Listens on 127.0.0.1 with `listenerTls` (the configuration's lines before
// the address) over a transport whose send side holds `listenerLimit` bytes,
// calls in with `clientTls` and `clientLimit`, accepts and drives both until
// TLS is established. Fails the test when a step does not succeed.
void Establish(EstablishedPair& pair, const std::string& listenerTls, size_t listenerLimit,
               const std::string& clientTls, size_t clientLimit)
{
    pair.listener = NewSSLObject(listenerLimit, &pair.listenTransport);
    ASSERT_EQ(pair.listener->SetConfig((listenerTls + "127.0.0.1#0").c_str()), 0);
    ASSERT_EQ(pair.listener->Listen(), 0);
    pair.client = NewSSLObject(clientLimit, &pair.clientTransport);
    const std::string config = clientTls + "127.0.0.1#" + std::to_string(pair.listenTransport->ListenPort());
    ASSERT_EQ(pair.client->SetConfig(config.c_str()), 0);
    ASSERT_EQ(pair.client->Open(0, 0), 0);
    ASSERT_EQ(AcceptCall(*pair.listener, {pair.client.get()}), 0) << pair.listener->LastErrorText();
    SSLObject& client = *pair.client;
    ASSERT_TRUE(DriveUntil({&client, pair.listener.get()},
                           [&] { return client.State() == kSSLState_SSLConnectionEstablished; }))
        << client.LastErrorText();
}

}  // namespace

TEST_F(TlsListener, SClientWithAClientCertificateCompletesAndWithoutOneIsRefused)
{
    for (bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate ? "with a client certificate" : "without");
        uint16_t port = 0;
        auto listener = ListenOnTCP(port);
        ASSERT_NE(listener, nullptr);
        ASSERT_NE(port, 0);
        std::vector<std::string> arguments = {"openssl",
                                              "s_client",
                                              "-connect",
                                              "127.0.0.1:" + std::to_string(port),
                                              "-CAfile",
                                              mCerts + "/root.pem",
                                              "-verify_return_error",
                                              "-verify_hostname",
                                              "direct.test"};
        if (withCertificate) {
            arguments.insert(arguments.end(), {"-cert", mCerts + "/client.pem", "-key", mCerts + "/client.key"});
        }
        Peer client(arguments, mDir + "/s_client.out");
        const int16_t accepted = AcceptCall(*listener);
        if (!withCertificate) {
            EXPECT_NE(accepted, 0);
            EXPECT_TRUE(client.WaitForOutput("alert")) << client.Output();
            continue;
        }
        ASSERT_EQ(accepted, 0) << listener->LastErrorText() << client.Output();
        ASSERT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)")) << client.Output();
        std::string answer;
        ASSERT_EQ(listener->GetInfo("SSL_VERIFY_RESULT", answer), 0);
        EXPECT_EQ(answer, "0");
        ASSERT_EQ(listener->GetInfo("REMOTE_PEER_CERT", answer), 0);
        EXPECT_NE(answer.find("BEGIN CERTIFICATE"), std::string::npos);

        const std::string line = "hello from s_client\n";
        ASSERT_EQ(write(client.InputFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string received;
        ASSERT_TRUE(DriveUntil({listener.get()},
                               [&] { return ReadSome(*listener, received) != 0 || received.size() >= line.size(); }));
        EXPECT_EQ(received, line);
        int32_t size = 7;
        ASSERT_EQ(listener->Write("answer\n", size), 0);
        EXPECT_TRUE(client.WaitForOutput("answer\n")) << client.Output();
        (void)listener->Close(0);
        client.CloseInput();
        EXPECT_NE(client.Wait(), -1);
    }
}

TEST_F(TlsListener, TheCallersTypeChoosesTheKeyLengthOfTheTls13Suite)
{
    // AES-128 for the default type 4, AES-256 for type 5, whatever the
    // listener's type: the calling side's order is the one followed.
    struct Case {
        char listenerType;
        char clientType;
        const char* suite;
    } cases[] = {{'4', '4', "TLS_AES_128_GCM_SHA256"},
                 {'5', '5', "TLS_AES_256_GCM_SHA384"},
                 {'5', '4', "TLS_AES_128_GCM_SHA256"},
                 {'4', '5', "TLS_AES_256_GCM_SHA384"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("listener ") + c.listenerType + ", caller " + c.clientType);
        EstablishedPair pair;
        ASSERT_NO_FATAL_FAILURE(Establish(pair, std::string("client.test\n") + c.listenerType + "\n0\n\x07", 1 << 20,
                                          std::string("direct.test\n") + c.clientType + "\n0\n\x07", 1 << 20));
        for (SSLObject* end : {pair.listener.get(), pair.client.get()}) {
            EXPECT_STREQ(SSL_get_version(end->Connection()), "TLSv1.3");
            EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(end->Connection())), c.suite);
        }
        (void)pair.client->Close(0);
        (void)pair.listener->Close(0);
    }
}

TEST_F(TlsListener, TwoObjectsOverATinySendBufferKeepOrderAndTheLastBytesArrive)
{
    EstablishedPair pair;
    ASSERT_NO_FATAL_FAILURE(Establish(pair, "client.test\n5\n0\n\x07", 64, "direct.test\n4\n0\n\x07", 64));
    std::unique_ptr<SSLObject>& listener = pair.listener;
    std::unique_ptr<SSLObject>& client = pair.client;
    SocketTransport* const listenTransport = pair.listenTransport;
    std::string answer;
    ASSERT_EQ(listener->GetInfo("ENCRYPTION_TYPE_STR", answer), 0);
    EXPECT_EQ(answer, "AES-256 (TLSv1.2)");
    char status[256];
    client->GetStatusText(status, sizeof status);
    const std::string ends = "127.0.0.1:" + std::to_string(client->Transport()->LocalPort()) +
                             " <-> 127.0.0.1:" + std::to_string(listenTransport->ListenPort()) + ", cipher: AES-128";
    EXPECT_EQ(std::string(status), ends);

    EXPECT_TRUE(Exchange(*client, *listener, Pattern(3u << 20, 1), Pattern(2u << 20, 2)));

    // The listener's last bytes, still in its tiny send buffer when it
    // closes, arrive; then the client meets the closing alert.
    const std::string last = Pattern(20000, 3);
    int32_t size = static_cast<int32_t>(last.size());
    ASSERT_EQ(listener->Write(last.data(), size), 0);
    EXPECT_EQ(listener->Close(0), 0);
    std::string received;
    int16_t code = 0;
    ASSERT_TRUE(DriveUntil({client.get()}, [&] {
        code = ReadSome(*client, received);
        return code != 0;
    }));
    EXPECT_EQ(code, kSSL_ERR_SHUTDOWN);
    EXPECT_TRUE(received == last) << received.size();
    (void)client->Close(0);
}

TEST_F(TlsListener, RecordsAreSealedAndOpenedWithTheBatonGivenUp)
{
    // The cipher's work on a connection's records leaves the other engine
    // threads free to run: the calling thread gives the baton up for it, and
    // the records' bytes pass through the transport meanwhile.
    ASSERT_TRUE(CooperativeThread::Initialize());
    struct LayerEnd {
        ~LayerEnd() { CooperativeThread::Shutdown(); }
    } layerEnd;
    ASSERT_TRUE(CooperativeThread::HoldsBaton());
    EstablishedPair pair;
    ASSERT_NO_FATAL_FAILURE(
        Establish(pair, "client.test\n5\n0\n\x07", 256 * 1024, "direct.test\n4\n0\n\x07", 256 * 1024));
    const size_t listenBefore = pair.listenTransport->BytesMovedHoldingBaton();
    const size_t clientBefore = pair.clientTransport->BytesMovedHoldingBaton();

    EXPECT_TRUE(Exchange(*pair.client, *pair.listener, Pattern(1u << 20, 7), Pattern(1u << 20, 8)));
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    EXPECT_EQ(pair.listenTransport->BytesMovedHoldingBaton() - listenBefore, 0u);
    EXPECT_EQ(pair.clientTransport->BytesMovedHoldingBaton() - clientBefore, 0u);

    std::thread closing([&] { (void)pair.client->Close(0); });
    (void)pair.listener->Close(0);
    closing.join();
}

TEST_F(TlsListener, RecordsThatArriveTogetherAreEachReportedWithNothingMoreToCome)
{
    EstablishedPair pair;
    ASSERT_NO_FATAL_FAILURE(
        Establish(pair, "client.test\n5\n0\n\x07", 256 * 1024, "direct.test\n5\n0\n\x07", 256 * 1024));
    std::unique_ptr<SSLObject>& listener = pair.listener;
    std::unique_ptr<SSLObject>& client = pair.client;
    SocketTransport* const listenTransport = pair.listenTransport;

    // Three records, all received before the listener reads: its first read
    // may take them all in from the transport, which then holds nothing.
    const std::string records[] = {Pattern(1000, 4), Pattern(1000, 5), Pattern(1000, 6)};
    for (const std::string& record : records) {
        int32_t size = static_cast<int32_t>(record.size());
        ASSERT_EQ(client->Write(record.data(), size), 0);
    }
    ASSERT_TRUE(DriveUntil({client.get(), listener.get()}, [&] {
        int32_t count = 0;
        uint32_t word = 0;
        return listenTransport->Status(count, word) == 0 && count >= 3000;
    }));
    // Each record is reported as data and read whole, one read apiece.
    for (const std::string& record : records) {
        int32_t available = 0;
        uint32_t word = 0;
        ASSERT_EQ(listener->Status(available, word), 0);
        ASSERT_NE(word & cpiStatusDataAvail, 0u);
        EXPECT_GT(available, 0);
        EXPECT_TRUE(listener->WaitForActivity(0));
        std::string got(record.size(), '\0');
        int32_t length = static_cast<int32_t>(got.size());
        ASSERT_EQ(listener->Read(got.data(), length), 0);
        ASSERT_EQ(length, static_cast<int32_t>(record.size()));
        EXPECT_TRUE(got == record);
    }
    int32_t available = 0;
    uint32_t word = 0;
    ASSERT_EQ(listener->Status(available, word), 0);
    EXPECT_EQ(word & cpiStatusDataAvail, 0u);
    std::thread closing([&] { (void)client->Close(0); });
    (void)listener->Close(0);
    closing.join();
}

TEST_F(TlsListener, BackToBackConnectionsThroughTheToolTableNeverCross)
{
    int16_t count = 0;
    const CPIToolEntry* table = nullptr;
    ASSERT_EQ(CPI_GetToolList(count, table), 0);
    const int16_t secure = CPI_FindToolIndex("TCP/IP Secure");
    ASSERT_GE(secure, 0);
    std::vector<int> handles;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        bool failed = false;
        tCPIPtr server = CPI_New(secure, &failed, nullptr, nullptr, nullptr);
        tCPIPtr caller = CPI_New(secure, &failed, nullptr, nullptr, nullptr);
        ASSERT_NE(server, nullptr);
        ASSERT_NE(caller, nullptr);
        EXPECT_EQ(CPI_GetToolFlags(caller), static_cast<int16_t>(kToolFlagsSecure));
        ASSERT_EQ(CPI_SetConfig(server,
                                "client.test\n4\n0\n\x07"
                                "127.0.0.1#0"),
                  0);
        ASSERT_EQ(CPI_Listen(server), 0);
        auto* listener = static_cast<SSLObject*>(server->object);
        auto* client = static_cast<SSLObject*>(caller->object);
        const std::string config =
            "direct.test\n4\n0\n\x07"
            "127.0.0.1#" +
            std::to_string(listener->Transport()->LocalPort());
        ASSERT_EQ(CPI_SetConfig(caller, config.c_str()), 0);
        ASSERT_EQ(CPI_Open(caller), 0);
        ASSERT_EQ(AcceptCall(*listener, {client}), 0) << listener->LastErrorText();
        ASSERT_TRUE(
            DriveUntil({client, listener}, [&] { return client->State() == kSSLState_SSLConnectionEstablished; }));
        handles.push_back(client->Transport()->SocketHandle());
        EXPECT_EQ(ssl_socket_table::Find(handles.back()), client);

        const std::string message = "round " + std::to_string(round);
        EXPECT_TRUE(Exchange(*client, *listener, message + " up", message + " down"));
        // Each end's stream waits for the other's to close: close both at once.
        std::thread closing([&] { (void)CPI_Close(caller, 0); });
        (void)CPI_Close(server, 0);
        closing.join();
        CPI_Dispose(caller);
        CPI_Dispose(server);
        EXPECT_EQ(ssl_socket_table::Count(), 0u);
    }
}

TEST_F(TlsListener, AReusedDescriptorNeverReachesAnOldObject)
{
    // Each round keeps its closed objects alive while the next round makes
    // its connection on the same descriptor numbers.
    std::vector<std::unique_ptr<SSLObject>> closed;
    std::vector<int> handles;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EstablishedPair pair;
        ASSERT_NO_FATAL_FAILURE(
            Establish(pair, "client.test\n4\n0\n\x07", 256 * 1024, "direct.test\n4\n0\n\x07", 256 * 1024));
        std::unique_ptr<SSLObject>& listener = pair.listener;
        std::unique_ptr<SSLObject>& client = pair.client;
        const int handle = client->Transport()->SocketHandle();
        handles.push_back(handle);
        EXPECT_EQ(ssl_socket_table::Find(handle), client.get());
        const std::string message = "round " + std::to_string(round);
        EXPECT_TRUE(Exchange(*client, *listener, message + " up", message + " down"));
        (void)client->Close(0);
        (void)listener->Close(0);
        EXPECT_EQ(ssl_socket_table::Find(handle), nullptr);
        closed.push_back(std::move(client));
        closed.push_back(std::move(listener));
    }
    EXPECT_EQ(handles[0], handles[1]);
    EXPECT_EQ(handles[1], handles[2]);
    closed.clear();
    EXPECT_EQ(ssl_socket_table::Count(), 0u);
}

// A call our listener refuses is an incoming call whose Accept fails, and
// from then on every answer is that failure with its text: never an open
// connection. The same holds when an established call ends on our refusal of
// the client's request to renegotiate: the read that takes the request in
// ends the connection with that reason (not the client's answer to the
// refusal, which may never come), and the client learns that it is closed.
TEST_F(TlsListener, RefusedClientsAndARefusedRenegotiationEndTheCallWithTheirTexts)
{
    auto expectFailed = [](SSLObject& listener, const char* text) {
        int32_t available = 0;
        uint32_t word = 0;
        const int16_t code = listener.Status(available, word);
        EXPECT_NE(code, 0);
        EXPECT_EQ(word, 0u);
        Str255 pascal = {};
        int16_t asked = code;
        (void)listener.CPIErrToStr(asked, pascal, sizeof pascal);
        const std::string codeText(reinterpret_cast<const char*>(pascal + 1), pascal[0]);
        EXPECT_NE(codeText.find(text), std::string::npos) << codeText;
        char buffer[16];
        int32_t length = sizeof buffer;
        EXPECT_NE(listener.Read(buffer, length), 0);
        length = 2;
        EXPECT_NE(listener.Write("no", length), 0);
        EXPECT_EQ(listener.Accept(false), kSSL_ERR_CONNECTION_FAILED);
    };
    const std::vector<std::string> base = {"openssl", "s_client", "-CAfile", mCerts + "/root.pem",
                                           "-verify_return_error"};
    {
        SCOPED_TRACE("no client certificate");
        uint16_t port = 0;
        auto listener = ListenOnTCP(port);
        ASSERT_NE(listener, nullptr);
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), {"-connect", "127.0.0.1:" + std::to_string(port)});
        Peer client(arguments, mDir + "/refused.out");
        int32_t available = 0;
        uint32_t word = 0;
        ASSERT_TRUE(DriveUntil({listener.get()}, [&] {
            return listener->Status(available, word) != 0 || (word & cpiStatusIncomingCall) != 0;
        }));
        EXPECT_EQ(word, cpiStatusIncomingCall);
        EXPECT_EQ(listener->Accept(false), kSSL_ERR_CONNECTION_FAILED);
        char error[256] = "";
        listener->GetError(error, sizeof error);
        EXPECT_NE(std::string(error).find("certificate"), std::string::npos) << error;
        expectFailed(*listener, "certificate");
        listener->Idle();  // closes the transport
        expectFailed(*listener, "certificate");
    }
    {
        SCOPED_TRACE("renegotiation");
        uint16_t port = 0;
        auto listener = ListenOnTCP(port);
        ASSERT_NE(listener, nullptr);
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), {"-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-cert",
                                           mCerts + "/client.pem", "-key", mCerts + "/client.key"});
        Peer client(arguments, mDir + "/renegotiation.out");
        ASSERT_EQ(AcceptCall(*listener), 0) << listener->LastErrorText() << client.Output();
        ASSERT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)")) << client.Output();
        ASSERT_EQ(write(client.InputFd(), "R\n", 2), 2);
        ASSERT_TRUE(client.WaitForOutput("RENEGOTIATING")) << client.Output();
        ExpectRenegotiationRefused(*listener);
        expectFailed(*listener, "no renegotiation");
        listener->Idle();  // closes the transport
        expectFailed(*listener, "no renegotiation");
        EXPECT_NE(client.Wait(), -1) << client.Output();
        (void)listener->Close(0);
    }
}

// A client that asks to renegotiate and then waits in silence, never
// answering the refusal: the read that takes the request in ends the call all
// the same, and the next step closes it, which the client sees.
TEST_F(TlsListener, ARefusedRenegotiationEndsTheCallThoughTheClientNeverAnswers)
{
    uint16_t port = 0;
    auto listener = ListenOnTCP(port);
    ASSERT_NE(listener, nullptr);
    std::atomic<bool> asked{false};
    std::atomic<bool> ended{false};
    std::atomic<int> ending{-2};  // the client's last raw read: 0 for the close
    std::string failure;          // the client's; read once it has ended
    std::thread client([&] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_use_certificate_file(context, (mCerts + "/client.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context, (mCerts + "/client.key").c_str(), SSL_FILETYPE_PEM);
        SSL* connection = SSL_new(context);
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval limit{10, 0};
        (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            failure = "connect";
        } else {
            SSL_set_fd(connection, socket);
            if (SSL_connect(connection) != 1) {
                failure = "handshake";
            } else {
                // The request goes out; the client then reads raw bytes only
                // (the refusal's record), until the close.
                const int flags = ::fcntl(socket, F_GETFL);
                (void)::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
                if (SSL_renegotiate(connection) != 1 || SSL_do_handshake(connection) == 1) failure = "renegotiate";
                (void)::fcntl(socket, F_SETFL, flags);
                asked = true;
                char byte = 0;
                int got = 1;
                while (got > 0)
                    got = static_cast<int>(::recv(socket, &byte, 1, 0));
                ending = got;
            }
        }
        ::close(socket);
        SSL_free(connection);
        SSL_CTX_free(context);
        ended = true;
    });
    EXPECT_EQ(AcceptCall(*listener), 0) << listener->LastErrorText();
    EXPECT_TRUE(DriveUntil({}, [&] { return asked.load() || ended.load(); }));
    ExpectRenegotiationRefused(*listener);
    int32_t available = 0;
    uint32_t word = 0;
    EXPECT_EQ(listener->Status(available, word), kSSL_ERR_CONNECTION_FAILED);
    EXPECT_EQ(word, 0u);
    listener->Idle();  // closes the transport
    client.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ending.load(), 0) << "the client saw its connection closed";
    (void)listener->Close(0);
}
