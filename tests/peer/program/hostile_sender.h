// A sender that breaks the rules, for the end-to-end tests of a receiving
// engine: it stands in for the test peer's transfer unit, announces a file
// list of its case, sends the files of its case whatever the receiver
// decided, and ends its sending half with SendFinal. Its receiving half only
// acknowledges the caller's SendFinal.
//
// Cases (the test peer's "HOSTILE <case> <outside>" command):
//   names        names and paths that would leave the receive folder: ".",
//                "..", control bytes, a 4 KiB folder, many folders, "..", a
//                name holding '/', absolute paths into <outside>, the links
//                "planted" and "plantedDir" a test put in the receive folder,
//                and one ordinary file ("ok.txt"); every accepted file is
//                sent whole
//   resume-past  a resume offset past the end of the file, never offered
//   blocks-past  more data than the file's announced length
//   ticket-past  a job ticket piece that lies past the ticket's total
//   codec        a block of an unknown compression code
//   refused-sent a file the receiver refused (named "..") sent all the same
//   bomb         one compressed unit that inflates far past its buffer
//   good         one ordinary file ("good.bin", HostileData(kGoodSize)), sent
//                whole with its CRC
// Every file of a list has a file id from 1 up, so a caller that asks for the
// downloads 1 to kHostileMaxId takes them.
//
// What it sees goes out through `say`, one line each:
//   "HOSTILE-VERDICT <id> <verdict in hex>"   the receiver's verdict on a file
//   "HOSTILE-DECISION <accept> <code>"        the receiver's decision
//   "HOSTILE-ABORT <reason> <error>"          the receiver gave up (AbortReceive)
//   "HOSTILE-ACK <id> <crc in hex>"           the receiver acknowledged a file
//   "HOSTILE-END"                             the unit is gone
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CSM;
class TransferUnit;

namespace peertest {

inline constexpr uint32_t kHostileMaxId = 20;
inline constexpr size_t kHostileFileSize = 1000;
inline constexpr size_t kGoodSize = 100'000;

// The bytes of every file the hostile sender sends (a fixed sequence that
// does not compress).
inline std::string HostileData(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 0x2545F491u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// True for a case name the sender knows.
bool IsHostileCase(const std::string& name);

struct HostileChoice {
    std::string hostileCase;  // empty: the engine's own transfer unit
    std::string outside;
};

// What the test peer asks of the engine's own unit besides, each part
// optional:
//   holdList      asked as each call's transfer starts: true when the call's
//                 list is to wait; it then goes only once the caller has
//                 begun its own transfer (its first transfer packet came:
//                 its receive folder is set up) and `listHeld` has returned;
//   sayVerdicts   asked for each answer the caller gives on the list the unit
//                 sends: true when it is to be said, one line each through
//                 `say`: "VERDICT <id> <verdict in hex> <resume offset>" and
//                 "DECISION <accept> <code>".
struct PeerUnitWatch {
    std::function<bool()> holdList;
    std::function<void()> listHeld;
    std::function<bool()> sayVerdicts;
};

// The test peer's transfer unit: the engine's own, or, when `choose`
// (asked once the peer is authenticated) names a case, the hostile sender.
// `recordWaitMs`, when not 0, is how long the engine's own unit waits for a
// busy database to record the files it received. `beforeTeardown`, when
// given, runs each time the connection kills the peer's user (its transfer
// is torn down: the receive threads stop, killed files are recorded), before
// the unit does. `watch` holds and tells the engine's own unit's list.
std::unique_ptr<TransferUnit> MakePeerTransferUnit(CSM& connection, std::function<HostileChoice()> choose,
                                                   std::function<void(const std::string&)> say,
                                                   uint32_t recordWaitMs = 0, std::function<void()> beforeTeardown = {},
                                                   PeerUnitWatch watch = {});

}  // namespace peertest
