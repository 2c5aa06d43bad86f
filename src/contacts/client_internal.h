// Helpers shared by the contact store's sources; not for other modules.
#pragma once

#include "contacts/client_block.h"
#include "contacts/client_query_keys.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "runtime/module_errors.h"

#include <sstream>
#include <string>

namespace contacts {

// Runs body(connection, command) on a pooled connection taken under `tag`.
// A thrown code or CVDException gives its code, a kit exception goes to
// DbManager::HandleSaException under the tag, anything else 0x10025.
template <typename Body>
uint32_t RunOnConnection(const char* tag, Body&& body)
{
    try {
        auto con = DbManager::Instance().GetConnection(tag);
        SACommand cmd(con);
        try {
            body(con.get(), cmd);
            return 0;
        } catch (const SAException& e) {
            return DbManager::Instance().HandleSaException(tag, e, con, &cmd);
        }
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// The keys' texts joined by one blank, up to the first null key.
template <typename... Keys>
std::string Joined(Keys... keys)
{
    const std::string* texts[sizeof...(Keys) + 1] = {};
    std::size_t count = 0, size = 0;
    bool more = true;
    auto find = [&](const char* key) {
        more = more && key != nullptr;
        if (!more) return;
        texts[count] = &gQueries.Get(key);
        size += texts[count++]->size() + 1;
    };
    (find(keys), ...);
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ' ';
        out += *texts[i];
    }
    return out;
}

// Runs the command text with the given binder; true when a first row exists.
template <typename Bind>
bool RunSelect(SACommand& cmd, const std::string& text, Bind&& bind)
{
    cmd.setCommandText(text.c_str());
    bind(cmd);
    DB_ExecuteSQLCommand(cmd);
    return cmd.isResultSet() && cmd.FetchNext();
}

// A debug line of mode 21 through the system logger, as the caches write them.
void CacheLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The current values of the four update sequences, for a notifying writer.
std::vector<uint32_t> CaptureTimeStamps();

}  // namespace contacts
