/*
 * Implements an OpenSSL BIO that passes written bytes to a caller's std::ostream. BIO_new_sstream
 * ties a new BIO to the stream through the BIO's data pointer, and the write and flush callbacks
 * fetch the stream back from there. The callbacks hang on one method table, built on first use and
 * shared by all these BIOs.
 */
#include "cpi/ssl/bss_sstream.h"

#include <openssl/err.h>

#include <cstring>

namespace {

int SstreamWrite(BIO* bio, const char* data, int length)
{
    if (data == nullptr) {
        ERR_raise(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    BIO_clear_retry_flags(bio);
    auto* stream = static_cast<std::ostream*>(BIO_get_data(bio));
    // A length of 0 passes and returns 0; unlike null data, a failure here queues no error.
    if (stream == nullptr || length < 0) return -1;
    stream->write(data, length);
    return length;
}

int SstreamPuts(BIO* bio, const char* text)
{
    // Null must not reach strlen; handing it on makes SstreamWrite queue the error and return -1.
    if (text == nullptr) return SstreamWrite(bio, nullptr, 0);
    return SstreamWrite(bio, text, static_cast<int>(std::strlen(text)));
}

int SstreamRead(BIO*, char*, int)
{
    return -1;
}

int SstreamGets(BIO*, char*, int)
{
    return -1;
}

long SstreamControl(BIO* bio, int command, long, void*)
{
    switch (command) {
        case BIO_CTRL_RESET:
        case BIO_CTRL_INFO:
        case BIO_CTRL_GET_CLOSE:
        case BIO_CTRL_SET_CLOSE:
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_DUP:
        case BIO_C_SET_BUF_MEM:
        case BIO_C_GET_BUF_MEM_PTR:
        case BIO_C_SET_BUF_MEM_EOF_RETURN:
            return 1;
        case BIO_CTRL_FLUSH: {
            auto* stream = static_cast<std::ostream*>(BIO_get_data(bio));
            if (stream != nullptr) stream->flush();
            return 1;
        }
        default:
            return 0;
    }
}

int SstreamCreate(BIO*)
{
    // With a create callback set, BIO_new leaves the init flag at 0, so the BIO stays unusable
    // until BIO_new_sstream sets it.
    return 1;
}

int SstreamDestroy(BIO* bio)
{
    if (bio == nullptr) return 0;
    // The stream stays the caller's; the BIO only forgets it.
    if (BIO_get_shutdown(bio) != 0 && BIO_get_init(bio) != 0) BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* MakeStringStreamMethod()
{
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sstream");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, SstreamWrite);
    BIO_meth_set_read(method, SstreamRead);
    BIO_meth_set_puts(method, SstreamPuts);
    BIO_meth_set_gets(method, SstreamGets);
    BIO_meth_set_ctrl(method, SstreamControl);
    BIO_meth_set_create(method, SstreamCreate);
    BIO_meth_set_destroy(method, SstreamDestroy);
    return method;
}

}  // namespace

const BIO_METHOD* BIO_s_sstream()
{
    // The static is initialised once even with concurrent first callers, and later calls get that
    // same result, null included.
    static BIO_METHOD* const method = MakeStringStreamMethod();
    return method;
}

BIO* BIO_new_sstream(std::ostream* stream)
{
    if (stream == nullptr) {
        ERR_raise(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const BIO_METHOD* method = BIO_s_sstream();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_flags(bio, BIO_FLAGS_WRITE);
    BIO_set_data(bio, stream);
    // Set after the data pointer, because OpenSSL refuses reads and writes on a BIO whose init
    // flag is 0.
    BIO_set_init(bio, 1);
    return bio;
}
