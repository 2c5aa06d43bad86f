// The query store: every SQL text of the program, by key, loaded from the
// query files of the "Databases" folder.
#pragma once

#include "runtime/config_file.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Texts by key; the transparent order finds a key given as a C string
// without making a std::string of it.
using DbQueryMap = std::map<std::string, std::string, std::less<>>;

class DbQueries {
public:
    DbQueries();
    virtual ~DbQueries();

    // The stored text; a missing or empty key logs "No query for key" and
    // throws the bare code 0x10032.
    const std::string& Get(const char* key) const;
    // Clears the stream and writes the texts of the keys (up to the first
    // null) separated by one blank.
    template <typename... Keys>
    std::ostringstream& GetJoined(std::ostringstream& out, const char* key, Keys... more) const
    {
        out.str(std::string());
        out.clear();
        AppendJoined(out, true, key, more...);
        return out;
    }
    // The texts of the keys (up to the first null) separated by one blank.
    template <typename... Keys>
    std::string Joined(const char* key, Keys... more) const
    {
        std::ostringstream out;
        AppendJoined(out, true, key, more...);
        return out.str();
    }
    bool Has(const char* key) const;

    void InitVersionKeys();
    // Loads every file of the folder that matches the file name ("queries.cfg"
    // also takes "queries-<x>.cfg"); returns 0 or an error code.
    [[nodiscard]] uint32_t LoadConfigFiles(const std::u16string& folder, const std::u16string& fileName);
    [[nodiscard]] uint32_t LoadConfigFiles(const std::string& folder, const std::string& fileName);
    // Loads one file and checks its version key against "6.2.0.3".
    [[nodiscard]] uint32_t LoadConfig(const std::string& folder, const std::string& name, int engine);

    std::size_t Count() const { return mStore ? mStore->size() : 0; }
    const DbQueryMap* Store() const { return mStore.get(); }
    void Clear() { mStore.reset(); }

    static const char* VersionKeyOfEngine(int engine);
    static constexpr const char* kExpectedVersion = "6.2.0.3";

private:
    void AppendJoined(std::ostringstream&, bool) const {}
    template <typename... Keys>
    void AppendJoined(std::ostringstream& out, bool first, const char* key, Keys... more) const
    {
        if (!key) return;
        if (!first) out << ' ';
        out << Get(key);
        AppendJoined(out, false, more...);
    }

    std::unique_ptr<DbQueryMap> mStore;
};

DbQueries& gQueriesInstance();
#define gQueries (gQueriesInstance())

// One query file: each line is cut at "%%", stripped of LF, TAB and CR, split
// at the first '=' (nothing trimmed) and lower-cased outside single quotes.
// The quote state starts afresh with every line.
class QueriesConfigFile : public ConfigFile {
public:
    QueriesConfigFile(std::string path, DbQueryMap& store) : ConfigFile(std::move(path)), mStore(store) {}
    // Load() is the base's: it throws CVDException when the file cannot be read.
    bool SplitLine(const std::string& line, std::string& key, std::string& value) override
    {
        return Split(line, key, value);
    }
    // Stores the text (a later line or file replaces an earlier one) and
    // reads on to the end of the file.
    bool HandleKeyValue(const std::string& key, const std::string& value) override
    {
        mStore[key] = value;
        return false;
    }
    // Splits one line; false when the line holds no key.
    static bool Split(std::string_view line, std::string& key, std::string& value);

private:
    DbQueryMap& mStore;
};

// Whether a file name belongs to the files of a base name: for "queries.cfg"
// the names queries.cfg, Queries.cfg and queries-local.cfg match,
// queries_sqlite.cfg, queries-a-b.cfg and QUERIES.CFG do not.
bool DbQueryFileMatches(std::string_view baseFileName, std::string_view candidate);
// The matching files of a folder, in the order they load: the base file
// first, then its companions by name (a companion's texts win).
std::vector<std::string> DbFindQueryFiles(const std::string& folder, const std::string& baseFileName);
