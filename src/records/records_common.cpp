/*
 * Converts text between the forms that records use, takes ids from named sequences and guards
 * write transactions. The text functions work on their arguments alone and share no state.
 * StepSequence neither commits nor rolls back: it relies on a transaction held by its caller,
 * which a WriteTransaction on the same connection can provide. Such a guard is created before the
 * first write and committed after the last one; leaving the scope earlier undoes the work if the
 * guard opened the transaction.
 */
#include "records/records_common.h"

#include "database/db_queries.h"
#include "records/record_query_keys.h"

namespace records {

// Reads from the highest byte down: 0x4A504547 gives "JPEG". A zero byte ends the text even when
// more bytes follow, so 0x41420043 gives "AB" and does not convert back to the same code.
std::string FourCharCodeText(uint32_t code)
{
    std::string text;
    // The shift must be signed, because the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (c == 0) break;
        text += c;
    }
    return text;
}

uint32_t FourCharCodeFromText(const std::string& text)
{
    uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast to uint8_t keeps a character of 0x80 or above from being sign-extended, which
        // would set the bits of the characters before it. "AB" gives 0x41420000.
        const uint32_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        code |= c << (24 - 8 * i);
    }
    return code;
}

std::string Latin1ToUtf8(const char* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            // The top two bits go into the lead byte and the low six into the continuation byte:
            // 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// Decodes one character per round and stops at the first malformed or truncated sequence,
// returning what was converted up to there instead of reporting an error.
std::string Utf8ToLatin1(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        std::size_t length = 1;
        uint32_t value = lead;
        if (lead >= 0xC0 && lead < 0xE0)
            length = 2, value = lead & 0x1F;
        else if (lead >= 0xE0 && lead < 0xF0)
            length = 3, value = lead & 0x0F;
        else if (lead >= 0xF0 && lead < 0xF8)
            length = 4, value = lead & 0x07;
        else if (lead >= 0x80)
            break;  // a stray continuation byte ends the text
        // Must come before the inner loop, which reads the continuation bytes without a bounds
        // check of its own.
        if (i + length > text.size()) break;
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            value = (value << 6) | (next & 0x3F);
        }
        if (!valid) break;
        // A character gives one output byte whatever its encoded length: 0xE2 0x82 0xAC decodes to
        // 0x20AC and becomes a single '?'.
        out += value <= 0xFF ? static_cast<char>(value) : '?';
        i += length;
    }
    return out;
}

void CopyUtf8Field(char* field, std::size_t size, const std::string& text)
{
    // The size must be at least 1, since size - 1 would wrap around for 0.
    std::size_t count = std::min(text.size(), size - 1);
    // Step back over continuation bytes so that no character is cut in two.
    if (count < text.size()) {
        // text[count] is the first byte left out; if it is a continuation byte, its character
        // began inside the kept part. For "a" followed by 0xC3 0xA9 and a size of 3, count goes
        // from 2 to 1 and only "a" is stored.
        while (count > 0 && (static_cast<uint8_t>(text[count]) & 0xC0) == 0x80)
            --count;
    }
    std::memcpy(field, text.data(), count);
    std::memset(field + count, 0, size - count);
}

void CopyByteField(char* field, std::size_t size, const std::string& text)
{
    const std::size_t count = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), count);
    // At least one byte remains here because count is at most size - 1, so the field is
    // terminated; as in CopyUtf8Field, the size must not be 0.
    std::memset(field + count, 0, size - count);
}

uint32_t StepSequence(SAConnection* connection, const std::string& name, uint32_t step)
{
    SACommand cmd(connection);
    cmd.setCommandText(gQueries.Get(kDB_SequenceStepKey).c_str());
    cmd.Param("name").setAsString() = name.c_str();
    cmd.Param("step").setAsUInt32(step);
    DB_ExecuteSQLCommand(cmd);
    // Kept in 64 bits so that a value past the last permitted id is still seen as such before the
    // narrowing cast. It stays 0 when the statement yields no row.
    int64_t value = 0;
    if (cmd.isResultSet() && cmd.FetchNext()) value = cmd.Field(1).asInt64();
    cmd.Close();
    if (value == 0) ThrowIfError(kDB_UnhandledException);  // no such sequence
    // The caller's transaction rolls the step back.
    if (value > kDB_LastSequenceValue)
        ThrowVDException(("sequence " + name + " has no id left").c_str(), "StepSequence", kDB_SequenceExhausted);
    return static_cast<uint32_t>(value);
}

}  // namespace records

namespace records {

// Takes ownership only if autocommit is not off and no transaction is running; otherwise the guard
// leaves the connection's state alone and the outer owner decides the outcome. The found
// autocommit mode is recorded before it is changed, for the destructor to restore.
WriteTransaction::WriteTransaction(SAConnection* connection)
    : mConnection(connection),
      mFound(connection->AutoCommit()),
      mOwned(connection->AutoCommit() != SA_AutoCommitOff && !connection->InTransaction())
{
    if (mOwned) connection->setAutoCommit(SA_AutoCommitOff);
}

WriteTransaction::~WriteTransaction()
{
    if (!mOwned) return;
    // A destructor that lets an exception out ends the program, so failures stop here. The
    // rollback precedes the autocommit change so that unfinished work is discarded while the
    // transaction is still open.
    try {
        if (!mDone) mConnection->Rollback();
        mConnection->setAutoCommit(mFound);
    } catch (...) {
        // The connection reports its own failures on its next use.
    }
}

void WriteTransaction::Commit()
{
    if (mOwned) mConnection->Commit();
    // Reached only if the commit did not throw; after a failed commit the flag stays false and the
    // destructor rolls back.
    mDone = true;
}

}  // namespace records
