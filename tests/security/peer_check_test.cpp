// The peer check after a TLS handshake, against `openssl s_server` on
// 127.0.0.1 presenting certificates made with the `openssl` command, seen
// from a plain OpenSSL client that trusts this data folder's root CA folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "runtime/text_encodings.h"
#include "security/peer_check.h"
#include "security/root_cas.h"
#include "security/security_module.h"
#include "security_test_env.h"

using namespace sectest;
namespace fs = std::filesystem;

namespace {

// `openssl s_server` for one connection on an ephemeral port of 127.0.0.1.
class TlsServer {
public:
    // Starts the server as a child process and blocks until its output shows the port it listens
    // on. If a pipe fails or no such line comes, mPort stays 0, which callers must test before
    // they connect.
    explicit TlsServer(std::vector<std::string> options)
    {
        int out[2], in[2];
        if (::pipe(out) != 0) return;
        if (::pipe(in) != 0) return;
        // Port 0 lets the system pick a free port, so the real number has to be read back from the
        // server's output. With `-naccept 1` the server ends after one connection, so each
        // connection needs a new TlsServer.
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
        args.insert(args.end(), options.begin(), options.end());
        mPid = ::fork();
        if (mPid == 0) {
            // Standard input stays open: the server ends when it reads its end.
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // The originals must go once they are duplicated. If the child kept in[1], it would
            // hold the write end of its own standard input and could never read its end.
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            // execvp needs a null pointer at the end. The other pointers lead into `args`, which
            // must not change once they are taken.
            argv.push_back(nullptr);
            ::execvp("openssl", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // Held open and never written to: closing this end would make the server read the end of
        // its input and quit.
        mInput = in[1];
        mOutput = out[0];
        std::string seen;
        pollfd p{mOutput, POLLIN, 0};
        // Each wait lasts up to ten seconds. The loop ends when the port is known, on a timeout,
        // or when the server closes its output.
        while (mPort == 0 && ::poll(&p, 1, 10000) > 0) {
            char buffer[256];
            const ssize_t n = ::read(mOutput, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
            const size_t at = seen.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && seen.find('\n', at) != std::string::npos)
                mPort = static_cast<uint16_t>(std::stoi(seen.substr(at + 17)));
        }
        mStartOutput = seen;
    }
    // The child is ended and waited for, so it does not stay behind as a zombie. The test on mPid
    // matters because kill with -1 would signal every process the user may signal.
    ~TlsServer()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOutput >= 0) ::close(mOutput);
        if (mInput >= 0) ::close(mInput);
    }
    uint16_t Port() const { return mPort; }
    const std::string& StartOutput() const { return mStartOutput; }

private:
    pid_t mPid = -1;
    int mOutput = -1;
    int mInput = -1;
    uint16_t mPort = 0;
    std::string mStartOutput;
};

// What one connection attempt gave. `check` starts as 0, the same value as acceptance, so it means
// something only when `handshake` is true; otherwise `tlsError` holds the reason.
struct Outcome {
    bool handshake = false;
    uint32_t check = 0;
    PeerCertificateRecord record;
    std::string tlsError;
};

// Connects, shakes hands trusting `roots`, and runs the check.
Outcome ConnectAndCheck(uint16_t port, const std::string& roots, const std::string& identity, bool isCaller)
{
    Outcome outcome;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // This only registers the folder. Certificates are looked up in it by subject hash during the
    // handshake, so a root must lie there under its hashed name to be found.
    EXPECT_EQ(SSL_CTX_load_verify_dir(ctx.get(), roots.c_str()), 1);
    // The library records its verification result; the check decides.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        outcome.tlsError = "connect failed";
        return outcome;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
        outcome.handshake = true;
        // Runs while the session is still open, because it reads the peer's certificate and the
        // recorded verification result from it.
        outcome.check = kq_authen_check_peer_session(ssl.get(), identity, isCaller, outcome.record);
        (void)SSL_shutdown(ssl.get());
    } else {
        char text[256] = {};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        outcome.tlsError = text;
    }
    // OpenSSL's error queue belongs to the thread, so an entry left here could be reported as the
    // cause of a later connection's failure.
    ERR_clear_error();
    ssl.reset();
    ::close(fd);
    return outcome;
}

