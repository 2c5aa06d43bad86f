// SACommand: prepared SQLite statements with named parameters and fields.
#include "platform/sqlkit/sqlkit.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <utility>

namespace {

// Bytes outside A to Z pass unchanged, so UTF-8 names compare byte by byte and the result does not
// depend on the locale.
char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of parameters and columns match without regard to ASCII case.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Resets a statement that ran since its last reset: one taken from the
// connection's cache comes reset already.
void ResetIfStepped(sqlite3_stmt* stmt, bool& stepped)
{
    if (stepped) sqlite3_reset(stmt);
    stepped = false;
}

bool IsNameChar(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which bytes above 0x7F
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Lets ":id" and "id" name the same parameter: SQLite reports names with the colon, while mParams
// is searched without it. Other prefixes, as in "@id", stay part of the name.
std::string_view WithoutColon(std::string_view name)
{
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    return name;
}

[[noreturn]] void ThrowLibrary(const std::string& text)
{
    throw SAException(SA_Library_Error, -1, -1, SAString(text));
}

// Takes the message from the connection, so call it before anything else uses db. If the
// connection has no error of its own to report, the general text for rc is used.
[[noreturn]] void ThrowSQLite(sqlite3* db, int rc)
{
    const char* text = db ? sqlite3_errmsg(db) : nullptr;
    if (!text || !*text || std::strcmp(text, "not an error") == 0) text = sqlite3_errstr(rc);
    throw SAException(SA_DBMS_API_Error, db ? sqlite3_extended_errcode(db) : rc, -1, SAString(text));
}

}  // namespace

SACommand::SACommand() = default;

SACommand::SACommand(SAConnection* connection, const SAString& text)
{
    setConnection(connection);
    if (!text.IsEmpty()) setCommandText(text);
}

SACommand::~SACommand()
{
    // Statements go first: unregistering may hand the connection back to a
    // pool, and from then on another thread may use it.
    ReleaseStatements();
    // An exception leaving a destructor would end the program, so whatever setConnection throws is
    // dropped.
    try {
        setConnection(nullptr);
    } catch (...) {
    }
}

void SACommand::setConnection(SAConnection* connection)
{
    if (connection == mConnection) return;
    // Has to come before mConnection changes: the statements go back to the cache of the
    // connection that lent them.
    ReleaseStatements();
    if (SAConnection* old = mConnection) {
        mConnection = nullptr;
        old->UnRegisterCommand(this);
    }
    if (connection) {
        mConnection = connection;
        connection->RegisterCommand(this);
    }
}

// Finds each ":name" outside quotes and comments, with begin at the colon and end just past the
// name: "a = :id" gives "id", 4, 7. An unclosed quote or comment runs to the end of the text. A
// doubled quote needs no case of its own, since it closes one quoted stretch and opens the next.
std::vector<SAPlaceHolder> SACommand::ParsePlaceHolders(std::string_view text)
{
    std::vector<SAPlaceHolder> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"' || c == '`') {
            const std::size_t close = text.find(c, i + 1);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            const std::size_t close = text.find('\n', i);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
        } else if (c == ':' && i + 1 < text.size() && IsNameChar(text[i + 1]) && (i == 0 || text[i - 1] != ':')) {
            // A colon that follows another starts no name: in "a::b" the first has no name
            // character after it, and the second is ruled out by the first.
            std::size_t end = i + 1;
            while (end < text.size() && IsNameChar(text[end]))
                ++end;
            found.push_back({std::string(text.substr(i + 1, end - i - 1)), i, end});
            i = end;
        } else {
            ++i;
        }
    }
    return found;
}

// Starts over with a new text: statements, parameters with their values, and fields are dropped,
// so references from Param or Field end here. There is one parameter per distinct name, in order
// of first use: ":a, :B, :A" gives three placeholders but two parameters, a and B.
void SACommand::setCommandText(SAString text)
{
    ReleaseStatements();
    mText = std::move(text);
    mPlaceHolders = ParsePlaceHolders(mText.str());
    mParams.clear();
    for (const SAPlaceHolder& placeHolder : mPlaceHolders)
        if (FindParam(placeHolder.name) < 0) mParams.push_back(std::make_unique<SAParam>(placeHolder.name));
    mFields.clear();
    mResultSet = false;
    mRowsAffected = -1;
    mPositional = 0;
}

