#include "transfer/zlib_units.h"

UnitDeflater::~UnitDeflater()
{
    if (mReady) (void)deflateEnd(&mStream);
}

int UnitDeflater::Compress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength)
{
    const int ready = mReady ? deflateReset(&mStream) : deflateInit(&mStream, mLevel);
    if (ready != Z_OK) return ready;
    mReady = true;
    mStream.next_in = const_cast<Bytef*>(in);
    mStream.avail_in = static_cast<uInt>(inLength);
    mStream.next_out = out;
    mStream.avail_out = static_cast<uInt>(outLength);
    const int result = deflate(&mStream, Z_FINISH);
    if (result == Z_STREAM_END) {
        outLength = mStream.total_out;
        return Z_OK;
    }
    // The output filled up before the stream's end.
    return result == Z_OK || result == Z_BUF_ERROR ? Z_BUF_ERROR : result;
}

UnitInflater::~UnitInflater()
{
    if (mReady) (void)inflateEnd(&mStream);
}

int UnitInflater::Uncompress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength)
{
    if (!mReady) {
        mStream.next_in = Z_NULL;
        mStream.avail_in = 0;
        if (const int init = inflateInit(&mStream); init != Z_OK) return init;
        mReady = true;
    } else if (const int reset = inflateReset(&mStream); reset != Z_OK) {
        return reset;
    }
    mStream.next_in = const_cast<Bytef*>(in);
    mStream.avail_in = static_cast<uInt>(inLength);
    mStream.next_out = out;
    mStream.avail_out = static_cast<uInt>(outLength);
    const int result = inflate(&mStream, Z_FINISH);
    if (result == Z_STREAM_END) {
        outLength = mStream.total_out;
        return Z_OK;
    }
    if (result == Z_NEED_DICT) return Z_DATA_ERROR;
    // Out of room with more to come, or a stream cut short.
    if (result == Z_OK || result == Z_BUF_ERROR) return mStream.avail_out == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
    return result;
}
