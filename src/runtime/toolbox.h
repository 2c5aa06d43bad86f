// The classic toolbox layer in one include.
#pragma once

#include "runtime/mac_errors.h"
#include "runtime/mem_blocks.h"
#include "runtime/time_dates.h"
#include "runtime/toolbox_misc.h"
