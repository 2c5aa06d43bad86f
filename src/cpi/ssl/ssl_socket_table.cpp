/*
 * Lets OpenSSL run over a transport object instead of a system socket, and keeps a process-wide
 * table from handle numbers to TLS objects. Reads and writes of the BIO go through VDSocket_recv
 * and VDSocket_send, which turn the transport's status into socket-like results; the BIO callbacks
 * then mark the ones worth repeating. The table functions share one lock and work apart from the
 * BIO. Neither part owns what it points to, so transports must outlive their BIOs and objects must
 * be unregistered before they go.
 */
#include "cpi/ssl/ssl_socket_table.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "cpi/ssl/ssl_transport.h"

// ---- socket table

namespace ssl_socket_table {
namespace {

constexpr std::size_t kFirstCapacity = 10;

// The two vectors run in parallel: handles[i] belongs to objects[i]. Only the first `count` places
// are in use, and `capacity` is the size of both vectors.
struct Table {
    std::mutex lock;
    std::vector<int> handles;
    std::vector<SSLObject*> objects;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

Table& TheTable()
{
    static Table table;
    return table;
}

// Sets both arrays to `places` places; false (nothing changed) on failure.
bool Resize(Table& table, std::size_t places)
{
    try {
        table.handles.resize(places);
        table.objects.resize(places);
        table.handles.shrink_to_fit();
        table.objects.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        table.handles.resize(table.capacity);
        table.objects.resize(table.capacity);
        return false;
    }
    table.capacity = places;
    return true;
}

void EnsureMade(Table& table)
{
    if (table.capacity == 0) (void)Resize(table, kFirstCapacity);
}

}  // namespace

bool Register(int handle, SSLObject* object)
{
    Table& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    EnsureMade(table);
    // A handle appears once: registering it again replaces the object in its place and does not
    // add a second entry.
    for (std::size_t i = 0; i < table.count; ++i) {
        if (table.handles[i] == handle) {
            table.objects[i] = object;
            return true;
        }
    }
    if (table.count == table.capacity && !Resize(table, table.capacity * 2)) return false;
    table.handles[table.count] = handle;
    table.objects[table.count] = object;
    ++table.count;
    return true;
}

SSLObject* Find(int handle)
{
    Table& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    EnsureMade(table);
    for (std::size_t i = 0; i < table.count; ++i)
        if (table.handles[i] == handle) return table.objects[i];
    return nullptr;
}

void Unregister(int handle, const SSLObject* object)
{
    Table& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    EnsureMade(table);
    std::size_t at = 0;
    while (at < table.count && table.handles[at] != handle)
        ++at;
    if (at == table.count) return;
    // With an object given, the entry goes only if it still belongs to that object, so a late call
    // cannot remove a newer owner of the same handle.
    if (object != nullptr && table.objects[at] != object) return;
    // Closes the gap by moving the later entries down one place, which keeps both vectors in step
    // and in order.
    std::move(table.handles.begin() + at + 1, table.handles.begin() + table.count, table.handles.begin() + at);
    std::move(table.objects.begin() + at + 1, table.objects.begin() + table.count, table.objects.begin() + at);
    --table.count;
    table.handles[table.count] = 0;
    table.objects[table.count] = nullptr;
    // Halves at a quarter full, though growth waits until the table is full, so adding and
    // removing around one size does not resize each time. From 10 places it shrinks to 5 at 2
    // entries and to 2 at 1 entry. The test for entries keeps the capacity from reaching 0.
    if (table.count > 0 && table.count == table.capacity / 4) (void)Resize(table, table.capacity / 2);
}

std::size_t Count()
{
    Table& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    return table.count;
}

std::size_t Capacity()
{
    Table& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    EnsureMade(table);
    return table.capacity;
}

}  // namespace ssl_socket_table

// ---- transport shims

int VDSocket_recv(SSLTransport& transport, char* buffer, int size, bool& retry)
{
    retry = false;
    // The bytes first: the status is looked at only when none came.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int32_t length = size;
        if (transport.ReadPart(buffer, length) == 0 && length > 0) return length;
        if (attempt == 1) break;
        int32_t available = 0;
        uint32_t word = 0;
        if (transport.Status(available, word) != 0) {
            errno = EIO;
            return -1;
        }
        if (available > 0) continue;                // they came meanwhile
        if ((word & cpiStatusOpen) == 0) return 0;  // closed, nothing left
        break;
    }
    retry = true;
    errno = EAGAIN;
    return -1;
}

