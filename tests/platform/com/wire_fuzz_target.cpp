/*
 * Feeds arbitrary bytes to the wire decoder and then to a live server connection, and aborts when
 * either breaks a rule of the protocol. The first byte of an input chooses how the rest is cut
 * into pieces. The decoder is checked alone first, which also yields the ids of the calls in the
 * stream; the same stream then goes over a socket pair to a channel serving the test class. Both
 * ends run on one thread, so sending, the server's message loop and receiving take turns. What the
 * server wrote is judged at the end against the collected ids, and the seeds supply well-formed
 * conversations and refused frames to start from.
 */
#include "platform/com/wire_fuzz_target.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/com/com_channel.h"
#include "platform/com/com_runtime.h"
#include "platform/com/com_wire.h"
#include "platform/com/test_object.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/unique_fd.h"
#include "support/hang_limit.h"

// ---- divisions: the decoder's checks; the server; the target; the seeds.

namespace {

using namespace com;

// Counts the leading byte too, so the stream itself holds at most 1,048,575 bytes.
constexpr size_t kInputLimit = 1 << 20;

// Ends in abort so that a broken rule shows up as a crash of the run, with the reason on stderr.
[[noreturn]] void Fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "wire frame target: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// ---- the decoder's checks ---------------------------------------------------------------------

// Reads the stream frame by frame as far as it holds good frames; answers the
// ids of its calls.
std::set<uint32_t> CheckDecoding(const std::string& stream, WireFuzzOutcome& outcome)
{
    std::set<uint32_t> calls;
    size_t at = 0;
    while (at < stream.size()) {
        wire::Frame frame;
        size_t used = 0;
        std::string why;
        const wire::DecodeResult result = wire::Decode(stream.data() + at, stream.size() - at, frame, used, &why);
        // An incomplete tail is no error: input may stop anywhere, and the calls gathered so far
        // still stand.
        if (result == wire::DecodeResult::NeedMore) break;
        // Decoding ends at the first bad frame, so the ids of calls behind it are not collected,
        // and an answer to one of them would count as an answer to a call never made.
        if (result == wire::DecodeResult::Bad) {
            if (why.empty()) Fail("a bad frame without its reason");
            outcome.refusedFrame = true;
            break;
        }
        // A length of zero would keep this loop at the same place for ever, and one past the end
        // would move at beyond the stream.
        if (used == 0 || used > stream.size() - at) Fail("a frame of a length outside the stream");
        const std::string bytes = stream.substr(at, used);
        std::string again;
        // Each accepted frame must have exactly one encoding: if the decoder tolerated a sloppy
        // form, encoding it again would give different bytes.
        if (!wire::Encode(frame, again) || again != bytes) Fail("a frame that does not encode back to its bytes");
        // Every cut of a good frame asks for more.
        for (const size_t cut : {size_t{0}, size_t{1}, size_t{4}, wire::kFixedHeader - 1, wire::kFixedHeader, used / 2,
                                 used - 1}) {
            // Short frames make some of the listed cuts no cut at all. A frame of 18 bytes is
            // tried at 0, 1, 4, 9 and 17, and at the header sizes where they are below 18. As used
            // is at least 1 here, used - 1 cannot wrap.
            if (cut >= used) continue;
            wire::Frame part;
            size_t partUsed = 0;
            if (wire::Decode(bytes.data(), cut, part, partUsed) != wire::DecodeResult::NeedMore)
                Fail("a cut of a good frame that does not ask for more", std::to_string(cut));
        }
        // One-way frames are left out because they expect no answer.
        if (frame.kind == wire::Kind::Call) calls.insert(frame.callId);
        ++outcome.frames;
        at += used;
    }
    return calls;
}

// What the server wrote: whole frames (but for a last one cut where a
// connection dropped at its outgoing limit stopped), answers to the
// stream's calls with their result first, one-way frames of a server's own.
void CheckAnswers(const std::string& answered, const std::set<uint32_t>& calls, WireFuzzOutcome& outcome)
{
    size_t at = 0;
    while (at < answered.size()) {
        wire::Frame frame;
        size_t used = 0;
        std::string why;
        const wire::DecodeResult result = wire::Decode(answered.data() + at, answered.size() - at, frame, used, &why);
        if (result == wire::DecodeResult::NeedMore) break;
        if (result == wire::DecodeResult::Bad) Fail("the server wrote a bad frame", why);
        switch (frame.kind) {
            case wire::Kind::Reply:
                // Replies are matched by call id, not by position, so answers may come in another
                // order than their calls.
                if (calls.count(frame.callId) == 0) Fail("the server answered a call never made", std::to_string(frame.callId));
                if (frame.values.empty() || !std::holds_alternative<int32_t>(frame.values[0]))
                    Fail("an answer without its result");
                ++outcome.answers;
                break;
            case wire::Kind::OneWay: {
                const auto method = static_cast<wire::Method>(frame.method);
                // Invoke carries events to an advised sink and Release gives back references to
                // the peer's objects; the server has no other reason to speak unasked.
                if (method != wire::Method::Invoke && method != wire::Method::Release)
                    Fail("the server sent a one-way frame of method", std::to_string(frame.method));
                ++outcome.events;
                break;
            }
            case wire::Kind::Call:
                Fail("the server called its peer");
        }
        at += used;
    }
}

}  // namespace

