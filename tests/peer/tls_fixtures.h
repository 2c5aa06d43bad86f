// Certificates for the TLS verdicts between two engines, made with the
// `openssl` command (tests/security's helpers) in a folder of the test's:
// a trusted CA and peers it signed (for the expected identity, for another
// one, expired, not yet valid), a peer of an unknown CA, an untrusted
// self-signed peer and a 1024-bit self-signed peer (refused at the default
// security level).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "security_test_env.h"

namespace peertest {

// The common name the caller expects of the peer.
inline constexpr const char* kPeerIdentity = "peer.test";

struct TlsFixtures {
    // The set of the build tree, made once (test programs that run at the
    // same time wait for the one that makes it).
    static const TlsFixtures& Shared();
    // The set in `folder`, made there unless a finished set is there.
    explicit TlsFixtures(const std::string& folder);

    std::string folder;
    sectest::Pair ca;          // the CA the caller trusts
    sectest::Pair good;        // kPeerIdentity, signed by ca
    sectest::Pair wrongName;   // "other.test", signed by ca
    sectest::Pair expired;     // kPeerIdentity, signed by ca, validity ended in 2021
    sectest::Pair notYetValid; // kPeerIdentity, signed by ca, valid from 2090
    sectest::Pair unknownCa;   // a CA nobody trusts
    sectest::Pair unknown;     // kPeerIdentity, signed by unknownCa
    sectest::Pair selfSigned;  // kPeerIdentity, self-signed, not trusted
    sectest::Pair weak;        // kPeerIdentity, self-signed, 1024 bits
};

// `openssl s_server` on an ephemeral port of 127.0.0.1, presenting a
// certificate, for one connection: it sends a few bytes once the client is
// connected and is stopped (SIGTERM) by the destructor.
class OpensslServer {
public:
    OpensslServer(const sectest::Pair& presented, const std::vector<std::string>& extra = {});
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    // 0 when the server did not start.
    uint16_t Port() const { return mPort; }
    const std::string& Output() const { return mOutput; }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    uint16_t mPort = 0;
    std::string mOutput;
};

}  // namespace peertest
