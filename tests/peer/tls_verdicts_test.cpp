// TLS between two engines: the caller in this test, the listener in the test
// peer presenting certificates the test made; then `openssl s_server`
// presenting the same certificates. A peer signed by a CA in the caller's
// root folder with the expected identity connects; an unknown CA, an
// untrusted self-signed certificate, an expired one and a wrong identity fail
// with their texts, and so does a 1024-bit certificate; so do one not yet
// valid and, at both TLS versions, every refusal of our caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "caller_engine.h"
#include "runtime/text_encodings.h"
#include "security/peer_check.h"
#include "security/root_cas.h"
#include "security/security_module.h"
#include "session/csm.h"
#include "session/open_comm.h"
#include "support/peer_process.h"
#include "support/shell_output.h"
#include "tls_fixtures.h"

namespace {

using namespace peertest;

constexpr const char* kSecure = "TCP/IP Secure";

class TlsVerdicts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CallerEngine::Start(), "");
        sFixtures = &TlsFixtures::Shared();
        ASSERT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(sFixtures->ca.cert)), 0u);
    }
    static void TearDownTestSuite()
    {
        sFixtures = nullptr;
        CallerEngine::Stop();
    }

    static std::string CallerCertificate() { return CallerEngine::Folder() + "/data/Security/vdcert.pem"; }

    static CallOutcome CallPeer(uint16_t port, const std::string& identity, bool engine)
    {
        CallOptions options;
        options.method = kSecure;
        options.address = LoopbackAddress(kSecure, port, identity);
        options.token = kCallerToken;
        if (!engine) {
            // `openssl s_server` speaks no packets: the verdict is in once its
            // first bytes were read and the peer check ran.
            options.endWhen = [](CSM& csm) {
                return csm.GetCallControlState() == kCCS_CONNECTING &&
                       csm.GetConnectionProcessState() == kCPS_EXCHANGING_PROTOCOL_VERSION;
            };
            options.endReason = kSessionCancelledReasonForTests;
        }
        return CallerEngine::Call(options);
    }

    static constexpr uint32_t kSessionCancelledReasonForTests = 0x70008;
    static const TlsFixtures* sFixtures;
};

const TlsFixtures* TlsVerdicts::sFixtures = nullptr;

struct Verdict {
    const char* name;
    sectest::Pair TlsFixtures::*presented;
    const char* failure;  // the handshake's text; empty: connects
    uint32_t checkCode;   // the peer check's code for the same fault
};

const Verdict kVerdicts[] = {
    {"signed by a trusted CA", &TlsFixtures::good, "", 0},
    {"unknown CA", &TlsFixtures::unknown, "unable to get local issuer certificate", kPeerErr_NoLocalIssuer},
    {"untrusted self-signed", &TlsFixtures::selfSigned, "self-signed certificate", kPeerErr_NotTrusted},
    {"expired", &TlsFixtures::expired, "certificate has expired", kPeerErr_Expired},
    {"wrong identity", &TlsFixtures::wrongName, "hostname mismatch", kPeerErr_Rejected},
};

// Against the test peer the handshake itself fails with the library's text.
// Against `openssl s_server` the fault shows either there or, when the
// handshake was reported done first, in the peer check with its own code
// and text: a failure with its text either way.
void ExpectVerdict(const CallOutcome& call, const Verdict& verdict, bool engine)
{
    const char* failure = verdict.failure;
    EXPECT_TRUE(call.ended);
    if (*failure == '\0') {
        EXPECT_TRUE(call.secure);
        EXPECT_EQ(call.peerName, kPeerIdentity);
        if (engine) {
            EXPECT_TRUE(call.reachedTransfer()) << call.reasonText;
            EXPECT_EQ(call.reason, 0u) << call.reasonText;
        } else {
            EXPECT_EQ(call.reason, 0x70008u) << call.reasonText;
        }
        return;
    }
    EXPECT_FALSE(call.reachedTransfer());
    EXPECT_NE(call.reason, 0u);
    if (!engine && call.reason == verdict.checkCode) {
        EXPECT_EQ(call.reasonText, GetPeerCheckErrorText(verdict.checkCode));
        return;
    }
    EXPECT_NE(call.reasonText.find(failure), std::string::npos) << call.reasonText;
}

