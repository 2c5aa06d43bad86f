// A UDT peer made straight on the UDT library, with a segment size of its
// own choosing (as a peer built elsewhere may have): it takes or makes one
// call on 127.0.0.1 and sends back everything it receives until the other
// end closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class PlainUdtEcho {
public:
    explicit PlainUdtEcho(int segment) : mSegment(segment) {}
    ~PlainUdtEcho();
    PlainUdtEcho(const PlainUdtEcho&) = delete;
    PlainUdtEcho& operator=(const PlainUdtEcho&) = delete;

    // Listens on a port of the system's choice and serves the first call
    // there; the port, or 0 when no listener could be made.
    uint16_t Serve();
    // Calls 127.0.0.1:port and serves that call; false when it failed.
    bool Call(uint16_t port);

    // The segment size the two ends agreed on; 0 before a call is up.
    int AgreedSegment() const { return mAgreed.load(); }

private:
    void Echo(int socket);

    int mSegment;
    int mListener = -1;
    std::atomic<int> mAgreed{0};
    std::thread mThread;
};