void SACommand::DestroyParams()
{
    // The statements hold indexes into mParams, so they go before it is cleared. The text stays,
    // and the next Prepare adds the parameters again from the names SQLite reports.
    ReleaseStatements();
    mPlaceHolders.clear();
    mParams.clear();
    mPositional = 0;
}

void SACommand::RequireConnection() const
{
    if (!mConnection) ThrowLibrary("Connection is not set");
    if (!mConnection->isConnected()) ThrowLibrary("Connection is not open");
}

int SACommand::FindParam(std::string_view name) const
{
    name = WithoutColon(name);
    for (std::size_t i = 0; i < mParams.size(); ++i)
        if (EqualNoCase(mParams[i]->Name().str(), name)) return static_cast<int>(i);
    return -1;
}

// Prepares only the first statement of the text; Execute prepares the others when it reaches them.
// Until ReleaseStatements clears mPrepared, further calls only check the connection.
void SACommand::Prepare()
{
    RequireConnection();
    if (mPrepared) return;
    mTailOffset = 0;
    if (!PrepareNext()) ThrowLibrary("Command text holds no statement");
    mPrepared = true;
}

// Whether text after a statement holds another one (not only blanks, ";"
// and comments).
bool SACommand::HasMoreStatements() const
{
    // Looks on from where the last PrepareNext stopped, without preparing anything: after "SELECT
    // 1;" the rest " -- done" counts as nothing. Near the end, compare with a length of 2 simply
    // sees a shorter piece and does not match.
    const std::string& text = mText.str();
    std::size_t i = mTailOffset;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\0') {
            return false;  // SQLite reads a text up to its first NUL
        } else if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
            ++i;
        } else if (text.compare(i, 2, "--") == 0) {
            const std::size_t close = text.find('\n', i);
            i = close == std::string::npos ? text.size() : close + 1;
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t close = text.find("*/", i + 2);
            i = close == std::string::npos ? text.size() : close + 2;
        } else {
            return true;
        }
    }
    return false;
}

// Statements of a text are prepared one at a time, just before they run, so
// that a statement may use a table that an earlier one creates.
bool SACommand::PrepareNext()
{
    sqlite3* db = mConnection->NativeHandle();
    const char* begin = mText.GetBuffer();
    const char* end = begin + mText.GetLength();
    const char* next = begin + mTailOffset;
    while (next < end) {
        mStatements.reserve(mStatements.size() + 1);  // the push below cannot throw
        plat::StatementCache::Lent lent;
        const int rc =
            mConnection->mStatementCache.Take(db, std::string_view(next, static_cast<std::size_t>(end - next)), lent);
        if (rc != SQLITE_OK) ThrowSQLite(db, rc);
        next += lent.consumed;
        mTailOffset = static_cast<std::size_t>(next - begin);
        if (!lent.stmt) continue;  // blanks, comments or a lone ";"
        // Held from here on, so that ReleaseStatements gives it back whatever throws.
        mStatements.push_back(Statement{lent.stmt, lent.entry, false, {}});
        Statement& statement = mStatements.back();
        // SQLite numbers its parameters from 1, so entry i - 1 of paramIndex belongs to parameter
        // i.
        const int count = sqlite3_bind_parameter_count(lent.stmt);
        statement.paramIndex.reserve(static_cast<std::size_t>(count));
        for (int i = 1; i <= count; ++i) {
            const char* name = sqlite3_bind_parameter_name(lent.stmt, i);
            std::string_view parameter = name ? WithoutColon(name) : std::string_view();
            int index = FindParam(parameter);
            if (index < 0) {
                // Reached for parameters that ParsePlaceHolders does not list, such as "@x", and
                // for all those of a text whose list DestroyParams cleared. Growing mParams moves
                // only the pointers, so references that Param gave out stay valid.
                mParams.push_back(std::make_unique<SAParam>(std::string(parameter)));
                index = static_cast<int>(mParams.size()) - 1;
            }
            statement.paramIndex.push_back(index);
        }
        return true;
    }
    // Nothing but blanks or comments was left; with the offset at the end, HasMoreStatements
    // agrees.
    mTailOffset = mText.GetLength();
    return false;
}

