// The stream connection a TLS object carries its records over.
//
// The TLS object owns one transport and drives it with the same operations
// the session layer uses on a plain stream connection: it polls Status, moves
// bytes with Read and Write, gives it Idle steps, and opens, listens, accepts,
// aborts and closes it. The transport delivers the bytes it was given, in
// order, and takes a Write whole or not at all.
//
// Threads: every operation is called from the engine thread that drives the
// TLS object, one call at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "cpi/cpi.h"

class SSLTransport {
public:
    virtual ~SSLTransport() = default;

    [[nodiscard]] virtual int16_t Initialize() = 0;
    [[nodiscard]] virtual int16_t Cleanup() = 0;
    virtual void Idle() = 0;

    // Starts an outgoing call to the configured address.
    [[nodiscard]] virtual int16_t Open(uint16_t localPort, uint32_t localAddress) = 0;
    // Starts listening on the configured port.
    [[nodiscard]] virtual int16_t Listen() = 0;
    // Takes the incoming call the status reported.
    [[nodiscard]] virtual int16_t Accept(bool cancelListener) = 0;
    [[nodiscard]] virtual int16_t Abort() = 0;
    // Stops the I/O and closes the connection; unsent bytes are dropped.
    [[nodiscard]] virtual int16_t Close(int16_t value) = 0;

    // The count of received bytes waiting and the status word (cpiStatus*).
    [[nodiscard]] virtual int16_t Status(int32_t& available, uint32_t& word) = 0;
    // Reads up to `length` bytes; `length` becomes the number read.
    [[nodiscard]] virtual int16_t Read(void* buffer, int32_t& length) = 0;
    // Takes all `length` bytes or none (then non-zero).
    [[nodiscard]] virtual int16_t Write(const void* data, int32_t& length) = 0;

    // The record traffic of the TLS connection, which reads and writes many
    // small pieces in a row. ReadPart reads as Read does (a receive side
    // waiting for room may go on only once a good share of it is free: the
    // reader comes back until the bytes are gone). WritePart takes what the
    // send side has room for now, `length` becoming the count taken (0 when
    // full), and may hold it back until PushSend or the next wait; non-zero
    // when the transport takes nothing more. These defaults are Read, Write
    // (all or nothing) and nothing.
    [[nodiscard]] virtual int16_t ReadPart(void* buffer, int32_t& length) { return Read(buffer, length); }
    [[nodiscard]] virtual int16_t WritePart(const void* data, int32_t& length) { return Write(data, length); }
    virtual void PushSend() {}

    // Configuration: the "address#port" text and its stream form.
    [[nodiscard]] virtual int16_t GetConfig(std::string& text) = 0;
    [[nodiscard]] virtual int16_t SetConfig(const std::string& text) = 0;
    [[nodiscard]] virtual int16_t SetConfigFromStream(std::istream& stream) = 0;
    virtual void Default() = 0;
    [[nodiscard]] virtual int16_t Validate() = 0;
    // This end's address in the configuration form, for the peer.
    [[nodiscard]] virtual int16_t Blondie(std::string& text) = 0;

    // The transport's text for one of its codes (empty when it has none).
    [[nodiscard]] virtual int16_t ErrorText(int16_t& code, std::string& text) = 0;
    // The text of its last error, empty when none.
    virtual void GetError(std::string& text) = 0;
    // Answers an information key as text; 12 for a key it does not know.
    [[nodiscard]] virtual int16_t GetInfo(const std::string& key, std::string& answer) = 0;

    // The bandwidth limits of the connection, as the stream tools have them.
    [[nodiscard]] virtual int16_t SetThrottleRateInfo(const ThrottleSettings& settings) = 0;
    [[nodiscard]] virtual int16_t GetThrottleRateInfo(ThrottleReport& report, double intervalMicros) = 0;

    // Readiness (see CMObject::WaitForActivity): waits until the transport
    // may have changed, or `milliseconds` pass. This default pauses for at
    // most a millisecond and answers true.
    virtual bool WaitForActivity(uint32_t milliseconds);
    // Ends WaitForActivity at once. Any thread.
    virtual void Wake() {}

    // The socket descriptor of the connection, -1 while there is none.
    virtual int SocketHandle() = 0;
    // Addresses of the connection (IPv4 in network order, ports in host order).
    virtual uint32_t LocalAddress() = 0;
    virtual uint16_t LocalPort() = 0;
    virtual uint32_t RemoteAddress() = 0;
    virtual uint16_t RemotePort() = 0;
    // The text of the address a listening connection waits on.
    virtual std::string ListeningAddressText() = 0;
    // The signal to raise when the transport becomes ready (CPIReadySignal).
    virtual void SetReadySignal(CPIReadySignal* signal) { (void)signal; }
};