TEST_F(TlsVerdicts, BetweenTwoEngines)
{
    // One peer; it listens anew with each certificate.
    PeerProcess peer(
        {"--method", kSecure, "--caller", kCallerToken, "--token", "J_7_9", "--trust", CallerCertificate()});
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    for (const Verdict& v : kVerdicts) {
        SCOPED_TRACE(v.name);
        const sectest::Pair& presented = sFixtures->*v.presented;
        const uint16_t port = peer.Relisten("LISTEN " + presented.cert + " " + presented.key);
        ASSERT_NE(port, 0) << peer.WhyNoPort();
        ExpectVerdict(CallPeer(port, kPeerIdentity, true), v, true);
    }
    EXPECT_EQ(peer.Stop(), 0);
}

// A listener that does not trust the caller's certificate refuses it with an
// alert once the handshake is done on the caller's side, and closes; the
// caller may be writing its first packet just then, and learn of the close
// before, during or after that write. Every call ends with the alert's text,
// not a shutdown or the handshake's generic text. Several calls: when the
// close is seen depends on the timing. The call ends by the alert itself: it
// neither waits for packets the listener will never send (the call would not
// end, or end at the inactivity time-out with another text) nor asks for a
// disconnection whose answer never comes.
TEST_F(TlsVerdicts, ACallerTheListenerRefusesHearsWhy)
{
    PeerProcess peer({"--method", kSecure, "--caller", kCallerToken, "--token", "J_7_9"});
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    const uint16_t port = peer.Relisten("LISTEN " + sFixtures->good.cert + " " + sFixtures->good.key);
    ASSERT_NE(port, 0) << peer.WhyNoPort();
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const CallOutcome call = CallPeer(port, kPeerIdentity, true);
        EXPECT_TRUE(call.ended);
        EXPECT_EQ(std::count(call.callControlStates.begin(), call.callControlStates.end(), kCCS_DISCONNECTING), 0)
            << testing::PrintToString(call.callControlStates);
        EXPECT_FALSE(call.reachedTransfer());
        EXPECT_NE(call.reason, 0u);
        EXPECT_NE(call.reasonText.find("alert unknown ca"), std::string::npos) << call.reasonText;
    }
    EXPECT_EQ(peer.Stop(), 0);
}

TEST_F(TlsVerdicts, ThePeersGeneratedCertificateConnectsOnceTrusted)
{
    // Two runs of the peer on one folder: the generated certificate stays.
    const std::string folder = CallerEngine::Folder() + "/generated-peer";
    const std::vector<std::string> args = {"--method", kSecure, "--caller", kCallerToken,
                                           "--token",  "J_7_9", "--trust",  CallerCertificate()};
    {
        // Not in the root folder: refused; its name earns it nothing.
        PeerProcess peer(args, folder);
        const uint16_t port = peer.Port();
        ASSERT_NE(port, 0) << peer.WhyNoPort();
        const CallOutcome call = CallPeer(port, kAutoGeneratedCommonName, true);
        EXPECT_FALSE(call.reachedTransfer());
        EXPECT_NE(call.reasonText.find("self-signed certificate"), std::string::npos) << call.reasonText;
        EXPECT_EQ(peer.Stop(), 0);
    }
    ASSERT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(folder + "/data/Security/vdcert.pem")), 0u);
    PeerProcess peer(args, folder);
    const uint16_t port = peer.Port();
    ASSERT_NE(port, 0) << peer.WhyNoPort();
    const CallOutcome call = CallPeer(port, kAutoGeneratedCommonName, true);
    EXPECT_TRUE(call.reachedTransfer()) << call.reasonText;
    EXPECT_EQ(call.reason, 0u) << call.reasonText;
    EXPECT_TRUE(call.secure);
    EXPECT_EQ(call.peerName, kAutoGeneratedCommonName);
    EXPECT_EQ(peer.Stop(), 0);
}