// Returns the bytes taken, which may be fewer than `size`, or -1. `retry` is true only while the
// transport is still open; a closed one or a failed status gives EPIPE.
int VDSocket_send(SSLTransport& transport, const char* data, int size, bool& retry)
{
    retry = false;
    // The write first: the status says why only when it took nothing.
    int32_t length = size;
    if (transport.WritePart(data, length) == 0 && length > 0) return std::min(length, size);
    int32_t available = 0;
    uint32_t word = 0;
    if (transport.Status(available, word) != 0 || (word & cpiStatusOpen) == 0) {
        errno = EPIPE;
        return -1;
    }
    // Full (or it had room again a moment later): try again.
    retry = true;
    errno = EAGAIN;
    return -1;
}

// ---- the BIO method

namespace {

// What a BIO of the method carries: its transport (not owned) and the
// descriptor number it reports.
struct VdsocketData {
    SSLTransport* transport;
    int handle;
};

SSLTransport* TransportOf(BIO* bio)
{
    auto* data = static_cast<VdsocketData*>(BIO_get_data(bio));
    return data == nullptr ? nullptr : data->transport;
}

int VdsocketRead(BIO* bio, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) return 0;
    SSLTransport* transport = TransportOf(bio);
    // Flags from an earlier call must go first, or OpenSSL would take a final failure for one
    // worth repeating.
    BIO_clear_retry_flags(bio);
    if (transport == nullptr) return -1;
    bool retry = false;
    const int result = VDSocket_recv(*transport, buffer, size, retry);
    if (result < 0 && retry) BIO_set_retry_read(bio);
    return result;
}

int VdsocketWrite(BIO* bio, const char* data, int size)
{
    SSLTransport* transport = TransportOf(bio);
    BIO_clear_retry_flags(bio);
    if (transport == nullptr || data == nullptr) return -1;
    if (size <= 0) return 0;
    bool retry = false;
    const int result = VDSocket_send(*transport, data, size, retry);
    if (result < 0 && retry) BIO_set_retry_write(bio);
    return result;
}

int VdsocketPuts(BIO* bio, const char* text)
{
    return text == nullptr ? -1 : VdsocketWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

long VdsocketControl(BIO* bio, int command, long number, void* pointer)
{
    switch (command) {
        case BIO_C_GET_FD: {
            auto* data = static_cast<VdsocketData*>(BIO_get_data(bio));
            if (BIO_get_init(bio) == 0 || data == nullptr) return -1;
            if (pointer != nullptr) *static_cast<int*>(pointer) = data->handle;
            return data->handle;
        }
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, static_cast<int>(number));
            return 1;
        case BIO_CTRL_FLUSH:
            // What the writes left with the transport goes on now.
            if (SSLTransport* transport = TransportOf(bio)) transport->PushSend();
            return 1;
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

int VdsocketCreate(BIO* bio)
{
    // The BIO stays uninitialised until BIO_new_vdsocket attaches its data.
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int VdsocketDestroy(BIO* bio)
{
    if (bio == nullptr) return 0;
    // The transport belongs to the TLS object: freeing the BIO closes nothing.
    delete static_cast<VdsocketData*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

BIO_METHOD* MakeTransportMethod()
{
    // The descriptor type bit lets SSL_get_fd find this BIO and ask it for its handle through
    // BIO_C_GET_FD.
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vdsocket");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, VdsocketWrite);
    BIO_meth_set_read(method, VdsocketRead);
    BIO_meth_set_puts(method, VdsocketPuts);
    BIO_meth_set_ctrl(method, VdsocketControl);
    BIO_meth_set_create(method, VdsocketCreate);
    BIO_meth_set_destroy(method, VdsocketDestroy);
    return method;
}

}  // namespace

const BIO_METHOD* BIO_s_vdsocket()
{
    // Made once, on first use, and shared by all BIOs of this kind for the rest of the process.
    static BIO_METHOD* const method = MakeTransportMethod();
    return method;
}

BIO* BIO_new_vdsocket(SSLTransport* transport, int handle)
{
    const BIO_METHOD* method = BIO_s_vdsocket();
    if (method == nullptr || transport == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    auto* data = new (std::nothrow) VdsocketData{transport, handle};
    if (data == nullptr) {
        // The destroy callback runs here with null data, which delete accepts.
        BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, data);
    BIO_set_shutdown(bio, BIO_NOCLOSE);
    // Set last, when the data is in place, because OpenSSL refuses reads and writes on a BIO that
    // is not initialised.
    BIO_set_init(bio, 1);
    return bio;
}
