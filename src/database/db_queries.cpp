// Loader of the query files.
#include "database/db_queries.h"

#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "runtime/debug_log.h"
#include "runtime/dotted_version.h"
#include "runtime/module_errors.h"
#include "runtime/sys_logger.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/utf.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal takes no end for the second
    // range and would read past a shorter `b`. The casts are needed because tolower is undefined
    // for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void Trace(const char* tag, const std::string& text)
{
    // Callers build the text before this test, so the cost of joining strings is paid even while
    // tracing is off.
    if (!debugLog_IsEnabled(kMODULE_DB, 29)) return;
    CVDSysLogger::Write(7, tag, ("[DB]  " + text).c_str(), 0);
}

}  // namespace

DbQueries& gQueriesInstance()
{
    static DbQueries instance;
    return instance;
}

DbQueries::DbQueries() = default;
DbQueries::~DbQueries() = default;

bool DbQueries::Has(const char* key) const
{
    if (!mStore || !key) return false;
    const auto found = mStore->find(std::string_view(key));
    // An entry with an empty text counts as missing, by the same rule as in Get. When this returns
    // true, Get finds the key without throwing as long as the store is not changed in between.
    return found != mStore->end() && !found->second.empty();
}

const std::string& DbQueries::Get(const char* key) const
{
    if (mStore && key) {
        // A look-up never inserts: other threads read the store meanwhile.
        const auto found = mStore->find(std::string_view(key));
        // Returns a reference into the store, not a copy. Copy the text if it must outlast a later
        // change to that entry.
        if (found != mStore->end() && !found->second.empty()) return found->second;
    }
    DB_LogErrorLine((std::string("Internal database error.: No query for key=") + (key ? key : "") + "\n").c_str());
    ThrowIfError(kDB_NoQueryForKey);
    throw kDB_NoQueryForKey;  // not reached
}

void DbQueries::InitVersionKeys()
{
    // The version-key table is fixed (VersionKeyOfEngine): nothing to build.
}

const char* DbQueries::VersionKeyOfEngine(int engine)
{
    // The numbers must match those LoadConfigFiles derives from file names: 9 for MySQL and 11 for
    // SQLite. Any other number, such as its 0, uses the general version key.
    switch (engine) {
        case 9:
            return kDB_MySQLQueriesCfgFileVersionKey;
        case 11:
            return kDB_SQLiteQueriesCfgFileVersionKey;
        default:
            return kDB_QueriesCfgFileVersionKey;
    }
}

bool QueriesConfigFile::Split(std::string_view line, std::string& key, std::string& value)
{
    const std::size_t comment = line.find("%%");
    // The comment mark is looked for before quotes are considered, so "%%" ends the line even
    // inside a quoted text.
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    std::string cleaned;
    cleaned.reserve(line.size());
    for (char c : line)
        if (c != '\n' && c != '\t' && c != '\r') cleaned += c;
    const std::size_t equals = cleaned.find('=');
    // Splits at the first '=', so later ones, as in "where id=:id", stay in the value. The key
    // keeps its case and its spaces, and look-ups must use it exactly so.
    if (equals == std::string::npos || equals == 0) return false;  // no key: not a query line
    key = cleaned.substr(0, equals);
    value.clear();
    // A value never spans lines, so the quote state starts off at each line:
    // one stray quote cannot change the case of later texts.
    bool quoted = false;
    for (std::size_t i = equals + 1; i < cleaned.size(); ++i) {
        const char c = cleaned[i];
        // Text outside quotes is lowered and quoted text is kept: SELECT 'Ab' FROM T becomes
        // select 'Ab' from t. A doubled quote inside a literal switches the state twice, so the
        // rest of the literal keeps its case.
        if (c == '\'') quoted = !quoted;
        value += quoted || c == '\'' ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return true;
}

bool DbQueryFileMatches(std::string_view baseFileName, std::string_view candidate)
{
    const std::size_t baseCfg = baseFileName.rfind(".cfg");
    const std::string_view prefix = baseCfg == std::string_view::npos ? baseFileName : baseFileName.substr(0, baseCfg);
    // The size test must come first, since size() - 4 would wrap around for a shorter name.
    if (candidate.size() < 4 || !EqualNoCase(candidate.substr(candidate.size() - 4), ".cfg")) return false;
    const std::size_t cfg = candidate.rfind(".cfg");
    const std::string_view base = cfg == std::string_view::npos ? std::string_view() : candidate.substr(0, cfg);
    if (EqualNoCase(base, prefix)) return true;
    const std::size_t dash = base.rfind('-');
    // The last dash must stand right after the prefix. For "queries_sqlite.cfg" the prefix has 14
    // characters, so "queries_sqlite-extra.cfg" matches with its dash at 14, while
    // "queries_sqlite-a-b.cfg" has its last dash at 16 and is refused.
    return dash != std::string_view::npos && dash == prefix.size() && EqualNoCase(base.substr(0, dash), prefix);
}

std::vector<std::string> DbFindQueryFiles(const std::string& folder, const std::string& baseFileName)
{
    std::vector<std::string> base, companions;
    DIR* dir = plat::OpenDirectory(folder.c_str());
    // A folder that cannot be opened gives an empty list, so LoadConfigFiles has nothing to load
    // and returns 0.
    if (!dir) return {};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;  // hidden
        Trace("CFindDBConfigFiles::visitFile", "DB CONFIG: examining file " + folder + "/" + name);
        if (!DbQueryFileMatches(baseFileName, name)) continue;
        // Only regular files of our own user are read: the texts become SQL.
        struct stat st {};
        // The entry is checked relative to the open directory. AT_SYMLINK_NOFOLLOW makes a
        // symbolic link report itself, so it fails the regular-file test even when its target is a
        // regular file. A file owned by another user, root included, is skipped unless the process
        // runs as that user.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        Trace("CFindDBConfigFiles::visitFile",
              "DB CONFIG: found valid file, adding file to list, path=" + folder + "/" + name);
        (name.find('-') == std::string::npos ? base : companions).push_back(name);
    }
    ::closedir(dir);
    // A listing's order is arbitrary on Linux: the base file loads first and
    // its companions after it, by name, so that a companion overrides.
    std::sort(base.begin(), base.end());
    std::sort(companions.begin(), companions.end());
    base.insert(base.end(), companions.begin(), companions.end());
    return base;
}

