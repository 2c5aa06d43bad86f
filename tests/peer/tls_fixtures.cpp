#include "tls_fixtures.h"

#include <filesystem>

namespace peertest {

TlsFixtures::TlsFixtures(const std::string& where) : folder(where)
{
    std::filesystem::create_directories(folder);
    ca = sectest::MakeSelfSigned(folder, "ca", "Peer Test Root CA");
    good = sectest::MakeIssued(folder, "good", kPeerIdentity, ca);
    wrongName = sectest::MakeIssued(folder, "wrong", "other.test", ca);
    expired = sectest::MakeIssued(folder, "expired", kPeerIdentity, ca, "20200101000000Z", "20210101000000Z");
    unknownCa = sectest::MakeSelfSigned(folder, "unknown-ca", "Unknown Test CA");
    unknown = sectest::MakeIssued(folder, "unknown", kPeerIdentity, unknownCa);
    selfSigned = sectest::MakeSelfSigned(folder, "self", kPeerIdentity);
    weak = sectest::MakeSelfSigned(folder, "weak", kPeerIdentity, 1024);
}

}  // namespace peertest