// Gives each statement back to the connection's cache, saying whether it has been stepped, or
// finalizes it when no connection is set. Run it before the text, the connection or the parameters
// change. The flags below make FetchNext return false afterwards; mFields is left alone, so the
// last row's values can still be read.
void SACommand::ReleaseStatements()
{
    for (Statement& statement : mStatements) {
        plat::StatementCache::Lent lent{statement.stmt, 0, statement.kept};
        if (mConnection)
            mConnection->mStatementCache.Give(lent, statement.stepped);
        else
            sqlite3_finalize(statement.stmt);
    }
    mStatements.clear();
    mTailOffset = 0;
    mPrepared = false;
    mResultSet = false;
    mRowPending = false;
    mFinished = true;
}

// Binds every position anew on each run, so no value of an earlier run is left. Two positions may
// share one parameter: SQLite tells ":x" from ":X", FindParam does not, so paramIndex is {0, 0}
// and both get the same value.
void SACommand::BindStatement(Statement& statement)
{
    sqlite3_stmt* stmt = statement.stmt;
    for (std::size_t i = 0; i < statement.paramIndex.size(); ++i) {
        const SAParam& p = *mParams[static_cast<std::size_t>(statement.paramIndex[i])];
        const int position = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        switch (p.mType) {
            case SA_dtBool:
                rc = sqlite3_bind_int64(stmt, position, p.mSlot.b ? 1 : 0);
                break;
            case SA_dtShort:
                rc = sqlite3_bind_int64(stmt, position, p.mSlot.s);
                break;
            case SA_dtUShort:
                rc = sqlite3_bind_int64(stmt, position, p.mSlot.us);
                break;
            case SA_dtLong:
                rc = sqlite3_bind_int64(stmt, position, p.mSlot.l);
                break;
            case SA_dtULong:
                rc = sqlite3_bind_int64(stmt, position, p.mSlot.ul);
                break;
            case SA_dtInt64:
                rc = sqlite3_bind_int64(stmt, position, p.mSlot.i64);
                break;
            // The bit pattern is stored, so that every 64-bit value reads back.
            case SA_dtUInt64:
                rc = sqlite3_bind_int64(stmt, position, static_cast<sqlite3_int64>(p.mSlot.u64));
                break;
            case SA_dtDouble:
                rc = sqlite3_bind_double(stmt, position, p.mSlot.d);
                break;
            case SA_dtString:
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the parameter may change
                // while rows are still being fetched.
                rc = sqlite3_bind_text64(stmt, position, p.mStringSlot.GetBuffer(), p.mStringSlot.GetLength(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case SA_dtBytes:
                rc = sqlite3_bind_blob64(stmt, position, p.mStringSlot.GetBuffer(), p.mStringSlot.GetLength(),
                                         SQLITE_TRANSIENT);
                break;
            case SA_dtDateTime: {
                const std::string text = p.mDateTime.ToText();
                // The copy is essential here, because text is gone at the end of this block,
                // before the statement is stepped.
                rc = sqlite3_bind_text(stmt, position, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                break;
            }
            default:
                rc = sqlite3_bind_null(stmt, position);
                break;
        }
        if (rc != SQLITE_OK) ThrowSQLite(mConnection->NativeHandle(), rc);
    }
}

// Runs the statements of the text in order, each to its end except the last, whose first row,
// column names and change count are kept for the caller. A later Execute reuses the statements
// already prepared and binds the parameters' current values.
void SACommand::Execute()
{
    Prepare();
    sqlite3* db = mConnection->NativeHandle();
    mRowPending = false;
    mFinished = true;
    mResultSet = false;
    mRowsAffected = -1;
    mConnection->BeginIfNeeded();
    for (std::size_t i = 0;; ++i) {
        // On the first run of "A; B", Prepare has left only A in mStatements; at i = 1 the tail
        // still holds B, which is prepared now, after A has run. On a second run both are there
        // and the tail is empty, so nothing is prepared.
        if (i == mStatements.size() && (!HasMoreStatements() || !PrepareNext())) break;
        // Taken afresh in each round, as PrepareNext may move the elements of mStatements.
        Statement& statement = mStatements[i];
        sqlite3_stmt* stmt = statement.stmt;
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // comes first.
        ResetIfStepped(stmt, statement.stepped);
        BindStatement(statement);
        // Set before the step, so that a statement that fails is reset as well.
        statement.stepped = true;
        int rc = sqlite3_step(stmt);
        const bool last = i + 1 == mStatements.size() && !HasMoreStatements();
        // An earlier statement of a text runs to its end; the last one keeps
        // its first row for FetchNext.
        while (!last && rc == SQLITE_ROW)
            rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            // The exception is built first, while the failure is still the latest thing the
            // connection reports; the statement is reset on the way out, so it does not stay
            // active.
            try {
                ThrowSQLite(db, rc);
            } catch (...) {
                ResetIfStepped(stmt, statement.stepped);
                throw;
            }
        }
        if (!last) {
            ResetIfStepped(stmt, statement.stepped);
            continue;
        }
        // Depends on the columns, not the rows: a SELECT that finds nothing still has a result
        // set, while a plain INSERT has none.
        mResultSet = sqlite3_column_count(stmt) > 0;
        if (mResultSet) DescribeFields(stmt);
        mRowPending = rc == SQLITE_ROW;
        mFinished = rc == SQLITE_DONE;
        // sqlite3_changes keeps the count of an earlier write, so a statement that only reads
        // reports -1 instead.
        mRowsAffected = sqlite3_stmt_readonly(stmt) ? -1 : static_cast<long>(sqlite3_changes(db));
        break;
    }
    // The next << starts again at the first parameter.
    mPositional = 0;
}

// Keeps the SAField objects when the number and names of the columns are unchanged, so references
// from Field survive running the same query again. With any difference all are replaced, and old
// references dangle.
void SACommand::DescribeFields(sqlite3_stmt* stmt)
{
    const int count = sqlite3_column_count(stmt);
    bool same = static_cast<int>(mFields.size()) == count;
    for (int i = 0; same && i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        same = mFields[static_cast<std::size_t>(i)]->Name() == (name ? name : "");
    }
    if (same) return;
    mFields.clear();
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        mFields.push_back(std::make_unique<SAField>(name ? name : "", i + 1));
    }
}

// Copies the current row into mFields. The type is set anew for each value, because a SQLite
// column may hold an integer in one row and text in the next. Only the member that fits the type
// is written, so mType tells which one is current.
void SACommand::LoadRow(sqlite3_stmt* stmt)
{
    for (std::size_t i = 0; i < mFields.size(); ++i) {
        SAField& field = *mFields[i];
        const int column = static_cast<int>(i);
        switch (sqlite3_column_type(stmt, column)) {
            case SQLITE_INTEGER:
                field.mType = SA_dtInt64;
                field.mInteger = sqlite3_column_int64(stmt, column);
                break;
            case SQLITE_FLOAT:
                field.mType = SA_dtDouble;
                field.mReal = sqlite3_column_double(stmt, column);
                break;
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
                field.mType = SA_dtString;
                // The size is asked for after the text, since fetching the text may convert the
                // value; using it rather than a terminator keeps NUL characters inside the text.
                field.mBytes.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
                break;
            }
            case SQLITE_BLOB: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
                field.mType = SA_dtBytes;
                // SQLite returns a null pointer for a blob of no bytes. Such a field becomes empty
                // SA_dtBytes, distinct from NULL, which gets SA_dtUnknown below.
                if (data)
                    field.mBytes.assign(data, size);
                else
                    field.mBytes.clear();
                break;
            }
            default:
                field.mType = SA_dtUnknown;
                field.mBytes.clear();
                break;
        }
    }
}

