// Helpers shared by the record modules of this folder (not a public header):
// the guard that turns a failure into the module's error code, integer lists
// written into statement text, and four-character codes as text.
//
// Only integers (typed ids, statuses, counts) and query texts of internal
// keys are ever written into a statement's text; every other value is bound.
#pragma once

#include "database/db_core.h"
#include "database/db_manager.h"
#include "runtime/debug_log.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace records {

// Database trace lines (module DB, mode 2) of the file record modules.
inline void Trace(const char* text)
{
    if (debugLog_IsEnabled(kMODULE_DB, 2)) DB_DebugLogLine(2, text);
}
inline void TraceId(const char* format, uint32_t id)
{
    if (debugLog_IsEnabled(kMODULE_DB, 2)) DB_DebugLogLine(2, format, static_cast<unsigned long>(id));
}

// Runs `body`, which returns an error code, and maps what it throws the way
// the record modules report failures: a CVDException gives its code, a bare
// code is returned as it is, a kit exception goes to HandleSaException under
// `tag` (which logs the statement and rolls the connection back), anything
// else gives kDB_UnhandledException.
template <typename Body>
[[nodiscard]] int Guarded(const char* tag, SAConnection* connection, SACommand* command, Body body) noexcept
{
    try {
        return body();
    } catch (const CVDException& e) {
        return static_cast<int>(e.GetCode());
    } catch (uint32_t code) {
        return static_cast<int>(code);
    } catch (const SAException& e) {
        return static_cast<int>(DbManager::Instance().HandleSaException(tag, e, connection, command));
    } catch (...) {
        return static_cast<int>(kDB_UnhandledException);
    }
}

// " IN(" + ids + ") " built from integers only.
inline void WriteInList(std::ostream& out, const char* column, const std::vector<uint32_t>& ids)
{
    out << column << " IN(";
    DB_WriteIDList(out, ids);
    out << ") ";
}

// The text form of a four-character code: its characters, first character
// first, ending early at a zero byte.
std::string FourCharCodeText(uint32_t code);
// The code of a text: its first four characters, missing ones zero.
uint32_t FourCharCodeFromText(const std::string& text);

// Latin-1 bytes to UTF-8 and back; a character above U+00FF reads as '?'.
std::string Latin1ToUtf8(const char* text, std::size_t length);
std::string Utf8ToLatin1(const std::string& text);

// Copies text into a fixed field of `size` bytes, cut at a UTF-8 character
// boundary so that at most size - 1 bytes and a terminator are stored; the
// rest of the field is zero.
void CopyUtf8Field(char* field, std::size_t size, const std::string& text);
// The same for 8-bit text, where every byte is one character.
void CopyByteField(char* field, std::size_t size, const std::string& text);

// Runs a statement on a connection and advances a named sequence in it,
// returning the new value: the record modules take their ids inside their
// own transaction, so that an id and the rows written with it commit
// together or not at all. Throws kit exceptions.
// `step` ids are taken: they are the returned value and the step - 1 below it.
// A sequence without `step` ids left throws kDB_SequenceExhausted.
uint32_t StepSequence(SAConnection* connection, const std::string& name, uint32_t step = 1);

// A write transaction on a connection: when the connection is not already in
// one that its caller owns, this opens one (the first statement begins it)
// and rolls it back unless Commit was called; the connection's autocommit
// state is put back either way.
class WriteTransaction {
public:
    explicit WriteTransaction(SAConnection* connection);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    // Commits when this object opened the transaction; else leaves it to the
    // caller that owns it.
    void Commit();
    bool Owned() const { return mOwned; }

private:
    SAConnection* mConnection;
    SAAutoCommit_t mFound;
    bool mOwned;
    bool mDone = false;
};

// Deletes the records of the ids with their two path rows each, on the
// command's connection, inside the caller's transaction.
void DeleteFileRecords(SACommand& command, const std::vector<uint32_t>& ids);

// The full selection of file records read by column position: the plan is
// made once per statement (it throws when a column is missing), then every
// row is read through it into the block, which is cleared first unless the
// caller says it already is.
std::vector<uint8_t> FullSelectionPlan(SACommand& command);
void ReadFullSelection(fpb* block, SACommand& command, const std::vector<uint8_t>& plan, bool cleared = false);

}  // namespace records