// Each test gets a root folder that trusts one fresh CA. The folder is made before the import,
// which writes into it.
class PeerCheckTest : public SecurityTest {
protected:
    void SetUp() override
    {
        SecurityTest::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(RootsDir());
        mCa = MakeSelfSigned(WorkDir(), "ca", "Test Root CA");
        ASSERT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(mCa.cert)), 0u);
    }

    // Runs one server and one client for a single verdict. The server lives until this method
    // returns, so it outlasts the client's check. If no port was found, a failure is recorded and
    // the default Outcome comes back with `handshake` false.
    Outcome Against(const Pair& peer, const std::string& identity, bool isCaller = true,
                    std::vector<std::string> extra = {})
    {
        std::vector<std::string> options = {"-cert", peer.cert, "-key", peer.key};
        options.insert(options.end(), extra.begin(), extra.end());
        TlsServer server(options);
        EXPECT_NE(server.Port(), 0) << server.StartOutput();
        if (server.Port() == 0) return {};
        return ConnectAndCheck(server.Port(), RootsDir(), identity, isCaller);
    }

    Pair mCa;
};

TEST_F(PeerCheckTest, VerdictsOnThePeersCertificate)
{
    // The good, unknown and self-signed certificates all carry the expected name, so their
    // different verdicts can come only from who signed them.
    const Pair good = MakeIssued(WorkDir(), "good", "peer.example", mCa);
    const Pair otherCa = MakeSelfSigned(WorkDir(), "other-ca", "Unknown CA");
    const Pair unknown = MakeIssued(WorkDir(), "unknown", "peer.example", otherCa);
    const Pair selfSigned = MakeSelfSigned(WorkDir(), "self", "peer.example");
    const Pair expired = MakeIssued(WorkDir(), "expired", "peer.example", mCa, "20200101000000Z", "20210101000000Z");
    const Pair notYet = MakeIssued(WorkDir(), "future", "peer.example", mCa, "20990101000000Z", "20991231000000Z");
    const Pair wrongName = MakeIssued(WorkDir(), "wrong", "other.example", mCa);

    // The rows refer to the pairs above by reference. A wrong name is refused for a caller but
    // accepted for a listener, while an untrusted certificate is refused for both. An empty text
    // is found in any string, so the last row checks the code alone.
    const struct {
        const char* name;
        const Pair& peer;
        bool isCaller;
        uint32_t expected;
        const char* text;
    } cases[] = {
        {"signed by a trusted CA", good, true, 0, ""},
        {"unknown CA", unknown, true, kPeerErr_NoLocalIssuer, "list of trusted certificates is not complete"},
        {"untrusted self-signed", selfSigned, true, kPeerErr_NotTrusted,
         "no signatures could be verified. Make sure you have the appropriate root CA certificate installed."},
        {"expired", expired, true, kPeerErr_Expired, "Remote user's certificate has expired."},
        {"not yet valid", notYet, true, kPeerErr_NotYetValid, "the certificate is not yet valid."},
        {"wrong identity, caller", wrongName, true, kPeerErr_IdentityMismatch,
         "Remote Identity does not match the Common Name in the remote user's certificate."},
        {"wrong identity, listener", wrongName, false, 0, ""},
        {"untrusted self-signed, listener", selfSigned, false, kPeerErr_NotTrusted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Against(c.peer, "peer.example", c.isCaller);
        ASSERT_TRUE(o.handshake) << o.tlsError;
        EXPECT_EQ(o.check, c.expected);
        if (c.expected != 0) {
            EXPECT_NE(GetPeerCheckErrorText(o.check).find(c.text), std::string::npos) << GetPeerCheckErrorText(o.check);
            continue;
        }
        EXPECT_TRUE(o.record.mSecure);
        EXPECT_FALSE(o.record.mCertAutoCreated);
        EXPECT_FALSE(o.record.mCertSelfSigned);
        // The leading space comes from the display-name rule: the issuer has a common name but no
        // organization, and the separator is still written. The peer's name, checked below, has no
        // such space.
        EXPECT_EQ(o.record.mIssuerName, " Test Root CA");
        EXPECT_FALSE(o.record.mCipherName.empty());
        EXPECT_NE(o.record.mCertExpiry.find("GMT"), std::string::npos) << o.record.mCertExpiry;
    }
    const Outcome good2 = Against(good, "peer.example");
    EXPECT_EQ(good2.record.mPeerName, "peer.example");
}

TEST_F(PeerCheckTest, AGeneratedCertificateConnectsOnceItIsInTheRootFolder)
{
    ASSERT_EQ(kq_authen_init_security(), 0u);
    std::string password;
    kq_authen_get_private_key_password(password);
    // The key comes first in a Pair, then the certificate.
    const Pair generated{KeyFile(), CertFile()};
    // The generated key is encrypted, so the server can load it only when given the password.
    const std::vector<std::string> pass = {"-pass", "pass:" + password};

    // Its name earns it nothing: not in the root folder, it is refused.
    Outcome o = Against(generated, kAutoGeneratedCommonName, true, pass);
    ASSERT_TRUE(o.handshake) << o.tlsError;
    EXPECT_EQ(o.check, kPeerErr_NotTrusted);

    // The import is the only change between the two attempts, so the new verdict is due to the
    // root folder alone.
    ASSERT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(CertFile())), 0u);
    o = Against(generated, kAutoGeneratedCommonName, true, pass);
    ASSERT_TRUE(o.handshake) << o.tlsError;
    EXPECT_EQ(o.check, 0u);
    EXPECT_TRUE(o.record.mSecure);
    EXPECT_TRUE(o.record.mCertAutoCreated);
    EXPECT_TRUE(o.record.mCertSelfSigned);
    EXPECT_EQ(o.record.mPeerName, kAutoGeneratedCommonName);

    // A caller that expects another identity still compares it.
    o = Against(generated, "peer.example", true, pass);
    EXPECT_EQ(o.check, kPeerErr_IdentityMismatch);
}