uint32_t DbQueries::LoadConfigFiles(const std::u16string& folder, const std::u16string& fileName)
{
    return LoadConfigFiles(plat::Utf16ToUtf8Lenient(folder), plat::Utf16ToUtf8Lenient(fileName));
}

uint32_t DbQueries::LoadConfigFiles(const std::string& folder, const std::string& fileName)
{
    try {
        Trace("DbQueries::LoadConfigFiles", "DB CONFIG: loading files from " + folder);
        for (const std::string& name : DbFindQueryFiles(folder, fileName)) {
            // The number selects the version key that LoadConfig checks and nothing else.
            // "queries_sqlite-extra.cfg" fails the two full-name tests and gets 11 from the
            // shorter one.
            const int engine = name.find("queries_mysql.cfg") != std::string::npos    ? 9
                               : name.find("queries_sqlite.cfg") != std::string::npos ? 11
                               : name.find("queries_sqlite") != std::string::npos     ? 11
                               : name.find("queries_mysql") != std::string::npos      ? 9
                                                                                      : 0;
            // A file that fails is traced by LoadConfig; the folder goes on
            // with the next one.
            (void)LoadConfig(folder, name, engine);
        }
        return 0;
    } catch (const CVDException& e) {
        Trace("DbQueries::LoadConfigFiles", std::string("DB CONFIG: error loading config files") + e.GetMessage());
        return e.GetCode();
    } catch (uint32_t code) {
        Trace("DbQueries::LoadConfigFiles", "DB CONFIG: error loading config files, rc=" + std::to_string(code));
        return code;
    } catch (...) {
        return SET_MODULE_ERROR(kMODULE_FILESYS, 0x37);
    }
}

uint32_t DbQueries::LoadConfig(const std::string& folder, const std::string& name, int engine)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    try {
        Trace("DbQueries::LoadConfig", "DB CONFIG: loading " + path);
        // Created at the first load and then shared, so the texts of the base file and its
        // companions collect in one store.
        if (!mStore) mStore = std::make_unique<DbQueryMap>();
        QueriesConfigFile(path, *mStore).Load();
        // The look-up goes to the shared store, so a companion without a version line is judged by
        // the version loaded before it. If no loaded file has the key, Get throws and a handler
        // below turns that into the return code.
        const std::string version = Get(VersionKeyOfEngine(engine));
        Trace("DbQueries::LoadConfig",
              "DB CONFIG: name = " + name + ", version in file=" + version + ", expected version=" + kExpectedVersion);
        if (DottedVersion(version) != DottedVersion(kExpectedVersion)) return kDB_WrongQueryFileVersion;
        Trace("DbQueries::LoadConfig", "DB CONFIG: found " + std::to_string(mStore->size()) + " queries.");
        if (debugLog_IsEnabled(kMODULE_DB, 30)) {
            const std::string rule(100, '-');
            CVDSysLogger::Write(7, "DbQueries::LoadConfig", rule.c_str(), 0);
            CVDSysLogger::Write(7, "DbQueries::LoadConfig", "DUMPING QUERY MAP: ", 0);
            // Writes the whole store, including texts from files loaded earlier. The dump has its
            // own debug mode, 30, apart from the 29 that Trace tests.
            for (const auto& [key, text] : *mStore)
                CVDSysLogger::Write(7, "", (key + " = " + text + " ").c_str(), 0);
            CVDSysLogger::Write(7, "", rule.c_str(), 0);
            CVDSysLogger::Write(7, "", "", 0);
        }
        return 0;
    } catch (const CVDException& e) {
        Trace("DbQueries::LoadConfig", std::string("DB CONFIG: error loading file") + e.GetMessage());
        return e.GetCode();
    } catch (uint32_t code) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", code);
        Trace("DbQueries::LoadConfig", std::string("DB CONFIG: error loading file, rc = ") + hex);
        return code;
    } catch (...) {
        Trace("DbQueries::LoadConfig", "DB CONFIG: unhandled exception");
        return kDB_UnhandledException;
    }
}
