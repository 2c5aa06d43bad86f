// Our calling TLS object against openssl s_server: versions, tickets, bulk
// data both ways, the closing alert, refused weak servers, verification
// verdicts that agree with openssl verify, and refusals either way that end
// the call at once with their own texts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "cpi/tcp_library.h"
#include "tls_test_support.h"

using namespace tls_test;

namespace {

struct ServerOptions {
    std::string certificate = "server.pem";
    std::string key = "server.key";
    std::string chain = "inter.pem";  // sent after the certificate; empty for none
    std::vector<std::string> extra;   // further s_server options
};

std::unique_ptr<Peer> StartServer(const std::string& dir, const ServerOptions& options, const std::string& tag)
{
    const std::string certs = CertDir();
    std::vector<std::string> arguments = {"openssl",  "s_server",
                                          "-accept",  "127.0.0.1:0",
                                          "-naccept", "1",
                                          "-cert",    certs + "/" + options.certificate,
                                          "-key",     certs + "/" + options.key};
    if (!options.chain.empty()) {
        arguments.push_back("-cert_chain");
        arguments.push_back(certs + "/" + options.chain);
    }
    arguments.insert(arguments.end(), options.extra.begin(), options.extra.end());
    return std::make_unique<Peer>(arguments, dir + "/" + tag + ".out");
}

// Connects a calling object with `identity` to the port; true when the TLS
// connection came up.
bool Connect(SSLObject& client, const std::string& identity, uint16_t port)
{
    const std::string config = identity +
                               "\n4\n0\n\x07"
                               "127.0.0.1#" +
                               std::to_string(port);
    if (client.SetConfig(config.c_str()) != 0) return false;
    if (client.Open(0, 0) != 0) return false;
    (void)DriveUntil({&client}, [&] {
        return client.State() == kSSLState_SSLConnectionEstablished || client.State() >= kSSLState_SSLError_Disconnect;
    });
    return client.State() == kSSLState_SSLConnectionEstablished;
}

// Reads until `into` holds `size` bytes; false on an error or time-out.
bool ReadExactly(SSLObject& object, std::string& into, size_t size, double seconds = testlimits::kHangLimitSeconds)
{
    return DriveUntil(
               {&object}, [&] { return ReadAvailable(object, into) != 0 || into.size() >= size; }, seconds) &&
           into.size() == size;
}

// Lines of 1 to 1500 random characters, cut from a pool of random text.
std::string MakeLines(size_t total, unsigned seed)
{
    std::mt19937 random(seed);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;-";
    std::string pool(64 * 1024, '\0');
    for (char& c : pool)
        c = alphabet[random() % (sizeof alphabet - 1)];
    std::string text;
    text.reserve(total + 2000);
    while (text.size() < total) {
        const size_t length = 1 + random() % 1500;
        text.append(pool, random() % (pool.size() - length), length);
        text.push_back('\n');
    }
    return text;
}

std::string ReverseLines(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.append(text.rbegin() + static_cast<long>(text.size() - end),
                   text.rbegin() + static_cast<long>(text.size() - start));
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

class TlsServerPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitTCPLibrary();
        RegisterSecureTool();
    }
    void SetUp() override
    {
        mDir = NewTempDir("server_peer");
        const std::string certs = CertDir();
        mSecurity = std::make_unique<FakeSecurity>(certs + "/client.pem", certs + "/client.key", "", certs + "/roots");
    }
    void TearDown() override { (void)std::system(("rm -rf '" + mDir + "'").c_str()); }

    std::string mDir;
    std::unique_ptr<FakeSecurity> mSecurity;
};

}  // namespace

