#include "records/log_internal.h"

#include "database/db_manager.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/sys_logger.h"

#include <cstring>

namespace recq {

bool TraceOn(uint32_t mode)
{
    return debugLog_IsEnabled(kMODULE_DB, mode);
}

void Trace(uint32_t mode, const char* tag, const std::string& line)
{
    if (!TraceOn(mode)) return;
    CVDSysLogger::Write(7, tag, ("[DB]  " + line).c_str(), 0);
}

uint32_t FailureCode(const char* tag, SAConnection* connection, SACommand* command) noexcept
{
    try {
        throw;
    } catch (const SAException& e) {
        try {
            return DbManager::Instance().HandleSaException(tag, e, connection, command);
        } catch (...) {
            return kDB_UnhandledSQLException;
        }
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t RunInTransaction(const char* tag, SAConnection* connection, const std::function<void(SACommand&)>& steps)
{
    StDBAutoCommitSetter transaction(connection, false);
    SACommand cmd(connection);
    try {
        steps(cmd);
        return 0;
    } catch (...) {
        const uint32_t rc = FailureCode(tag, connection, &cmd);
        connection->Rollback();
        return rc;
    }
}

std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t limit)
{
    if (length <= limit) return length;
    const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // Step back over at most three continuation bytes to the lead byte of
    // the character the limit falls into; that character is left out.
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && continuation(cut))
        --cut;
    // Text that is no UTF-8 there is cut at the limit.
    return continuation(cut) ? limit : cut;
}

void CopyCut(char* field, std::size_t size, const std::string& text)
{
    if (size == 0) return;
    // Only the text up to its first NUL is a text.
    const std::size_t length = std::strlen(text.c_str());
    const std::size_t n = Utf8CutLength(text.data(), length, size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void WriteIds(std::ostream& out, const std::vector<uint32_t>& ids)
{
    bool first = true;
    for (uint32_t id : ids) {
        if (!first) out << ',';
        out << id;
        first = false;
    }
}

}  // namespace recq
