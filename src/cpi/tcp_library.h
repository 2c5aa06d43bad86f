// The address configuration of the stream tools and the process's TCP
// library.
//
// TCPConfiguration holds one connection's address and port and converts them
// from and to the texts the session layer stores: "address#port" (a tab is
// accepted in place of '#'), and the stream form "address\nport". A new
// configuration is the default: empty address (any interface when
// listening), port 50000.
//
// TCPLibrary (one per process, in StTCPLibrary) knows whether the socket layer
// was started, lists this machine's IPv4 interfaces and resolves host names.
// InitTCPLibrary makes it at start-up; a stream refuses to initialise (20)
// without a started library. Its operations may be called from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cpi/cpi.h"

class TCPConfiguration {
public:
    static constexpr uint16_t kDefaultPort = 50000;

    TCPConfiguration() { Default(); }
    virtual ~TCPConfiguration() = default;

    virtual void Default();
    // True when the text holds '#' or a tab; otherwise resets to the default.
    virtual bool IsValidText(const char* text);
    // "address#port", cut to size - 1 characters; nothing without a buffer.
    virtual CPIErr GetConfig(char* text, uint16_t size) const;
    // The text form; a text with neither '#' nor a tab gives the default.
    virtual CPIErr SetConfig(const char* text);
    virtual CPIErr SetConfigFromStream(std::istream& in);
    // "a.b.c.d#port" of the first non-loopback interface; 2 (and an empty
    // text) when there is none.
    virtual CPIErr Blondie(char* text, uint16_t size) const;
    // "PORT" and "ADDRESS"; 12 for other keys.
    virtual CPIErr GetInfo(const char* key, std::string& answer) const;

    std::string Address() const { return mAddress; }
    uint16_t Port() const { return mPort; }

private:
    std::string mAddress;
    uint16_t mPort = kDefaultPort;
};

class TCPLibrary {
public:
    explicit TCPLibrary(std::string programFolder);
    virtual ~TCPLibrary() = default;

    // Starts the socket layer (nothing to start on Linux: the started flag is
    // set, and no SIGPIPE will ever be raised by this layer's sends).
    virtual void Startup();
    virtual void Cleanup() {}
    bool IsStarted() const { return mStarted; }

    // Whether the address (network order) is one of this machine's IPv4
    // interface addresses.
    bool IsLocalAddress(uint32_t address) const;
    // The addresses (network order) of the interfaces that are up and not
    // loopback, in the order the system reports; 0, or -1 when they cannot be
    // read (the list is then empty).
    int InterfaceList(std::vector<uint32_t>& list) const;
    // True when the text contains no letter A-Z or a-z (the empty text too).
    static bool IsDottedAddress(const char* text);
    // A dotted address or a host name to an IPv4 address (network order): 1
    // when resolved, 0 (address untouched) when not.
    static int Resolve(const char* text, uint32_t& address);

    const std::string& ProgramFolder() const { return mProgramFolder; }

    // Tests: replaces the interface list source (none restores the system's).
    using InterfaceSource = int (*)(std::vector<uint32_t>& list);
    static void SetInterfaceSourceForTesting(InterfaceSource source);

protected:
    bool mStarted = false;

private:
    std::string mProgramFolder;
};

// The process-wide holder of the TCP library: empty until InitTCPLibrary.
class StTCPLibrary {
public:
    static TCPLibrary* Get();
    // Installs `library` (tests: none empties the holder) and returns the
    // one held before.
    static std::unique_ptr<TCPLibrary> Set(std::unique_ptr<TCPLibrary> library);
};

// Creates the TCP library for the program's folder, starts it and keeps it.
void InitTCPLibrary();

// Throws `code` as a bare 16-bit value when it is not 0.
void ThrowIfShortError(int16_t code);