bool SACommand::FetchNext()
{
    if (!mResultSet || mStatements.empty()) return false;
    Statement& statement = mStatements.back();
    sqlite3_stmt* stmt = statement.stmt;
    // Execute has already stepped onto the first row, so it is loaded without another step, which
    // would skip it.
    if (mRowPending) {
        mRowPending = false;
        LoadRow(stmt);
        return true;
    }
    // Stepping once more after SQLITE_DONE could run the statement again from the start, so the
    // end is remembered.
    if (mFinished) return false;
    statement.stepped = true;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        LoadRow(stmt);
        return true;
    }
    // Set for a failure too: after the exception, further calls return false.
    mFinished = true;
    if (rc != SQLITE_DONE) {
        try {
            ThrowSQLite(mConnection ? mConnection->NativeHandle() : nullptr, rc);
        } catch (...) {
            ResetIfStepped(stmt, statement.stepped);
            throw;
        }
    }
    return false;
}

// Ends the run but keeps the prepared statements, parameters and fields, so Execute can run again
// without preparing. The reset matters for a SELECT not read to its end, which would otherwise
// stay active on the connection.
void SACommand::Close()
{
    for (Statement& statement : mStatements)
        ResetIfStepped(statement.stmt, statement.stepped);
    mRowPending = false;
    mFinished = true;
}

