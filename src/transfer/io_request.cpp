/*
 * Builds the requests that the transfer threads queue, and takes them apart again. The creation
 * functions all end in one that fills the fields; the variants for a received document then add a
 * counted hold on it. Deleting a request hands its pool buffer back, which wakes the thread asleep
 * on that buffer, if there is one.
 */
#include "transfer/io_request.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "transfer/transfer_debug.h"

namespace {

// The calling thread's name in the logs of the requests.
std::string CallerName()
{
    const std::string name = CooperativeThread::GetThreadName(CooperativeThread::GetCurrentThread());
    return name.empty() ? "-unknown/main-" : name;
}

}  // namespace

IoRequestPtr new_io_request(uint32_t type, DocHandle doc, Packet data, pool_buffer* buffer, uint32_t length,
                            uint32_t flags)
{
    // When this allocation fails, `buffer` is not released here: it stays taken, and the caller
    // still has to give it back.
    IoRequestPtr request(new (std::nothrow) io_request);
    if (!request) return request;
    request->type = type;
    request->doc = doc;
    request->data = std::move(data);
    request->buffer = buffer;
    request->length = length;
    request->flags = flags;
    return request;
}

IoRequestPtr new_io_request_copy(uint32_t type, DocHandle doc, std::span<const uint8_t> bytes, uint32_t flags)
{
    Packet copy = Packet::Allocate(static_cast<uint32_t>(bytes.size()));
    // A size above 32 bits wraps in the cast above (0x100000005 would allocate 5 bytes), so this
    // test has to come before the copy.
    if (!copy || bytes.size() > UINT32_MAX) return {};
    if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
    return new_io_request(type, doc, std::move(copy), nullptr, static_cast<uint32_t>(bytes.size()),
                          flags | kIoPrivateCopy);
}

IoRequestPtr new_io_request(uint32_t type, const DocRef& doc, Packet data, pool_buffer* buffer, uint32_t length,
                            uint32_t flags)
{
    IoRequestPtr request = new_io_request(type, doc.get(), std::move(data), buffer, length, flags);
    // `doc` and `hold` must name the same document, which is what holds_its_doc checks.
    if (request) request->hold = doc;
    return request;
}

IoRequestPtr new_io_request_copy(uint32_t type, const DocRef& doc, std::span<const uint8_t> bytes, uint32_t flags)
{
    IoRequestPtr request = new_io_request_copy(type, doc.get(), bytes, flags);
    if (request) request->hold = doc;
    return request;
}

void pool_buffer::release()
{
    // The flag is cleared before the wake, and `waiter` is emptied in the same step, so one sleep
    // gets one wake.
    inUse = false;
    if (CooperativeThreadInfo* sleeper = std::exchange(waiter, nullptr)) CooperativeThread::Wake(sleeper);
}

void delete_io_request(io_request* request)
{
    if (!request) return;
    if (pool_buffer* buffer = request->buffer) {
        // take() succeeds only on a buffer that was already free, hence the message. It comes
        // first in the condition so that it runs at every log level, and the release below undoes
        // it.
        if (buffer->take() && debugLog_IsEnabled(kTransferDebugModule, 10))
            debugLog_Printf(kTransferDebugModule, 10, "[io_request]: [%12s] %s: ERROR - buffer 0x%8p was already freed",
                            CallerName().c_str(), io_request_type_name(*request), static_cast<void*>(buffer->bytes));
        buffer->release();
    }
    delete request;
}

const char* io_request_type_name(uint32_t type)
{
    // Indexed by type, so the order must follow IoRequestType; the null entry keeps 19 in its
    // place.
    static const char* const kNames[kIoRequestTypeLimit] = {
        "\"OPEN_FOR_SENDING\"",     "\"OPENRF_FOR_SENDING\"", "\"READ\"",          "\"READRF\"",
        "\"COMPRESS\"",             "\"SENDDATA\"",           "\"SENDINFO\"",      "\"CLOSE_FOR_SENDING\"",
        "\"OPEN_FOR_RECEIVING\"",   "\"OPENRF_FOR_RECEIVING\"", "\"DECOMPRESS\"",  "\"WRITE\"",
        "\"CLOSE_FOR_RECEIVING\"",  "\"RECEIVE_CONFIG\"",     "\"RECEIVE_JOBTICKET\"", "\"RECEIVE_FINAL\"",
        "\"SEND_FINAL\"",           "\"SEND_PACKET\"",        nullptr,             "\"RECEIVE_METADATA\"",
    };
    const char* name = type < kIoRequestTypeLimit ? kNames[type] : nullptr;
    return name ? name : "\"UNKNOWN REQUEST\"";
}

const char* io_request_type_name(const io_request& request)
{
    return io_request_type_name(request.type);
}
