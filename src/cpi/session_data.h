// TSessionData: one session event on its way from the engine's session
// callback to the status window (created, destroyed, status changed).
//
// The record is made on the heap by the assistant's session-notification
// handler on the main thread, handed to the status window's update and
// deleted afterwards.
#pragma once

#include <cstdint>

#include "runtime/pascal_strings.h"

class TSessionData {
public:
    enum Kind : int32_t { kCreated = 0, kDestroyed = 1, kStatusChanged = 2 };

    // `name` (length-prefixed, may be null) is copied whole.
    TSessionData(int32_t kind, uint64_t sessionRef, ConstStringPtr name);
    // The reference of a session object: its address as a 64-bit value.
    TSessionData(int32_t kind, const void* session, ConstStringPtr name);
    virtual ~TSessionData() = default;

    int32_t GetKind() const { return mKind; }
    uint64_t GetSessionRef() const { return mSessionRef; }
    ConstStringPtr GetSessionName() const { return mName; }

private:
    int32_t mKind;
    Str255 mName = {};
    uint64_t mSessionRef;
};
