// The SQL access kit: connections, commands, parameters, fields and values
// over the SQLite C API. Only the SQLite client exists; values are always
// bound, never rendered into SQL text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlkit/statement_cache.h"

struct sqlite3;
struct sqlite3_stmt;

// Client numbers of the kit; only SA_SQLite_Client can connect.
enum SAClient_t {
    SA_Client_NotSpecified = 0,
    SA_ODBC_Client = 1,
    SA_Oracle_Client = 2,
    SA_SQLServer_Client = 3,
    SA_InterBase_Client = 4,
    SA_SQLBase_Client = 5,
    SA_DB2_Client = 6,
    SA_Informix_Client = 7,
    SA_Sybase_Client = 8,
    SA_MySQL_Client = 9,
    SA_PostgreSQL_Client = 10,
    SA_SQLite_Client = 11,
};

enum SAIsolationLevel_t {
    SA_LevelUnknown = -1,
    SA_ANSILevel0 = 0,
    SA_ANSILevel1 = 1,
    SA_ANSILevel2 = 2,
    SA_ANSILevel3 = 3,
};

enum SAAutoCommit_t {
    SA_AutoCommitUnknown = -1,
    SA_AutoCommitOff = 0,
    SA_AutoCommitOn = 1,
};

enum SAErrorClass_t {
    SA_No_Error = 0,
    SA_UserGenerated_Error = 1,
    SA_Library_Error = 2,
    SA_DBMS_API_Error = 3,
};

enum SADataType_t {
    SA_dtUnknown,
    SA_dtBool,
    SA_dtShort,
    SA_dtUShort,
    SA_dtLong,
    SA_dtULong,
    SA_dtInt64,
    SA_dtUInt64,
    SA_dtDouble,
    SA_dtNumeric,
    SA_dtDateTime,
    SA_dtString,
    SA_dtBytes,
};

// 8-bit text that may hold any bytes (NUL included).
class SAString {
public:
    SAString() = default;
    SAString(const char* text) : mText(text ? text : "") {}
    SAString(const char* data, std::size_t length) : mText(data, length) {}
    SAString(const void* data, std::size_t length) : mText(static_cast<const char*>(data), length) {}
    SAString(std::string text) : mText(std::move(text)) {}
    SAString(std::string_view text) : mText(text) {}

    operator const char*() const { return mText.c_str(); }
    const char* GetBuffer() const { return mText.c_str(); }
    std::size_t GetLength() const { return mText.size(); }
    std::size_t GetBinaryLength() const { return mText.size(); }
    operator const void*() const { return mText.data(); }
    bool IsEmpty() const { return mText.empty(); }
    void Empty() { mText.clear(); }
    void MakeUpper();
    void MakeLower();

    const std::string& str() const { return mText; }
    std::string& str() { return mText; }

    SAString& operator+=(const SAString& other)
    {
        mText += other.mText;
        return *this;
    }
    SAString& operator+=(const char* other)
    {
        mText += other ? other : "";
        return *this;
    }
    SAString& operator+=(char c)
    {
        mText += c;
        return *this;
    }
    friend SAString operator+(const SAString& a, const SAString& b) { return SAString(a.mText + b.mText); }
    friend SAString operator+(const SAString& a, const char* b) { return SAString(a.mText + (b ? b : "")); }
    friend SAString operator+(const char* a, const SAString& b) { return SAString((a ? a : "") + b.mText); }
    friend bool operator==(const SAString& a, const SAString& b) { return a.mText == b.mText; }
    friend bool operator==(const SAString& a, const char* b) { return a.mText == (b ? b : ""); }

private:
    std::string mText;
};

// A calendar date and time without a zone. Stored in the database as text
// "YYYY-MM-DD HH:MM:SS", the form of the schema's defaults, so that text
// comparisons order correctly.
class SADateTime {
public:
    // The zero date-time, 1899-12-30 00:00:00 (the real number 0.0).
    SADateTime() = default;
    // Days since 1899-12-30, the fraction being the time of day. A value that
    // is not finite or lies outside the years 1 to 9999 gives the zero date.
    explicit SADateTime(double oleDate);
    explicit SADateTime(const struct tm& tmValue);
    SADateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    operator struct tm() const;