TEST_F(TlsServerPeer, MovesFourMebibytesBothWaysAndDeliversTheClosingAlert)
{
    // Many records, writes and reads each way, and more than the 1 MiB one
    // poll reads; throughput on a gigabyte is measured by
    // bench/tls_stream_bench.cpp.
    const std::string sent = MakeLines(4u << 20, 7);
    const std::string expected = ReverseLines(sent);
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        ServerOptions options;
        options.extra = {"-rev", "-msg", version};
        auto server = StartServer(mDir, options, version + 1);
        const uint16_t port = server->AcceptPort();
        ASSERT_NE(port, 0);
        auto client = NewSSLObject();
        ASSERT_TRUE(Connect(*client, "server.test", port)) << client->LastErrorText();
        std::string answer;
        ASSERT_EQ(client->GetInfo("SSL_VERIFY_RESULT", answer), 0);
        EXPECT_EQ(answer, "0");

        std::string received;
        size_t written = 0;
        int16_t readCode = 0;
        const bool done = DriveUntil(
            {client.get()},
            [&] {
                if (written < sent.size()) {
                    int32_t chunk = static_cast<int32_t>(std::min<size_t>(100000, sent.size() - written));
                    if (client->Write(sent.data() + written, chunk) != 0) return true;
                    written += static_cast<size_t>(chunk);
                }
                readCode = ReadAvailable(*client, received);
                return readCode != 0 || received.size() >= expected.size();
            });
        ASSERT_TRUE(done);
        ASSERT_EQ(readCode, 0) << client->LastErrorText();
        ASSERT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);

        EXPECT_EQ(client->Close(0), 0);
        EXPECT_NE(server->Wait(), -1);
        const std::string log = server->Output();
        EXPECT_NE(log.find(std::string("Protocol version: ") + (version[6] == '3' ? "TLSv1.3" : "TLSv1.2")),
                  std::string::npos);
        // The server saw our closing alert arrive.
        EXPECT_NE(log.find("<<< TLS 1." + std::string(version[6] == '3' ? "3" : "2") + ", Alert"), std::string::npos);
        EXPECT_NE(log.find("close_notify"), std::string::npos)
            << log.substr(log.size() - std::min<size_t>(log.size(), 3000));
    }
}

TEST_F(TlsServerPeer, TicketsNeverBlockAndRecordsBeforeSilenceOrCloseAreRead)
{
    ServerOptions options;
    options.extra = {"-rev", "-tls1_3", "-num_tickets", "3"};
    auto server = StartServer(mDir, options, "tickets");
    auto client = NewSSLObject();
    ASSERT_TRUE(Connect(*client, "server.test", server->AcceptPort())) << client->LastErrorText();

    // The tickets arrive as data for the transport but carry none: a read
    // gives nothing, at once, without an error.
    int32_t available = 0;
    uint32_t word = 0;
    ASSERT_TRUE(DriveUntil({client.get()}, [&] { return client->Status(available, word) == 0 && available > 0; }));
    char buffer[256];
    int32_t length = sizeof buffer;
    EXPECT_EQ(client->Read(buffer, length), 0);
    EXPECT_EQ(length, 0);

    // Two lines in one write come back as two records, then the server is silent.
    int32_t size = 6;
    ASSERT_EQ(client->Write("ab\ncd\n", size), 0);
    std::string received;
    ASSERT_TRUE(ReadExactly(*client, received, 6)) << received;
    EXPECT_EQ(received, "ba\ndc\n");

    // The server's last line before it closes arrives, then the closure.
    size = 10;
    ASSERT_EQ(client->Write("xyz\nCLOSE\n", size), 0);
    received.clear();
    int16_t code = 0;
    ASSERT_TRUE(DriveUntil({client.get()}, [&] {
        code = ReadAvailable(*client, received);
        return code != 0;
    }));
    EXPECT_EQ(code, kSSL_ERR_SHUTDOWN);
    EXPECT_EQ(received, "zyx\n");
    (void)client->Close(0);
}

