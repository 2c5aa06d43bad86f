// The socket table of the TLS objects, and the BIO that carries a TLS
// connection's records over its stream transport.
//
// The TLS library never touches a socket here: each TLS connection gets a BIO
// of our own method whose data is the connection's transport, so reads and
// writes go through the transport's buffered stream (its Status, ReadPart,
// WritePart and PushSend), never through the descriptor. A write takes what
// the send side has room for; a flush passes on what it holds back. The BIO is non-blocking: with nothing
// received it asks the TLS library to retry the read, and with the transport's
// send side full it asks to retry the write.
//
// The socket table maps a descriptor to the TLS object that made its TLS
// connection on it. It is a directory only (the BIO does not use it): a
// registration replaces whatever an earlier object left for the same
// descriptor, and an object removes its own entry when it closes, so a
// reused descriptor number never leads to an object of an old connection.
//
// Threads: the table has its own lock; a BIO is used by the thread that drives
// its TLS object.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

class SSLObject;
class SSLTransport;

namespace ssl_socket_table {

// Enters handle -> object; an entry of the same handle is replaced in place.
// A new pair goes at the end, doubling the places first when they are full.
// False when the table cannot grow (the object then has no entry).
bool Register(int handle, SSLObject* object);
// The object registered for the handle, or null.
SSLObject* Find(int handle);
// Removes the handle's entry when it belongs to `object` (any object when
// null); the later entries move down in order. The places shrink to half when
// the count falls to a quarter of them.
void Unregister(int handle, const SSLObject* object = nullptr);

// For tests: the number of entries and of places.
std::size_t Count();
std::size_t Capacity();

}  // namespace ssl_socket_table

// The method "vdsocket": reads and writes through an SSLTransport.
const BIO_METHOD* BIO_s_vdsocket();
// A BIO over `transport` (not owned; it must outlive the BIO). `handle` is
// the descriptor number the BIO reports (BIO_get_fd); null on failure.
BIO* BIO_new_vdsocket(SSLTransport* transport, int handle);

// What the BIO does with one read or write, exposed for tests: the byte count,
// 0 when the stream is closed (read), or -1 with `retry` telling whether the
// TLS library may try again.
int VDSocket_recv(SSLTransport& transport, char* buffer, int size, bool& retry);
int VDSocket_send(SSLTransport& transport, const char* data, int size, bool& retry);