    int GetYear() const { return mYear; }
    int GetMonth() const { return mMonth; }
    int GetDay() const { return mDay; }
    int GetHour() const { return mHour; }
    int GetMinute() const { return mMinute; }
    int GetSecond() const { return mSecond; }

    // "YYYY-MM-DD HH:MM:SS"
    std::string ToText() const;
    // Accepts "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" (also with 'T'); false when malformed.
    static bool FromText(std::string_view text, SADateTime& out);

    friend bool operator==(const SADateTime& a, const SADateTime& b);

private:
    int mYear = 1899, mMonth = 12, mDay = 30, mHour = 0, mMinute = 0, mSecond = 0;
};

class SAException : public std::exception {
public:
    SAException(SAErrorClass_t errClass, int nativeCode, int errPos, SAString text);

    SAErrorClass_t ErrClass() const { return mClass; }
    int ErrNativeCode() const { return mNative; }
    int ErrPos() const { return mPos; }
    SAString ErrText() const { return mText; }
    SAString ErrMessage() const { return mText; }
    const char* what() const noexcept override { return mText; }

private:
    SAErrorClass_t mClass;
    int mNative;
    int mPos;
    SAString mText;
};

namespace plat {
// A real as a 64-bit integer the way SQLite reads one: the fraction is
// dropped, NaN gives 0 and values beyond the range give its nearest end.
int64_t SqlRealToInt64(double value) noexcept;
}  // namespace plat

// A small number reading; the kit has no decimal type of its own.
class SANumeric {
public:
    SANumeric() = default;
    explicit SANumeric(double value) : mDouble(value), mIsInteger(false) {}
    explicit SANumeric(int64_t value) : mInteger(value), mIsInteger(true) {}
    operator double() const { return mIsInteger ? static_cast<double>(mInteger) : mDouble; }
    int64_t asInt64() const { return mIsInteger ? mInteger : plat::SqlRealToInt64(mDouble); }
    // Reals from 2^63 up read as the unsigned numbers they are.
    uint64_t asUInt64() const
    {
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (mIsInteger || !(mDouble >= kTwoTo63)) return static_cast<uint64_t>(asInt64());
        return mDouble < 2.0 * kTwoTo63 ? static_cast<uint64_t>(mDouble) : UINT64_MAX;
    }

private:
    double mDouble = 0.0;
    int64_t mInteger = 0;
    bool mIsInteger = true;
};

// A value read from a row or held by a parameter. The readers serve rows;
// a parameter's value is what was assigned through its setAsX() slot.
class SAValueRead {
public:
    bool isNull() const { return mType == SA_dtUnknown; }
    SADataType_t DataType() const { return mType; }

    SAString asString() const;
    SAString asBytes() const;
    SAString asBLob() const { return asBytes(); }
    SAString asLongBinary() const { return asBytes(); }
    SAString asLongChar() const { return asString(); }
    bool asBool() const { return asInt64() != 0; }
    int16_t asShort() const { return static_cast<int16_t>(asInt64()); }
    uint16_t asUShort() const { return static_cast<uint16_t>(asInt64()); }
    int32_t asLong() const { return static_cast<int32_t>(asInt64()); }
    // 32 bits, whatever `unsigned long` is on this platform.
    uint32_t asULong() const { return static_cast<uint32_t>(asInt64()); }
    int64_t asInt64() const;
    uint64_t asUInt64() const { return static_cast<uint64_t>(asInt64()); }
    double asDouble() const;
    SANumeric asNumeric() const;
    SADateTime asDateTime() const;

    uint16_t asUInt16() const { return asUShort(); }
    uint32_t asUInt32() const { return asULong(); }
    void asUInt32(uint32_t& out) const { out = asULong(); }

protected:
    // Stored form: integers as a 64-bit pattern, reals, text and bytes.
    SADataType_t mType = SA_dtUnknown;
    int64_t mInteger = 0;
    double mReal = 0.0;
    std::string mBytes;  // text or BLOB bytes
    SADateTime mDateTime;
    // Slots the caller assigns after setAsX(); folded into the stored form
    // when the value is bound.
    union {
        bool b;
        int16_t s;
        uint16_t us;
        int32_t l;
        uint32_t ul;
        int64_t i64;
        uint64_t u64;
        double d;
    } mSlot{};
    SAString mStringSlot;