TEST_F(PeerCheckTest, AShortKeyFails)
{
    const Pair weak = MakeSelfSigned(WorkDir(), "weak", "peer.example", 1024);
    // Trusting the certificate first rules out an unknown issuer as the cause, which leaves the
    // 1024-bit key.
    ASSERT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(weak.cert)), 0u);
    // OpenSSL refuses RSA keys under 2048 bits at security level 2, so the server is lowered to
    // level 1 to be able to present this one.
    const Outcome o = Against(weak, "peer.example", true, {"-cipher", "DEFAULT:@SECLEVEL=1"});
    ASSERT_TRUE(o.handshake) << o.tlsError;
    EXPECT_EQ(o.check, kPeerErr_Rejected);
    EXPECT_NE(GetPeerCheckErrorText(o.check).find("Unable to verify remote user's certificate"), std::string::npos);
}

TEST(PeerCheckFacts, WithoutCertificateOrCipherOrExpiry)
{
    PeerCertificateRecord record;
    PeerCertificateFacts facts;
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so a good result alone
    // must not count as acceptance.
    facts.verifyResult = X509_V_OK;
    EXPECT_EQ(kq_authen_check_peer_certificate(facts, true, record), kPeerErr_NoCertificate);
    EXPECT_FALSE(record.mSecure);
    // Both flags read true although there was no certificate, so they cannot be taken alone as
    // facts about a peer.
    EXPECT_TRUE(record.mCertSelfSigned);
    EXPECT_TRUE(record.mCertAutoCreated);

    // Both self-signed results share one code, and a number with no meaning of its own, such as
    // 12345, falls back to kPeerErr_Rejected. Only X509_V_OK may map to 0 here.
    const struct {
        long result;
        uint32_t error;
    } table[] = {{X509_V_OK, 0},
                 {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kPeerErr_UnknownIssuer},
                 {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, SET_MODULE_ERROR(kMODULE_CM, 0x27)},
                 {X509_V_ERR_CERT_HAS_EXPIRED, kPeerErr_Expired},
                 {X509_V_ERR_OUT_OF_MEM, kPeerErr_OutOfMemory},
                 {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kPeerErr_NotTrusted},
                 {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kPeerErr_NotTrusted},
                 {X509_V_ERR_CERT_REJECTED, kPeerErr_Rejected},
                 {X509_V_ERR_HOSTNAME_MISMATCH, kPeerErr_Rejected},
                 {X509_V_ERR_EE_KEY_TOO_SMALL, kPeerErr_Rejected},
                 {12345, kPeerErr_Rejected}};
    for (const auto& row : table)
        EXPECT_EQ(kq_authen_map_verify_result(row.result), row.error) << row.result;
}

}  // namespace
