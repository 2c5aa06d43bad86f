// The program's locking primitive: a recursive critical section and the
// scoped lock that holds it for a block.
#pragma once

#include "platform/win32/plat_sync.h"

using CriticalSection = plat::CriticalSection;
using CriticalSectionLock = plat::CriticalSectionLock;