    friend class SACommand;
};

class SAValue : public SAValueRead {
public:
    void setAsNull() { mType = SA_dtUnknown; }
    bool& setAsBool()
    {
        mType = SA_dtBool;
        return mSlot.b;
    }
    int16_t& setAsShort()
    {
        mType = SA_dtShort;
        return mSlot.s;
    }
    uint16_t& setAsUShort()
    {
        mType = SA_dtUShort;
        return mSlot.us;
    }
    int32_t& setAsLong()
    {
        mType = SA_dtLong;
        return mSlot.l;
    }
    uint32_t& setAsULong()
    {
        mType = SA_dtULong;
        return mSlot.ul;
    }
    int64_t& setAsInt64()
    {
        mType = SA_dtInt64;
        return mSlot.i64;
    }
    uint64_t& setAsUInt64()
    {
        mType = SA_dtUInt64;
        return mSlot.u64;
    }
    double& setAsDouble()
    {
        mType = SA_dtDouble;
        return mSlot.d;
    }
    SAString& setAsString()
    {
        mType = SA_dtString;
        return mStringSlot;
    }
    SAString& setAsBytes()
    {
        mType = SA_dtBytes;
        return mStringSlot;
    }
    SAString& setAsBLob() { return setAsBytes(); }
    SAString& setAsLongBinary() { return setAsBytes(); }
    SAString& setAsLongChar() { return setAsString(); }
    SADateTime& setAsDateTime()
    {
        mType = SA_dtDateTime;
        return mDateTime;
    }

    uint16_t& setAsUInt16() { return setAsUShort(); }
    void setAsUInt32(uint32_t value) { setAsULong() = value; }
};

class SAParam : public SAValue {
public:
    explicit SAParam(std::string name) : mName(std::move(name)) {}
    const SAString& Name() const { return mName; }

private:
    SAString mName;
};

class SAField : public SAValueRead {
public:
    SAField(std::string name, int position) : mName(std::move(name)), mPosition(position) {}
    const SAString& Name() const { return mName; }
    int Pos() const { return mPosition; }
    SADataType_t FieldType() const { return mType; }

private:
    SAString mName;
    int mPosition;
    friend class SACommand;
};

// One ":name" or ":n" of a command text.
struct SAPlaceHolder {
    std::string name;       // without the colon
    std::size_t start = 0;  // offset of the colon
    std::size_t end = 0;    // one past the last character
};

class SACommand;

class SAConnection {
public:
    SAConnection();
    virtual ~SAConnection();
    SAConnection(const SAConnection&) = delete;
    SAConnection& operator=(const SAConnection&) = delete;

    // dbString is the database file's path (UTF-8).
    void Connect(const SAString& dbString, const SAString& user, const SAString& password,
                 SAClient_t client = SA_Client_NotSpecified, void* handler = nullptr);
    void Disconnect();
    bool isConnected() const { return mDb != nullptr; }
    bool isAlive() const { return isConnected(); }

    SAClient_t Client() const { return mClient; }
    void setClient(SAClient_t client) { mClient = client; }

    // The option's text, for assignment; applied by the next Connect.
    SAString& setOption(const SAString& name);
    SAString Option(const SAString& name) const;

    void setIsolationLevel(SAIsolationLevel_t level) { mIsolation = level; }
    SAIsolationLevel_t IsolationLevel() const { return mIsolation; }

    SAAutoCommit_t AutoCommit() const { return mAutoCommit; }
    // Switching autocommit on commits an open transaction; with it off, the
    // next statement opens a write transaction (BEGIN IMMEDIATE).
    void setAutoCommit(SAAutoCommit_t state);

    // Both do nothing when no transaction is open.
    void Commit();
    void Rollback();

    bool GetConnectionCharacterSetSet() const { return mCharacterSetSet; }
    void SetConnectionCharacterSetSet(bool value) { mCharacterSetSet = value; }

