/*
 * Copies a session event's kind, reference and name into a self-contained record.
 */
#include "cpi/session_data.h"

#include <cstring>

TSessionData::TSessionData(int32_t kind, uint64_t sessionRef, ConstStringPtr name)
    : mKind(kind), mSessionRef(sessionRef)
{
    // One byte more than the length, to include the length byte.
    if (name) std::memcpy(mName, name, static_cast<size_t>(name[0]) + 1);
}

TSessionData::TSessionData(int32_t kind, const void* session, ConstStringPtr name)
    : TSessionData(kind, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(session)), name)
{
}
