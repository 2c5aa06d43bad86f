// The preference store over the table PREFERENCES, the carriers reader and
// the legacy preferences file.
#include "database/db_prefs.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_schema_keys.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_volumes.h"
#include "runtime/debug_log.h"
#include "runtime/mem_blocks.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <string>

namespace {

// The header gives the same module number for the 0x3xxxx error codes, so traces and codes of this
// store belong together.
constexpr uint32_t kPrefsTraceModule = 3;

void Trace(uint32_t mode, const char* text)
{
    debugLog(kPrefsTraceModule, mode, text);
}

// Runs one statement on a pooled connection and hands its command to `use`
// after it ran. The connection is taken before the error handling, so the
// pool's 0x10030 is thrown to the caller. The result: 0, a bare code thrown
// inside, the code HandleSaException gives for a kit exception, or 0x30037.
template <typename Prepare, typename Use>
[[nodiscard]] uint32_t RunPrefsStatement(const char* function, Prepare prepare, Use use)
{
    DbManager& manager = DbManager::Instance();
    auto con = manager.GetConnection(function);
    // Declared after the connection and therefore destroyed before it. Both stand outside the try
    // block because HandleSaException still needs them when a kit exception is handled.
    SACommand cmd(con);
    try {
        // The order is fixed: `prepare` sets the text and the parameters, the statement runs, and
        // `use` reads rows while the command still holds them. An exception from any of the three
        // steps ends as a result code below.
        prepare(cmd);
        DB_ExecuteSQLCommand(cmd);
        use(cmd);
        return 0;
    } catch (uint32_t code) {
        return code;
    } catch (const SAException& e) {
        return manager.HandleSaException(function, e, con, &cmd);
    } catch (...) {
        return kPrf_UnhandledException;
    }
}

std::string JoinedText(const char* first, const char* second = nullptr)
{
    // One key gives a complete statement, as for the inserts. FindValue passes a select key plus
    // kDB_WhereIdEqualsKey, so the same select text is narrowed to one id.
    std::ostringstream text;
    gQueries.GetJoined(text, first, second);
    return text.str();
}

// Saves ":theData" under ":id" with the insert key; returns the result code.
template <typename Bind>
[[nodiscard]] uint32_t SaveValue(const char* function, const char* insertKey, const char* id, Bind bind)
{
    // Tested before a connection is taken, so a closed database gives 0 and cannot raise the
    // pool's 0x10030. The load path has no such test and goes to the pool directly.
    if (gDBIsOpen == 0) return 0;
    return RunPrefsStatement(
        function,
        [&](SACommand& cmd) {
            cmd.setCommandText(JoinedText(insertKey).c_str());
            // The id is bound as a parameter and not pasted into the SQL text. FindValue applies
            // the same conversion, and it must stay the same there, or saved ids with non-ASCII
            // characters would no longer be found. A null id is stored as the empty text.
            cmd.Param("id").setAsString() = UTF8FromAnsi(id ? id : "");
            bind(cmd.Param("theData"));
        },
        [](SACommand&) {});
}

// Reads the first column of the id's row with `read`: 0 with `found` false
// when there is no row, else the code of the failed read.
template <typename Read>
[[nodiscard]] uint32_t FindValue(const char* function, const char* selectKey, const char* id, Read read, bool& found)
{
    // Cleared before the connection is taken, so a thrown pool code or a failed statement cannot
    // leave an old true behind.
    found = false;
    return RunPrefsStatement(
        function,
        [&](SACommand& cmd) {
            cmd.setCommandText(JoinedText(selectKey, kDB_WhereIdEqualsKey).c_str());
            cmd.Param("id").setAsString() = UTF8FromAnsi(id ? id : "");
        },
        [&](SACommand& cmd) {
            // A row whose column is NULL counts as not found. This matters because one id has a
            // number column and a bytes column: an id saved with a number alone must not load as
            // bytes. Rows after the first are not looked at.
            if (cmd.isResultSet() && cmd.FetchNext() && !cmd.Field(1).isNull()) {
                read(cmd.Field(1));
                // Set after `read` returns, so a conversion that throws leaves `found` false.
                found = true;
            }
        });
}

// The same, false when there is no row or on any error.
template <typename Read>
bool LoadValue(const char* function, const char* selectKey, const char* id, Read read)
{
    bool found = false;
    // A missing row and a failed statement both become false here. The pool's exception is not
    // caught and still reaches the caller.
    return FindValue(function, selectKey, id, read, found) == 0 && found;
}

template <typename T, typename Read>
bool LoadNumber(const char* function, const char* id, T& value, Read read)
{
    // The value is read into a local first and copied on success, which keeps the promise that the
    // caller's variable stays as it was when the load fails. Callers can therefore preset a
    // default and ignore the result.
    T loaded{};
    if (!LoadValue(function, kDB_PrefsSelectNumKey, id, [&](SAField& field) { loaded = read(field); })) return false;
    value = loaded;
    return true;
}

// The bytes of the id's variable-length value; false when there is no row.
bool LoadVarBytes(const char* id, std::string& data)
{
    return LoadValue("prf_load_var_value", kDB_PrefsSelectVarKey, id,
                     [&](SAField& field) { data = field.asBytes().str(); });
}

[[nodiscard]] uint32_t SaveVar(const char* function, const char* id, const void* bytes, uint32_t count)
{
    return SaveValue(function, kDB_PrefsInsertVarKey, id, [&](SAParam& data) {
        // The length is passed explicitly, so zero bytes inside the data are kept. With null
        // `bytes` the count is ignored and an empty value is saved, which prf_load_var_value later
        // reports as 0 bytes.
        data.setAsBytes() = SAString(bytes ? static_cast<const char*>(bytes) : "", bytes ? count : 0);
    });
}

[[nodiscard]] uint32_t SetFlag(const char* function, const char* updateKey)
{
    if (gDBIsOpen == 0) return 0;
    DbManager& manager = DbManager::Instance();
    // Taken outside the try block, so a failure to get a connection is thrown to the caller and
    // not turned into a return value.
    auto con = manager.GetConnection(function);
    SACommand cmd(con);
    try {
        // No id is bound here: the query text itself has to name the flag's row, one update key
        // for each flag.
        cmd.setCommandText(gQueries.Get(updateKey).c_str());
        DB_ExecuteSQLCommand(cmd);
        return 0;
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return 0;
    }
}

uint32_t GetFlag(const char* function, const char* selectKey)
{
    // RunPrefsStatement takes its connection before its own error handling, so this outer try is
    // what turns a thrown pool code into 0. A caller cannot tell a flag of 0 from a missing row or
    // a failed read.
    try {
        uint32_t value = 0;
        // A failed read answers 0, as a flag that was never set.
        (void)RunPrefsStatement(
            function, [&](SACommand& cmd) { cmd.setCommandText(gQueries.Get(selectKey).c_str()); },
            [&](SACommand& cmd) {
                if (cmd.isResultSet() && cmd.FetchNext()) value = cmd.Field(1).asUInt32();
            });
        return value;
    } catch (...) {
        return 0;
    }
}

std::string TrimTrailingBlanks(std::string text)
{
    // Strips spaces and no other white space: "abc  " becomes "abc", and a text of spaces alone
    // becomes empty.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// ---- Legacy file state ---------------------------------------------------------------

std::u16string& LegacyPath()
{
    // One string for the whole process, created at first use. prf_set_filename rewrites it, and
    // prf_open calls that each time, so a reference obtained from prf_filename shows the new path
    // afterwards.
    static std::u16string path;
    return path;
}

std::u16string& LegacyFolderOverride()
{
    static std::u16string folder;
    return folder;
}

}  // namespace

int32_t prf_init()
{
    Trace(1, "prf_init\n");
    return 0;
}

// ---- Typed values ------------------------------------------------------------------------
// Saves report nothing (see the header): a failure is logged where it happens.

void prf_save_long_value(const char* id, int32_t value)
{
    (void)SaveValue("prf_save_long_value", kDB_PrefsInsertNumKey, id,
              [&](SAParam& data) { data.setAsUInt32(static_cast<uint32_t>(value)); });
}

void prf_save_double_value(const char* id, double value)
{
    (void)SaveValue("prf_save_double_value", kDB_PrefsInsertNumKey, id, [&](SAParam& data) { data.setAsDouble() = value; });
}

void prf_save_UInt64_value(const char* id, uint64_t value)
{
    (void)SaveValue("prf_save_UInt64_value", kDB_PrefsInsertNumKey, id, [&](SAParam& data) { data.setAsUInt64() = value; });
}

void prf_save_UInt32_value(const char* id, uint32_t value)
{
    (void)SaveValue("prf_save_UInt32_value", kDB_PrefsInsertNumKey, id, [&](SAParam& data) { data.setAsUInt32(value); });
}

// Goes through the signed 64-bit setter, so a negative number is stored as negative, unlike
// prf_save_long_value, which stores the unsigned form. Load it back with prf_load_SInt64_value.
void prf_save_SInt64_value(const char* id, int64_t value)
{
    (void)SaveValue("prf_save_SInt64_value", kDB_PrefsInsertNumKey, id, [&](SAParam& data) { data.setAsInt64() = value; });
}

void prf_save_var_value(const char* id, const void* bytes, uint32_t count)
{
    (void)SaveVar("prf_save_var_value", id, bytes, count);
}

bool prf_load_short_value(const char* id, int16_t& value)
{
    // The field is read as unsigned 16-bit and then reinterpreted: 32767 stays 32767, while 65535
    // becomes -1.
    return LoadNumber("prf_load_short_value", id, value,
                      [](SAField& field) { return static_cast<int16_t>(field.asUShort()); });
}

bool prf_load_long_value(const char* id, int32_t& value)
{
    // Undoes the cast in prf_save_long_value: -1 is stored as 4294967295 and comes back here as
    // -1. Changing one side alone would break negative values.
    return LoadNumber("prf_load_long_value", id, value,
                      [](SAField& field) { return static_cast<int32_t>(field.asUInt32()); });
}

bool prf_load_double_value(const char* id, double& value)
{
    return LoadNumber("prf_load_double_value", id, value, [](SAField& field) { return field.asDouble(); });
}

bool prf_load_UInt32_value(const char* id, uint32_t& value)
{
    return LoadNumber("prf_load_UInt32_value", id, value, [](SAField& field) { return field.asUInt32(); });
}

uint32_t prf_find_UInt32_value(const char* id, uint32_t& value, bool& found)
{
    // Returns the code that LoadValue folds into false. Check the result first and `found` second:
    // 0 with `found` false means that the id has no value, and `value` is then untouched.
    return FindValue(
        "prf_find_UInt32_value", kDB_PrefsSelectNumKey, id, [&](SAField& field) { value = field.asUInt32(); }, found);
}

uint32_t prf_store_UInt32_value(const char* id, uint32_t value)
{
    // The same statement as prf_save_UInt32_value, but the result code is handed on.
    return SaveValue("prf_store_UInt32_value", kDB_PrefsInsertNumKey, id,
                     [&](SAParam& data) { data.setAsUInt32(value); });
}

bool prf_load_UInt64_value(const char* id, uint64_t& value)
{
    return LoadNumber("prf_load_UInt64_value", id, value, [](SAField& field) { return field.asUInt64(); });
}

bool prf_load_SInt64_value(const char* id, int64_t& value)
{
    return LoadNumber("prf_load_SInt64_value", id, value, [](SAField& field) { return field.asInt64(); });
}

// ---- Variable-length values --------------------------------------------------------------

uint32_t prf_load_var_value(const char* id, void*& bytes)
{
    std::string data;
    if (!LoadVarBytes(id, data)) return 0;
    // NewMemPtr takes a signed 32-bit size, so anything larger is refused before the cast could
    // wrap. Every return of 0 leaves `bytes` unassigned, so the caller should set it to null
    // beforehand, as prf_read_var_len_pref does.
    if (data.empty() || data.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return 0;
    void* block = NewMemPtr(static_cast<int32_t>(data.size()));
    if (!block) return 0;
    std::memcpy(block, data.data(), data.size());
    bytes = block;
    return static_cast<uint32_t>(data.size());
}

uint32_t prf_load_var_value(const char* id, void* buffer, uint32_t capacity)
{
    std::string data;
    // A null buffer is refused before the database is asked.
    if (!buffer || !LoadVarBytes(id, data)) return 0;
    // A longer value is cut without notice: 10 stored bytes and a capacity of 4 copy 4 and return
    // 4. No terminator is added, so text callers must add their own.
    const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(capacity, data.size()));
    std::memcpy(buffer, data.data(), count);
    return count;
}

int32_t prf_read_var_len_pref(const char* id, void*& bytes, uint32_t& count)
{
    Trace(1, "prf_read_var_len_pref: ");
    // Both outputs are cleared first because the result is 0 even after an exception; null and 0
    // are the caller's sign that nothing was loaded.
    bytes = nullptr;
    count = 0;
    try {
        count = prf_load_var_value(id, bytes);
    } catch (const std::exception& e) {
        Trace(1, e.what());
    } catch (const char* text) {
        Trace(1, text ? text : "");
    } catch (...) {
        Trace(1, "Unhandled exception in prf_read_var_len_pref");
    }
    return 0;
}

int32_t prf_write_var_len_pref(const char* id, const void* bytes, uint32_t count)
{
    Trace(1, "prf_write_var_len_pref: ");
    try {
        return static_cast<int32_t>(SaveVar("prf_write_var_len_pref", id, bytes, count));
    } catch (uint32_t code) {
        // Reached by the pool's code, which GetConnection throws outside the handling in
        // RunPrefsStatement. Unlike the plain saves, this function turns it into a return value.
        return static_cast<int32_t>(code);
    } catch (...) {
        return static_cast<int32_t>(kPrf_UnhandledException);
    }
}

// ---- Carriers and flags ------------------------------------------------------------------

void prf_read_cellphone_carriers(std::map<std::string, std::string>& carriers)
{
    // A failed read (logged by the statement's handler) leaves the map as it is.
    (void)RunPrefsStatement(
        "prf_read_cellphone_carriers",
        [](SACommand& cmd) { cmd.setCommandText((gQueries.Get(kDB_PrefsSelectAllCarriersKey) + " 15").c_str()); },
        [&](SACommand& cmd) {
            while (cmd.isResultSet() && cmd.FetchNext()) {
                const Latin1FromUTF8 name(TrimTrailingBlanks(cmd.Field("name").asString().str()));
                const Latin1FromUTF8 mail(TrimTrailingBlanks(cmd.Field("sms_email").asString().str()));
                // emplace does not replace an existing entry. Since names are trimmed first, rows
                // "abc" and "abc " share one key, and the row fetched first wins.
                carriers.emplace(name, mail);
            }
            // Ends the result set before the command and its connection go out of scope.
            cmd.Close();
        });
}

uint32_t prf_SetFlagInPreferencesListen()
{
    return SetFlag("prf_SetFlagInPreferencesListen", kDB_PrefsUpdateNumKeyListens);
}

uint32_t prf_SetFlagInPreferencesSSLConfig()
{
    return SetFlag("prf_SetFlagInPreferencesSSLConfig", kDB_PrefsUpdateNumKeySSLConfig);
}

uint32_t prf_GetFlagInPreferencesListen()
{
    return GetFlag("prf_GetFlagInPreferencesListen", kDB_PrefsSelectNumKeyListens);
}

uint32_t prf_GetFlagInPreferencesSSLConfig()
{
    return GetFlag("prf_GetFlagInPreferencesSSLConfig", kDB_PrefsSelectNumKeySSLConfig);
}

// ---- The legacy preferences file -----------------------------------------------------------

void prf_set_defaults(void*& block)
{
    Trace(1, "prf_set_defaults\n");
    block = NewMemPtr(16);
    if (!block) return;
    // Bytes 2 to 3 and 8 to 15 get no other value, so they stay zero. The two numbers are copied
    // with memcpy in the machine's byte order.
    std::memset(block, 0, 16);
    const uint16_t headerSize = 8;
    const uint32_t blockSize = 16;
    std::memcpy(static_cast<char*>(block), &headerSize, sizeof headerSize);
    std::memcpy(static_cast<char*>(block) + 4, &blockSize, sizeof blockSize);
}

void prf_SetLegacyFolderForTesting(const std::u16string& folder)
{
    LegacyFolderOverride() = folder;
}

void prf_set_filename()
{
    Trace(1, "prf_set_filename: ");
    std::u16string folder = LegacyFolderOverride();
    // Fails only when /proc/self/exe cannot be read.
    if (folder.empty()) (void)fs_ReturnAppPathname(folder);
    // An empty folder gets no slash, since "/" plus the name would point to the root directory.
    // The path is then the bare file name.
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    std::string name;
    GetModuleStdString(0, 406, name);
    LegacyPath() = folder + UTF16FromAnsi(name);
    Trace(1, (Latin1FromUTF16(LegacyPath()) + "\n").c_str());
}

const std::u16string& prf_filename()
{
    return LegacyPath();
}

uint32_t prf_test_pref_existence(const char16_t* path)
{
    if (!path) return kPrf_NullPath;
    bool exists = false;
    const uint32_t rc = fs_FileExists(path, exists);
    if (rc == 0 && exists) return 0;
    Trace(0, "prf_test_pref_existence: file doesn't exist\n");
    // The file layer's code keeps its low 16 bits and loses its own module part: 0x20005 becomes
    // 0x30005. An rc of 0 with no file gives plain 0x30000.
    return kPrf_FileNotFound + (rc & 0xFFFF);
}

uint32_t prf_open(FILE*& file, int16_t forWriting)
{
    Trace(1, "prf_open\n");
    file = nullptr;
    // The path is built anew at each open, so a folder set by prf_SetLegacyFolderForTesting takes
    // effect without a separate call.
    prf_set_filename();
    const std::u16string& path = LegacyPath();
    if (prf_test_pref_existence(path.c_str()) == 0) {
        Trace(0, "prf_open: Found in preferences folder\n");
        // Reading needs no write access: the program's folder is read-only
        // for most users.
        file = fs_fopen(path, forWriting ? u"rb+" : u"rb");
    } else if (forWriting) {
        // "wb+" creates the file and would empty an existing one, which is why a file that was
        // found is opened with "rb+" above.
        file = fs_fopen(path, u"wb+");
    } else {
        return kPrf_OpenFailed;
    }
    if (!file) {
        Trace(0, "prf_open: Failure to open preferences file\n");
        return kPrf_OpenFailed;
    }
    return 0;
}

uint32_t prf_read(void* header, FILE* file)
{
    Trace(1, "prf_read\n");
    try {
        if (!header || !file) return kPrf_ReadException;
        // Reads from the current position, so call it right after prf_open, with room for 8 bytes.
        // A null argument gives 0x3FFCE, a short read 0x3FFED.
        if (std::fread(header, 1, kPrf_LegacyHeaderSize, file) != kPrf_LegacyHeaderSize) return kPrf_ShortHeader;
        return 0;
    } catch (...) {
        return kPrf_ReadException;
    }
}

uint32_t prf_close(FILE* file)
{
    Trace(1, "prf_close\n");
    const int result = file ? std::fclose(file) : EOF;
    if (result == 0) return 0;
    Trace(0, "prf_close: error on FSClose\n");
    // A null file counts as EOF, which is -1 on the usual platforms, so the result is 0x30000 +
    // 0xFFFF = 0x3FFFF. After fclose the pointer must not be used again, even when closing failed.
    return kPrf_FileNotFound + (static_cast<uint32_t>(result) & 0xFFFF);
}

namespace {

// Bytes from the current position to the end of the file.
bool BytesLeft(FILE* file, uint64_t& left)
{
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(file);
    // Puts the position back where it was, because FindLegacyRecord goes on to read or skip the
    // record's data from there.
    if (end < here || std::fseek(file, here, SEEK_SET) != 0) return false;
    left = static_cast<uint64_t>(end - here);
    return true;
}

// Walks the records after the header. Every length is checked against the
// bytes that are really left, so a truncated or lying record neither sizes
// an allocation nor hands out bytes the file does not hold.
int16_t FindLegacyRecord(FILE* file, uint32_t id, void*& bytes, uint32_t& count)
{
    // Skips the header without checking its content. In a file shorter than 8 bytes the seek can
    // still succeed, and the short read below then ends the search.
    if (std::fseek(file, kPrf_LegacyHeaderSize, SEEK_SET) != 0) return 0;
    for (;;) {
        uint32_t head[2];
        // Each record is a 32-bit id, a 32-bit length and the data, in the machine's byte order. A
        // record at offset 8 with length 3 has its data at 16 to 18, and the next one starts at
        // 19. Fewer than 8 bytes left means the end: not found.
        if (std::fread(head, 1, sizeof head, file) != sizeof head) return 0;
        const uint32_t recordId = head[0];
        const uint32_t length = head[1];
        uint64_t left = 0;
        if (!BytesLeft(file, left) || length > left) return 0;
        if (recordId != id) {
            if (std::fseek(file, static_cast<long>(length), SEEK_CUR) != 0) return 0;
            continue;
        }
        // The first record with the id decides. An empty one ends the search with no value, even
        // if a later record has the same id.
        if (length == 0) return 0;
        if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return -1;
        void* block = NewMemPtr(static_cast<int32_t>(length));
        if (!block) return -1;
        if (std::fread(block, 1, length, file) != length) {
            // The caller has not received the block yet, so it must be freed here. The outputs are
            // assigned after a complete read, and from then on the caller owns the block.
            DisposeMemPtr(block);
            return 0;
        }
        bytes = block;
        count = length;
        return 0;
    }
}

}  // namespace

int16_t prf_read_var_len_pref(uint32_t id, void*& bytes, uint32_t& count)
{
    Trace(1, "prf_read_var_len_pref: ");
    bytes = nullptr;
    count = 0;
    FILE* file = nullptr;
    if (prf_open(file, 0) != 0) return 0;
    // The result is held until the file is closed, so the file is released whether the record was
    // found, missing or too large.
    const int16_t result = FindLegacyRecord(file, id, bytes, count);
    (void)prf_close(file);  // read only: a failed close loses nothing
    return result;
}