    // Commands registered on this connection, in registration order.
    std::size_t CommandCount() const { return mCommands.size(); }
    SACommand* Command(std::size_t index) const { return mCommands.at(index); }

    // Prepared statements are kept for reuse by SQL text, up to the capacity
    // (least recently used first out; 0 keeps none). Disconnect finalizes them
    // all before the handle closes. See statement_cache.h.
    void setStatementCacheCapacity(std::size_t capacity) { mStatementCache.SetCapacity(capacity); }
    std::size_t StatementCacheCapacity() const { return mStatementCache.Capacity(); }
    std::size_t CachedStatementCount() const { return mStatementCache.Size(); }

    sqlite3* NativeHandle() const { return mDb; }
    // Whether an SQL transaction is open.
    bool InTransaction() const;

    // How a statement waits while another connection or process holds the
    // database locked: it tries again after short pauses (1 ms at first,
    // growing to 20 ms) until the busy timeout (the option "BusyTimeout",
    // milliseconds, read by Connect; 0 does not wait) has passed since its
    // first try, or until the calling thread's SABusyDeadline, then fails
    // with SQLITE_BUSY. Each pause goes through `pause`, on the thread that
    // runs the statement; without one it is a plain sleep. A pause function
    // may give other threads their turn meanwhile: nothing of the kit's own
    // is held but this connection (which no other thread uses meanwhile).
    using BusyPause = void (*)(unsigned milliseconds);
    void setBusyPause(BusyPause pause) { mBusyPause = pause; }
    // How long (milliseconds) the last statement that gave up waiting for
    // the lock had waited; 0 when none gave up since the last call. The
    // value is taken (reset to 0). A statement that SQLite fails as busy
    // without asking to wait leaves nothing here.
    unsigned TakeBusyWaitMs() { return std::exchange(mGaveUpAfterMs, 0u); }

protected:
    virtual void RegisterCommand(SACommand* command);
    virtual void UnRegisterCommand(SACommand* command);

private:
    friend class SACommand;
    void ExecuteDirect(const char* sql);
    void BeginIfNeeded();
    [[noreturn]] void ThrowLastError() const;

    // SQLite's busy handler: whether to try again (after a pause).
    static int OnBusy(void* connection, int tries);

    sqlite3* mDb = nullptr;
    unsigned mBusyTimeoutMs = 0;
    BusyPause mBusyPause = nullptr;
    std::chrono::steady_clock::time_point mBusySince;  // the first try of the lock now waited for
    unsigned mGaveUpAfterMs = 0;                        // see TakeBusyWaitMs
    SAClient_t mClient = SA_Client_NotSpecified;
    SAIsolationLevel_t mIsolation = SA_LevelUnknown;
    SAAutoCommit_t mAutoCommit = SA_AutoCommitUnknown;
    bool mCharacterSetSet = false;
    std::map<std::string, SAString> mOptions;  // keys lower-cased
    std::vector<SACommand*> mCommands;
    plat::StatementCache mStatementCache;
};

// For the statements the calling thread runs while it lives: a database
// found locked by another connection is waited for until `deadline` (a
// deadline already passed: not at all) in place of each connection's busy
// timeout, with the connection's pauses. Scopes nest; the innermost holds.
// Made and ended on one thread, in the order of a stack.
class SABusyDeadline {
public:
    explicit SABusyDeadline(std::chrono::steady_clock::time_point deadline);
    ~SABusyDeadline();
    SABusyDeadline(const SABusyDeadline&) = delete;
    SABusyDeadline& operator=(const SABusyDeadline&) = delete;

    // The calling thread's innermost deadline; false when none.
    static bool Current(std::chrono::steady_clock::time_point& deadline);

private:
    const SABusyDeadline* mOuter;
    std::chrono::steady_clock::time_point mDeadline;
};

class SACommand {
public:
    SACommand();
    explicit SACommand(SAConnection* connection, const SAString& text = SAString());
    virtual ~SACommand();
    SACommand(const SACommand&) = delete;
    SACommand& operator=(const SACommand&) = delete;

    void setConnection(SAConnection* connection);
    SAConnection* Connection() const { return mConnection; }

    void setCommandText(SAString text);
    const SAString& CommandText() const { return mText; }