// Positions count from 1, unlike those of Param, which count from 0.
SAField& SACommand::Field(int position)
{
    if (position < 1 || position > static_cast<int>(mFields.size()))
        ThrowLibrary("Field index out of range: " + std::to_string(position));
    return *mFields[static_cast<std::size_t>(position - 1)];
}

SAField& SACommand::Field(const SAString& name)
{
    // When several columns share a name, the first one is returned.
    for (auto& field : mFields)
        if (EqualNoCase(field->Name().str(), name.str())) return *field;
    ThrowLibrary("Field not found: " + name.str());
}

SAParam& SACommand::Param(int index)
{
    if (index < 0 || index >= static_cast<int>(mParams.size()))
        ThrowLibrary("Parameter index out of range: " + std::to_string(index));
    return *mParams[static_cast<std::size_t>(index)];
}

SAParam& SACommand::Param(const SAString& name)
{
    const int index = FindParam(name.str());
    if (index < 0) ThrowLibrary("Parameter not found: " + name.str());
    return *mParams[static_cast<std::size_t>(index)];
}

// Picks the parameter for the next << value: the one named with its number if there is one, else
// the one at that place. For ":2, :1" the first value goes to :1, although it stands second; for
// ":x, :y" it goes to x. One value too many makes Param throw.
SAParam& SACommand::NextPositional()
{
    const int n = ++mPositional;
    const int numbered = FindParam(std::to_string(n));
    if (numbered >= 0) return *mParams[static_cast<std::size_t>(numbered)];
    return Param(n - 1);
}

// The C++ type of the value selects the overload, and with it the setter: a plain literal 5 goes
// through setAsLong. Returning the command allows chains such as cmd << a << b.
SACommand& SACommand::operator<<(const SAString& value)
{
    NextPositional().setAsString() = value;
    return *this;
}
SACommand& SACommand::operator<<(uint16_t value)
{
    NextPositional().setAsUShort() = value;
    return *this;
}
SACommand& SACommand::operator<<(int16_t value)
{
    NextPositional().setAsShort() = value;
    return *this;
}
SACommand& SACommand::operator<<(uint32_t value)
{
    NextPositional().setAsULong() = value;
    return *this;
}
SACommand& SACommand::operator<<(int32_t value)
{
    NextPositional().setAsLong() = value;
    return *this;
}
SACommand& SACommand::operator<<(uint64_t value)
{
    NextPositional().setAsUInt64() = value;
    return *this;
}
SACommand& SACommand::operator<<(int64_t value)
{
    NextPositional().setAsInt64() = value;
    return *this;
}
SACommand& SACommand::operator<<(double value)
{
    NextPositional().setAsDouble() = value;
    return *this;
}
SACommand& SACommand::operator<<(const SADateTime& value)
{
    NextPositional().setAsDateTime() = value;
    return *this;
}

void SACommand::BindParams(int, const SAPlaceHolder*, SAString&)
{
    if (!mConnection || mConnection->Client() == SA_Client_NotSpecified) ThrowLibrary("API client not set");
    // Without an open connection Prepare would throw, so it is skipped. With one, a faulty first
    // statement is reported here rather than in Execute; the values themselves are bound only by
    // Execute.
    if (mConnection->isConnected()) Prepare();
    // The SQLite client's text-binding hook does nothing: the text is left
    // exactly as the caller passed it.
}