TEST_F(TlsServerPeer, WeakServersAreRefused)
{
    const std::vector<std::vector<std::string>> servers = {
        {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"},
        {"-tls1_2", "-cipher", "CAMELLIA128-SHA:@SECLEVEL=0"},
    };
    int index = 0;
    for (const auto& extra : servers) {
        SCOPED_TRACE(extra[0] + " " + extra[2]);
        ServerOptions options;
        options.extra = extra;
        auto server = StartServer(mDir, options, "weak" + std::to_string(index++));
        const uint16_t port = server->AcceptPort();
        ASSERT_NE(port, 0) << server->Output();
        auto client = NewSSLObject();
        EXPECT_FALSE(Connect(*client, "server.test", port));
        EXPECT_EQ(client->State(), kSSLState_SSLError_Disconnect);
        EXPECT_FALSE(client->LastErrorText().empty());
        int32_t available = 0;
        uint32_t word = 0;
        (void)client->Status(available, word);
        EXPECT_EQ(word & cpiStatusOpen, 0u);
        client->Idle();  // closes the transport
    }
}

TEST_F(TlsServerPeer, VerdictsAgreeWithOpensslVerify)
{
    struct Case {
        const char* name;
        ServerOptions server;
        std::string identity;
        std::string roots;
        std::vector<std::string> verifyExtra;  // the chain and name openssl verify is given
        bool accepted;
    };
    const std::string certs = CertDir();
    const std::string autoName = "Auto-Generated by Vondrel";
    std::vector<Case> cases = {
        {"chain",
         {},
         "server.test",
         "roots",
         {"-untrusted", certs + "/inter.pem", "-verify_hostname", "server.test"},
         true},
        {"chain not sent",
         {"server.pem", "server.key", "", {}},
         "server.test",
         "roots",
         {"-verify_hostname", "server.test"},
         false},
        {"direct",
         {"direct.pem", "direct.key", "", {}},
         "direct.test",
         "roots",
         {"-verify_hostname", "direct.test"},
         true},
        {"automatic identity", {"direct.pem", "direct.key", "", {}}, autoName, "roots", {}, true},
        {"wrong name",
         {"other.pem", "other.key", "", {}},
         "direct.test",
         "roots",
         {"-verify_hostname", "direct.test"},
         false},
        {"expired",
         {"expired.pem", "expired.key", "", {}},
         "expired.test",
         "roots",
         {"-verify_hostname", "expired.test"},
         false},
        {"self-signed",
         {"self.pem", "self.key", "", {}},
         "self.test",
         "roots",
         {"-verify_hostname", "self.test"},
         false},
        {"self-signed trusted",
         {"self.pem", "self.key", "", {}},
         "self.test",
         "roots_self",
         {"-verify_hostname", "self.test"},
         true},
        {"1024 bits",
         {"weak.pem", "weak.key", "", {"-cipher", "DEFAULT:@SECLEVEL=1"}},
         "weak.test",
         "roots",
         {"-verify_hostname", "weak.test"},
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> verify = {"openssl", "verify", "-auth_level", "2", "-CApath", certs + "/" + c.roots};
        verify.insert(verify.end(), c.verifyExtra.begin(), c.verifyExtra.end());
        verify.push_back(certs + "/" + c.server.certificate);
        std::string verifyOutput;
        const bool opensslAccepts = tls_test::Run(verify, &verifyOutput) == 0;
        EXPECT_EQ(opensslAccepts, c.accepted) << verifyOutput;

        FakeSecurity security(certs + "/client.pem", certs + "/client.key", "", certs + "/" + c.roots);
        auto server = StartServer(mDir, c.server, "verdict" + std::to_string(index++));
        const uint16_t port = server->AcceptPort();
        ASSERT_NE(port, 0) << server->Output();
        auto client = NewSSLObject();
        const bool weAccept = Connect(*client, c.identity, port);
        EXPECT_EQ(weAccept, opensslAccepts) << client->LastErrorText();
        if (weAccept) {
            std::string answer;
            ASSERT_EQ(client->GetInfo("REMOTE_NOT_AFTER", answer), 0);
            std::string enddate;
            (void)tls_test::Run({"openssl", "x509", "-noout", "-enddate", "-in", certs + "/" + c.server.certificate},
                                &enddate);
            EXPECT_EQ("notAfter=" + answer + "\n", enddate);
            // The certificate comes as PEM text, the same as the server's file.
            ASSERT_EQ(client->GetInfo("REMOTE_PEER_CERT", answer), 0);
            std::ifstream file(certs + "/" + c.server.certificate);
            std::stringstream pem;
            pem << file.rdbuf();
            EXPECT_EQ(answer, pem.str());
            ASSERT_EQ(client->GetInfo("REMOTE_PEER_CERT_CHAIN", answer), 0);
            EXPECT_NE(answer.find(pem.str()), std::string::npos);
            (void)client->Close(0);
        }
    }
}

namespace {

// The text a connection gives for `code` (CPI_ErrToStr's route).
std::string TextOf(SSLObject& object, int16_t code)
{
    Str255 text = {};
    (void)object.CPIErrToStr(code, text, sizeof text);
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

}  // namespace

// Over the engine's own TCP stream. Whichever side refuses a certificate, the
// call fails as soon as the refusal is known, and every answer says so with
// the refusal's own text: the status (even when the peer has closed and its
// last records still wait in the stream), a read, a write and the error
// text; never an open connection, never the stream's reset text.
TEST_F(TlsServerPeer, RefusalsEndTheCallAtOnceWithTheirOwnTexts)
{
    struct Refusal {
        const char* name;
        ServerOptions server;
        std::string identity;
        std::string ours;  // our certificate and key
        const char* text;  // part of the failure's text
    };
    const std::string certs = CertDir();
    const std::vector<std::string> requireClient = {"-Verify", "1", "-verify_return_error", "-CAfile"};
    auto requiring = [&](const std::string& caFile) {
        std::vector<std::string> extra = requireClient;
        extra.push_back(certs + "/" + caFile);
        return extra;
    };
    const std::vector<Refusal> refusals = {
        {"expired", {"expired.pem", "expired.key", "", {}}, "expired.test", "client", "certificate has expired"},
        {"not yet valid",
         {"future.pem", "future.key", "", {}},
         "future.test",
         "client",
         "certificate is not yet valid"},
        {"self-signed", {"self.pem", "self.key", "", {}}, "self.test", "client", "self-signed certificate"},
        {"wrong name", {"other.pem", "other.key", "", {}}, "direct.test", "client", "hostname mismatch"},
        {"unknown CA",
         {"stranger.pem", "stranger.key", "", {}},
         "stranger.test",
         "client",
         "unable to get local issuer certificate"},
        {"1024 bits",
         {"weak.pem", "weak.key", "", {"-cipher", "DEFAULT:@SECLEVEL=1"}},
         "weak.test",
         "client",
         "EE certificate key too weak"},
        {"ours from an unknown CA",
         {"direct.pem", "direct.key", "", requiring("stranger_root.pem")},
         "direct.test",
         "client",
         "alert unknown ca"},
        {"ours expired",
         {"direct.pem", "direct.key", "", requiring("root.pem")},
         "direct.test",
         "expired",
         "alert certificate expired"},
    };
    int index = 0;
    for (const Refusal& r : refusals) {
        for (const char* version : {"-tls1_2", "-tls1_3"}) {
            SCOPED_TRACE(std::string(r.name) + " " + version);
            FakeSecurity security(certs + "/" + r.ours + ".pem", certs + "/" + r.ours + ".key", "", certs + "/roots");
            ServerOptions options = r.server;
            options.extra.push_back(version);
            auto server = StartServer(mDir, options, "refusal" + std::to_string(index++));
            const uint16_t port = server->AcceptPort();
            ASSERT_NE(port, 0) << server->Output();
            SSLObject client(kToolIdSecure, nullptr, nullptr);
            ASSERT_EQ(client.Initialize(), 0);
            const std::string config = r.identity + "\n4\n0\n\x07" + "127.0.0.1#" + std::to_string(port);
            ASSERT_EQ(client.SetConfig(config.c_str()), 0);
            ASSERT_EQ(client.Open(0, 0), 0);
            // The handshake ends (with TLS 1.3 our side may finish before the
            // server refuses our certificate), then the server closes.
            ASSERT_TRUE(DriveUntil({&client}, [&] { return client.State() >= kSSLState_SSLConnectionEstablished; }))
                << client.State();
            int32_t available = 0;
            uint32_t word = 0;
            ASSERT_TRUE(DriveUntil(
                {}, [&] { return client.Transport()->Status(available, word) != 0 || (word & cpiStatusOpen) == 0; }));

            // The session layer's poll: status, and a read when data waits.
            int16_t code = 0;
            int polls = 0;
            for (; polls < 5; ++polls) {
                code = client.Status(available, word);
                if (code != 0 || (word & (cpiStatusOpen | cpiStatusOpening)) == 0) break;
                char buffer[4096];
                int32_t length = sizeof buffer;
                if (word & cpiStatusDataAvail) (void)client.Read(buffer, length);
            }
            EXPECT_LE(polls, 1) << "the failure showed only after " << polls << " polls";
            EXPECT_NE(code, 0);
            EXPECT_EQ(word, 0u);
            EXPECT_EQ(available, 0);
            EXPECT_NE(TextOf(client, code).find(r.text), std::string::npos) << TextOf(client, code);
            char error[256] = "";
            client.GetError(error, sizeof error);
            EXPECT_NE(std::string(error).find(r.text), std::string::npos) << error;
            char buffer[64];
            int32_t length = sizeof buffer;
            const int16_t read = client.Read(buffer, length);
            EXPECT_NE(read, 0);
            EXPECT_EQ(length, 0);
            EXPECT_NE(TextOf(client, read).find(r.text), std::string::npos) << TextOf(client, read);
            length = 5;
            const int16_t written = client.Write("hello", length);
            EXPECT_NE(written, 0);
            EXPECT_NE(TextOf(client, written).find(r.text), std::string::npos) << TextOf(client, written);
            // The next step closes the stream; the answers stay.
            client.Idle();
            EXPECT_EQ(client.Status(available, word), code);
            EXPECT_EQ(word, 0u);
            EXPECT_NE(TextOf(client, code).find(r.text), std::string::npos) << TextOf(client, code);
            (void)client.Close(0);
            (void)client.Cleanup();
        }
    }
}

// A transport over a plain socket whose peer has gone but whose status still
// says open for the next `polls` looks, its writes failing from then on: the
// peer's close arriving between a write's first look at the status and its
// bytes, or while it waits for room.
class LateClosingTransport : public SocketTransport {
public:
    void EndWithOpenPolls(int polls)
    {
        mOpenPolls = polls;
        mEnded = true;
    }
    int16_t Status(int32_t& available, uint32_t& word) override
    {
        const int16_t code = SocketTransport::Status(available, word);
        if (mOpenPolls > 0) {
            --mOpenPolls;
            word |= cpiStatusOpen;
        }
        return code;
    }
    int16_t Write(const void* data, int32_t& length) override
    {
        return mEnded ? kCPINotOpen : SocketTransport::Write(data, length);
    }

private:
    int mOpenPolls = 0;
    bool mEnded = false;
};

// In TLS 1.3 our side is done with the handshake before the server checks
// our certificate: the server's refusal (its alert, then its close) can
// arrive while we write. However late the write learns that the transport
// has ended, it ends with the alert that came first, not a shutdown or the
// handshake's generic text.
TEST_F(TlsServerPeer, AWriteThatFindsTheTransportGoneEndsWithThePeersAlert)
{
    struct Moment {
        const char* name;
        int openPolls;  // status looks that still say open
    };
    const Moment moments[] = {
        {"as the write starts", 1},
        {"while the write waits for room", 2},
    };
    const std::string certs = CertDir();
    int index = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        const ServerOptions options{
            "direct.pem",
            "direct.key",
            "",
            {"-Verify", "1", "-verify_return_error", "-CAfile", certs + "/stranger_root.pem", "-tls1_3"}};
        auto server = StartServer(mDir, options, "late" + std::to_string(index++));
        const uint16_t port = server->AcceptPort();
        ASSERT_NE(port, 0) << server->Output();
        LateClosingTransport* transport = nullptr;
        SSLObject client(kToolIdSecure, nullptr, nullptr, [&transport] {
            auto made = std::make_unique<LateClosingTransport>();
            transport = made.get();
            return made;
        });
        ASSERT_EQ(client.Initialize(), 0);
        ASSERT_NE(transport, nullptr);
        const std::string config = "direct.test\n4\n0\n\x07" + std::string("127.0.0.1#") + std::to_string(port);
        ASSERT_EQ(client.SetConfig(config.c_str()), 0);
        ASSERT_EQ(client.Open(0, 0), 0);
        ASSERT_TRUE(DriveUntil({&client}, [&] { return client.State() >= kSSLState_SSLConnectionEstablished; }))
            << client.State();
        ASSERT_EQ(client.State(), kSSLState_SSLConnectionEstablished);
        // The refusal and the close are in.
        int32_t available = 0;
        uint32_t word = 0;
        ASSERT_TRUE(
            DriveUntil({}, [&] { return transport->Status(available, word) != 0 || (word & cpiStatusOpen) == 0; }));
        ASSERT_GT(available, 0);

        transport->EndWithOpenPolls(m.openPolls);
        int32_t length = 5;
        const int16_t written = client.Write("hello", length);
        EXPECT_NE(written, 0);
        EXPECT_NE(TextOf(client, written).find("alert unknown ca"), std::string::npos) << TextOf(client, written);
        (void)client.Close(0);
        (void)client.Cleanup();
    }
}

// Peers that speak no TLS: one answers the greeting with a line of plain
// text and closes, one closes without a word, one answers and stays. Each
// call fails at once, with a text.
TEST_F(TlsServerPeer, PeersThatSpeakNoTlsFailTheCallWithAText)
{
    enum class Plain { AnswerAndClose, CloseAtOnce, AnswerAndStay };
    for (Plain kind : {Plain::AnswerAndClose, Plain::CloseAtOnce, Plain::AnswerAndStay}) {
        SCOPED_TRACE(static_cast<int>(kind));
        PlainPeer peer([kind](int fd) {
            char hello[512];
            (void)!::recv(fd, hello, sizeof hello, 0);
            if (kind != Plain::CloseAtOnce) {
                const std::string line =
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n" + std::string(2000, 'x');
                (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            }
            return kind == Plain::AnswerAndStay;
        });
        ASSERT_NE(peer.Port(), 0);
        SSLObject client(kToolIdSecure, nullptr, nullptr);
        ASSERT_EQ(client.Initialize(), 0);
        const std::string config = "direct.test\n4\n0\n\x07" + std::string("127.0.0.1#") + std::to_string(peer.Port());
        ASSERT_EQ(client.SetConfig(config.c_str()), 0);
        ASSERT_EQ(client.Open(0, 0), 0);
        int32_t available = 0;
        uint32_t word = 0;
        int16_t code = 0;
        ASSERT_TRUE(DriveUntil({&client}, [&] {
            code = client.Status(available, word);
            return code != 0 || (word & (cpiStatusOpen | cpiStatusOpening)) == 0;
        }));
        EXPECT_EQ(client.State(), kSSLState_SSLError_Disconnect);
        EXPECT_NE(code, 0);
        EXPECT_EQ(word & cpiStatusOpen, 0u);
        EXPECT_FALSE(TextOf(client, code).empty());
        char error[256] = "";
        client.GetError(error, sizeof error);
        EXPECT_STRNE(error, "");
        EXPECT_EQ(std::string(error).find("refused or reset"), std::string::npos) << error;
        // Once the transport is closed too, the status still fails.
        ASSERT_TRUE(DriveUntil({&client}, [&] {
            return client.Transport()->Status(available, word) != 0 || (word & cpiStatusOpen) == 0;
        }));
        EXPECT_NE(client.Status(available, word), 0);
        EXPECT_EQ(word, 0u);
        (void)client.Close(0);
        (void)client.Cleanup();
    }
}