TEST_F(TlsVerdicts, OpensslServerGivesTheSameVerdicts)
{
    for (const Verdict& v : kVerdicts) {
        SCOPED_TRACE(v.name);
        OpensslServer server(sFixtures->*v.presented);
        ASSERT_NE(server.Port(), 0) << server.Output();
        ExpectVerdict(CallPeer(server.Port(), kPeerIdentity, false), v, false);
    }
    // A server that can load a 1024-bit certificate only at a lower level.
    OpensslServer weak(sFixtures->weak, {"-cipher", "DEFAULT:@SECLEVEL=1"});
    ASSERT_NE(weak.Port(), 0) << weak.Output();
    const Verdict weakKey{"1024 bits", &TlsFixtures::weak, "EE certificate key too weak", kPeerErr_Rejected};
    ExpectVerdict(CallPeer(weak.Port(), kPeerIdentity, false), weakKey, false);
}

// Our caller refuses the certificate `openssl s_server` presents, at TLS 1.2
// and 1.3: the call ends in its handshake with the verification's own text,
// the one `openssl verify` gives for the certificate at our security level,
// never the transport's text of the server's close; it never gets as far as
// the packet protocol, whose disconnection would wait for an answer the
// server never gives.
TEST_F(TlsVerdicts, ACallerRefusingTheServersCertificateEndsInTheHandshakeWithTheVerificationsText)
{
    struct Refused {
        const char* name;
        sectest::Pair TlsFixtures::*presented;
    };
    const Refused refused[] = {
        {"expired", &TlsFixtures::expired},         {"not yet valid", &TlsFixtures::notYetValid},
        {"self-signed", &TlsFixtures::selfSigned},  {"wrong identity", &TlsFixtures::wrongName},
        {"unknown CA", &TlsFixtures::unknown},      {"1024 bits", &TlsFixtures::weak},
    };
    for (const Refused& r : refused) {
        const sectest::Pair& presented = sFixtures->*r.presented;
        // The oracle: "error N at 0 depth lookup: <text>".
        const std::string verdict =
            testshell::Output("openssl verify -CAfile '" + sFixtures->ca.cert + "' -auth_level 2 -verify_hostname " +
                              kPeerIdentity + " '" + presented.cert + "' 2>&1");
        const size_t lookup = verdict.find("lookup: ");
        ASSERT_NE(lookup, std::string::npos) << r.name << ": " << verdict;
        const std::string text = verdict.substr(lookup + 8, verdict.find('\n', lookup) - lookup - 8);
        for (const char* version : {"-tls1_2", "-tls1_3"}) {
            SCOPED_TRACE(std::string(r.name) + " " + version);
            // A server that can load a 1024-bit certificate only at a lower level.
            OpensslServer server(presented, {version, "-cipher", "DEFAULT:@SECLEVEL=0"});
            ASSERT_NE(server.Port(), 0) << server.Output();
            CallOptions options;
            options.method = kSecure;
            options.address = LoopbackAddress(kSecure, server.Port(), kPeerIdentity);
            options.token = kCallerToken;
            const CallOutcome call = CallerEngine::Call(options);
            // Ended by the handshake, not by a disconnection the server never
            // answers (which waits for its answer up to its own time-out):
            // the call never got past its pending call.
            EXPECT_TRUE(call.ended);
            EXPECT_NE(call.reason, 0u);
            EXPECT_EQ(call.reasonText, text);
            EXPECT_EQ(call.errorText, text);
            EXPECT_EQ(call.callControlStates, (std::vector<int32_t>{kCCS_NOT_CONNECTED, kCCS_CALL_PENDING, kCCS_NOT_CONNECTED}))
                << testing::PrintToString(call.callControlStates);
        }
    }
}

}  // namespace
