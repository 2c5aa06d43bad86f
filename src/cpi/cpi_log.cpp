#include "cpi/cpi_log.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/sys_logger.h"

namespace cpi_log {

void Stream(const void* object, const char* tag, const char* format, ...)
{
    if (!StreamEnabled()) return;
    char line[512];
    int used = std::snprintf(line, sizeof line, "(%08llx) ",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    if (used < 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    CVDSysLogger::Write(7, tag, line, 0);
}

}  // namespace cpi_log