// ---- the target -------------------------------------------------------------------------------

WireFuzzOutcome FuzzWireInput(const uint8_t* data, size_t size)
{
    WireFuzzOutcome outcome;
    if (size < 1 || size > kInputLimit) return outcome;
    // Static, so it is read in the first run that gets this far, before any input could change it
    // through kSetLimit. Each run puts it back at its end, and one input's limit does not carry
    // over to the next.
    static const size_t outgoingLimit = OutgoingLimit();
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::set<uint32_t> calls = CheckDecoding(stream, outcome);

    const std::shared_ptr<plat::MessageLoop> loop = plat::MessageLoop::ForCurrentThread();
    int fds[2];
    if (!loop || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        Fail("no loop or no socket pair");
    // This end plays the client and the other belongs to the server's channel. Both are
    // non-blocking: with one thread for both, a blocking read here would wait for a server that
    // has no turn.
    plat::UniqueFd ours(fds[0]);
    std::shared_ptr<detail::Channel> server =
        detail::Channel::Open(plat::UniqueFd(fds[1]), detail::Channel::Role::Server, comtest::NewTestClassFactory());
    if (!server) Fail("no server connection");

    std::string answered;
    size_t sent = 0;
    // Takes all that is there now and stops at an empty socket, an error or the end of the stream.
    // Called after each turn of the server, it also makes room for further answers.
    auto drain = [&] {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(ours.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            answered.append(buffer, static_cast<size_t>(n));
        }
    };
    // A server that serves on, however slowly, is waited for; one that
    // neither reads nor writes for the hang limit has stopped.
    auto lastMove = std::chrono::steady_clock::now();
    size_t movedBefore = 0;
    auto moving = [&](const char* what) {
        // Both parts only grow, so a changed sum means that bytes moved in at least one direction
        // since the last look.
        const size_t moved = sent + answered.size();
        const auto now = std::chrono::steady_clock::now();
        if (moved != movedBefore) {
            movedBefore = moved;
            lastMove = now;
        } else if (now - lastMove > testlimits::kHangLimit) {
            Fail(what);
        }
    };

    // The stream in pieces, each followed by the server's turn; a server
    // that ended the connection (a bad frame) reads no more.
    const size_t piece = (data[0] & 0x3F) != 0 ? (data[0] & 0x3F) * size_t{16} : std::max<size_t>(stream.size(), 1);
    while (sent < stream.size() && server->IsOpen()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the run. A short write is fine, as sent moves on by what was taken.
        const ssize_t n = ::send(ours.Get(), stream.data() + sent, std::min(piece, stream.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        // A full socket or an interrupted call is tried again after the server's turn; any other
        // error means that no more of the stream can be delivered.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        loop->RunPending();
        drain();
        moving("the server stopped reading the stream");
    }
    ::shutdown(ours.Get(), SHUT_WR);
    // Closing only the writing half lets the server see the end of the stream while its last
    // answers can still be read. Draining between the waits keeps a server with much left to write
    // from stalling on a full socket.
    while (server->IsOpen()) {
        (void)loop->RunUntil([&] { return !server->IsOpen(); }, 10);
        drain();
        moving("the server did not end the connection once the stream had ended");
    }
    // What the end posted (notifications of a closed connection, work the
    // calls left for later) runs now.
    loop->RunPending();
    drain();
    server.reset();
    // Put back after the channel is gone and the posted work has run, since a kSetLimit call in
    // the stream may have changed it for the process.
    SetOutgoingLimit(outgoingLimit);

    CheckAnswers(answered, calls, outcome);
    return outcome;
}

// ---- the seeds --------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> WireFuzzSeeds()
{
    using wire::Kind;
    using wire::Method;
    using comtest::ITestObject;
    using comtest::ITestSink;
    // Encodes through the same Encode that CheckDecoding uses, so it can only build frames that
    // Encode accepts.
    auto frame = [](Kind kind, uint32_t call, uint32_t object, Method method, std::vector<wire::Value> values) {
        std::string bytes;
        if (!wire::Encode(wire::Frame{kind, call, object, static_cast<uint16_t>(method), std::move(values)}, bytes))
            Fail("a seed frame that does not encode");
        return bytes;
    };
    // Lays out an input as FuzzWireInput reads it: the byte that sets the piece size, then the
    // frames end to end.
    auto input = [](uint8_t pieces, std::initializer_list<std::string> frames) {
        std::vector<uint8_t> bytes{pieces};
        for (const std::string& f : frames)
            bytes.insert(bytes.end(), f.begin(), f.end());
        return bytes;
    };
    // The member id goes first among the values, before the arguments. Call id 0 stands for a
    // one-way frame, and the target is object 1, which the seeds take to be the one that create
    // made.
    auto invoke = [&](uint32_t call, int32_t member, std::vector<wire::Value> args) {
        args.insert(args.begin(), member);
        return frame(call == 0 ? Kind::OneWay : Kind::Call, call, 1, Method::Invoke, std::move(args));
    };
    const std::string create = frame(Kind::Call, 1, 0, Method::CreateInstance, {ITestObject::kIid});
    // An object on the client's side, named by a number of the client's choosing; it offers
    // ITestSink because Advise refuses a sink without it.
    const wire::ObjectRef sink{7, {ITestSink::kIid, IDispatch::kIid}};
    std::vector<std::vector<uint8_t>> seeds;
    // Each conversation is sent whole, in 16-byte pieces and in 80-byte pieces, so frames reach
    // the server both together and split. Eight seeds per size make 24 in all.
    for (uint8_t pieces : {uint8_t{0}, uint8_t{1}, uint8_t{5}}) {
        // An object: its members, its connection point, a sink advised and
        // told, undone, the object released.
        seeds.push_back(input(
            pieces, {create, invoke(2, comtest::kEcho, {Bstr(u"h\u00e9llo \U0001D11E")}), invoke(3, comtest::kPid, {}),
                     frame(Kind::Call, 4, 1, Method::QueryInterface, {IConnectionPointContainer::kIid}),
                     frame(Kind::Call, 5, 1, Method::FindConnectionPoint, {ITestSink::kIid}),
                     frame(Kind::Call, 6, 1, Method::Advise, {sink}),
                     invoke(7, comtest::kFire, {int32_t(3), Bstr(u"e")}), invoke(8, comtest::kSinkCount, {}),
                     invoke(9, comtest::kOwnsCookie, {int32_t(1)}), invoke(10, comtest::kFireLater, {int32_t(2), Bstr(u"l")}),
                     frame(Kind::Call, 11, 1, Method::Unadvise, {uint32_t(1)}),
                     invoke(0, comtest::kEcho, {Bstr(u"one way")}),
                     frame(Kind::OneWay, 0, 1, Method::Release, {uint32_t(1)})}));
        // Values of every kind as arguments; members unknown and mistyped; a
        // small outgoing limit that drops the connection.
        seeds.push_back(input(
            pieces, {create, invoke(2, comtest::kEcho, {Bstr()}), invoke(3, comtest::kEcho, {Bstr(std::u16string(1000, u'x'))}),
                     invoke(4, comtest::kEcho, {true, int32_t(-1), uint32_t(5), std::monostate{}}),
                     invoke(5, comtest::kEcho, {wire::ObjectRef{9, {IUnknown::kIid}}}), invoke(6, 99, {}),
                     frame(Kind::Call, 7, 1, Method::QueryInterface, {IUnknown::kIid}),
                     invoke(8, comtest::kSetLimit, {int32_t(64)}), frame(Kind::Call, 9, 1, Method::Advise, {sink}),
                     invoke(10, comtest::kFire, {int32_t(100), Bstr(u"many")})}));
        // Frames the server refuses, each ending its connection.
        seeds.push_back(input(pieces, {create, frame(Kind::Call, 2, 77, Method::Invoke, {int32_t(1)})}));
        // A reply sent to a server that has made no call.
        seeds.push_back(input(pieces, {frame(Kind::Reply, 1, 0, Method::Invoke, {int32_t(0)})}));
        // Gives back two references although the client was handed one.
        seeds.push_back(input(pieces, {create, frame(Kind::OneWay, 0, 1, Method::Release, {uint32_t(2)})}));
        // Here CreateInstance is addressed to object 3, whereas create addresses object 0.
        seeds.push_back(input(pieces, {frame(Kind::Call, 1, 3, Method::CreateInstance, {ITestObject::kIid})}));
        seeds.push_back(input(pieces, {create, frame(Kind::Call, 2, 1, static_cast<Method>(99), {})}));
        // Written out as bytes because the helper above cannot produce a frame that Encode
        // rejects. The explicit length of 18 is needed: without it the string would end at the
        // first zero byte.
        seeds.push_back(input(pieces, {create, std::string("\x0e\x00\x00\x00\x01\x02\x00\x00\x00\x01\x00\x00\x00\x04\x00\x01\x00\x09", 18)}));
    }
    return seeds;
}