    void Prepare();
    // Runs every statement of the text once; the first row of a statement
    // that returns rows is kept for FetchNext.
    void Execute();
    bool isResultSet() const { return mResultSet; }
    bool FetchNext();
    void Close();
    // Rows changed by the last statement, or -1 when it returns rows.
    long RowsAffected() const { return mRowsAffected; }

    int FieldCount() const { return static_cast<int>(mFields.size()); }
    SAField& Field(int position);          // 1-based
    SAField& Field(const SAString& name);  // any letter case
    SAField& operator[](int position) { return Field(position); }
    SAField& operator[](const SAString& name) { return Field(name); }

    int ParamCount() const { return static_cast<int>(mParams.size()); }
    SAParam& Param(int index);             // 0-based, in order of appearance
    SAParam& Param(const SAString& name);  // any letter case

    // Positional binding: the n-th value goes to the placeholder ":n" when the
    // text has one, else to the n-th distinct placeholder.
    SACommand& operator<<(const SAString& value);
    SACommand& operator<<(const char* value) { return *this << SAString(value); }
    SACommand& operator<<(uint16_t value);
    SACommand& operator<<(int16_t value);
    SACommand& operator<<(uint32_t value);
    SACommand& operator<<(int32_t value);
    SACommand& operator<<(uint64_t value);
    SACommand& operator<<(int64_t value);
    SACommand& operator<<(double value);
    SACommand& operator<<(const SADateTime& value);

    // Additions of the program.
    void SetReturnToConnectionPoolOnDelete(bool value) { mReturnToPool = value; }
    bool GetReturnToConnectionPoolOnDelete() const { return mReturnToPool; }
    int GetPlaceHolderCount() const { return static_cast<int>(mPlaceHolders.size()); }
    const SAPlaceHolder* GetPlaceHolders() const { return mPlaceHolders.data(); }
    // Kept as a copy and compared by content.
    void SetSelectionString(const char* text)
    {
        mSelection = text ? text : "";
        mHasSelection = text != nullptr;
    }
    const char* GetSelectionString() const { return mHasSelection ? mSelection.c_str() : nullptr; }
    void DestroyParams();
    // Always empty: values are bound, never rendered into the text.
    SAString GetBoundSQLStatement() const { return mBoundStatement; }
    // The text-binding hook; leaves out as it was. Throws "API client not set"
    // without a connection.
    void BindParams(int count, const SAPlaceHolder* placeHolders, SAString& out);

    // Parses ":name" placeholders outside quotes and comments.
    static std::vector<SAPlaceHolder> ParsePlaceHolders(std::string_view text);

private:
    friend class SAConnection;
    struct Statement {
        sqlite3_stmt* stmt = nullptr;
        plat::StatementCache::Entry* kept = nullptr;  // the connection's cache entry, if kept
        bool stepped = false;                         // stepped since its last reset
        std::vector<int> paramIndex;                  // per SQLite parameter: index into mParams
    };

    void ReleaseStatements();  // back to the connection's cache; keeps text and params
    bool PrepareNext();
    bool HasMoreStatements() const;
    void Detach()
    {
        ReleaseStatements();
        mConnection = nullptr;
    }
    void RequireConnection() const;
    void BindStatement(Statement& statement);
    void LoadRow(sqlite3_stmt* stmt);
    void DescribeFields(sqlite3_stmt* stmt);
    SAParam& NextPositional();
    int FindParam(std::string_view name) const;

    SAConnection* mConnection = nullptr;
    SAString mText;
    std::vector<SAPlaceHolder> mPlaceHolders;
    std::vector<std::unique_ptr<SAParam>> mParams;
    std::vector<std::unique_ptr<SAField>> mFields;
    std::vector<Statement> mStatements;
    std::size_t mTailOffset = 0;  // text not yet prepared
    bool mPrepared = false;
    bool mResultSet = false;
    bool mRowPending = false;  // a first row stepped by Execute, not yet fetched
    bool mFinished = true;     // no more rows
    long mRowsAffected = -1;
    int mPositional = 0;  // values bound with <<
    bool mReturnToPool = true;
    std::string mSelection;
    bool mHasSelection = false;
    SAString mBoundStatement;
};
