// All kernel stand-ins in one include.
#pragma once

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_log.h"
#include "platform/win32/plat_sync.h"
#include "platform/win32/plat_thread.h"
#include "platform/win32/plat_time.h"
