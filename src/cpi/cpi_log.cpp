/*
 * Formats a printf-style trace message behind its object's address and hands the line to the
 * system logger.
 */
#include "cpi/cpi_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"

namespace cpi_log {

void Stream(const void* object, const char* tag, const char* format, ...)
{
    if (!StreamEnabled()) return;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "(%08llx) ", TracePointer(object));
    va_list args;
    va_start(args, format);
    // The prefix uses up part of the 511: a 12-digit address makes it 15 characters, leaving 496.
    const std::string text = prefix + FormatTraceTextV(format, args, 511 - std::strlen(prefix));
    va_end(args);
    CVDSysLogger::Write(7, tag, text.c_str(), 0);
}

}  // namespace cpi_log
