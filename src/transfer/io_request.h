// Units of work of the transfer I/O threads, and the pool buffers they carry.
//
// An io_request names what to do (its type), the document it concerns (a
// received document is held by the request for as long as it exists, so a
// queued request never outlives it), and what travels with it: a packet or
// a private copy of a received packet (`data`, owned by the request) and a
// pool buffer with the bytes in use (`buffer`, `length`). Requests are
// created by new_io_request and owned through IoRequestPtr: deleting one
// (delete_io_request, the pointer's deleter) frees its data and releases its
// buffer, which thereby returns to every list that holds it. A request that hands its bytes on to a new one
// clears its `buffer` first.
//
// pool_buffer: one buffer of a transfer unit's pools (transfer/buffer_pools.h).
// Taking one is a test-and-set of `inUse`; releasing it clears the flag and
// wakes the thread that waits for it (io_thread::take_buffer). Only holders of
// the cooperative baton touch the fields.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "session/packet_frame.h"
#include "transfer/transfer_doc.h"

// Request types. The names are those of the logs (io_request_type_name).
enum IoRequestType : uint32_t {
    OPEN_FOR_SENDING = 0,
    OPENRF_FOR_SENDING = 1,
    READ = 2,
    READRF = 3,
    COMPRESS = 4,
    SENDDATA = 5,
    SENDINFO = 6,
    CLOSE_FOR_SENDING = 7,
    OPEN_FOR_RECEIVING = 8,
    OPENRF_FOR_RECEIVING = 9,
    DECOMPRESS = 10,
    WRITE = 11,
    CLOSE_FOR_RECEIVING = 12,
    RECEIVE_CONFIG = 13,
    RECEIVE_JOBTICKET = 14,
    RECEIVE_FINAL = 15,
    SEND_FINAL = 16,
    SEND_PACKET = 17,
    RECEIVE_METADATA = 19,
};
// Types 0 .. kIoRequestTypeLimit - 1 may appear in the dispatch tables.
inline constexpr uint32_t kIoRequestTypeLimit = 20;

// Flag bits of a request.
enum : uint32_t {
    kIoCompressed = 0x1,   // the bytes in `buffer` are compressed
    kIoPrivateCopy = 0x4,  // `data` is a copy made when the request was created
    kIoCrcKnown = 0x8,     // `crc` is the CRC-32 of the `length` bytes in `buffer`
    kIoCrcWanted = 0x10,   // the file's running CRC still has to take in the bytes in `buffer`
};

struct CooperativeThreadInfo;

struct pool_buffer {
    uint32_t size = 0;
    bool inUse = false;
    uint8_t* bytes = nullptr;
    // The thread asleep until a buffer of a list that holds this one is
    // released; set and cleared by that thread around its sleep.
    CooperativeThreadInfo* waiter = nullptr;

    // True when the buffer was free and is now taken.
    bool take()
    {
        if (inUse) return false;
        inUse = true;
        return true;
    }
    // Frees the buffer; the thread waiting for it, if any, is woken.
    void release();
};

struct io_request {
    io_request* next = nullptr;  // link inside a thread's queue
    DocHandle doc = nullptr;     // a sent document: not owned
    DocRef hold;                 // a received document: held, and `doc` is it
    Packet data;                 // a ready packet or a received packet's copy
    pool_buffer* buffer = nullptr;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint32_t ratio = 0;  // 16.16 fixed point
    uint32_t crc = 0;    // with kIoCrcKnown (zlib's crc32 from 0)
    int16_t method = 0;
    uint32_t type = 0;
};

void delete_io_request(io_request* request);

struct IoRequestDeleter {
    void operator()(io_request* request) const { delete_io_request(request); }
};
using IoRequestPtr = std::unique_ptr<io_request, IoRequestDeleter>;

// A new request carrying `data` (taken over); none when memory is exhausted
// (the packet is then dropped). `ratio` starts at 0.
IoRequestPtr new_io_request(uint32_t type, DocHandle doc, Packet data, pool_buffer* buffer, uint32_t length,
                            uint32_t flags);
// A new request carrying a private copy of `bytes` (flag kIoPrivateCopy set);
// none when memory is exhausted.
IoRequestPtr new_io_request_copy(uint32_t type, DocHandle doc, std::span<const uint8_t> bytes, uint32_t flags);
// The same for a received document, which the request holds.
IoRequestPtr new_io_request(uint32_t type, const DocRef& doc, Packet data, pool_buffer* buffer, uint32_t length,
                            uint32_t flags);
IoRequestPtr new_io_request_copy(uint32_t type, const DocRef& doc, std::span<const uint8_t> bytes, uint32_t flags);
// True when the request names no document, or holds the one it names (every
// request of the receive threads).
inline bool holds_its_doc(const io_request& request)
{
    return !request.doc || request.hold.get() == request.doc;
}

// The type's name enclosed in double quotes ("UNKNOWN REQUEST" for 18 and
// for types above 19), for logs.
const char* io_request_type_name(const io_request& request);
const char* io_request_type_name(uint32_t type);
