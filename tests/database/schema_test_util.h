// Helpers of the schema tests: plain SQLite access to the database file,
// independent of the program's SQL kit, and the table layouts the schema
// defines, column by column.
#pragma once

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace schematest {

// A database file opened through the SQLite C API.
class RawDb {
public:
    explicit RawDb(const std::string& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs every statement of the text; false (and the message in Error())
    // on failure.
    bool Exec(const std::string& sql);
    // Rows of a query, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    // The first column of the first row, or "" when none.
    std::string Value(const std::string& sql);
    const std::string& Error() const { return mError; }

    std::vector<std::string> Tables();
    // name -> "affinity|notnull|default" of every column.
    std::map<std::string, std::string> Columns(const std::string& table);
    std::vector<std::string> ColumnNames(const std::string& table);
    std::set<std::string> Indexes(const std::string& table);
    // table_name -> "cur/min".
    std::map<std::string, std::string> Versions();

private:
    sqlite3* mDb = nullptr;
    std::string mError;
};

// Column definitions of a table as the schema creates it on SQLite.
struct Layout {
    std::string table;
    std::vector<std::string> columns;  // "name type constraints"
    std::string key;                   // "PRIMARY KEY(...)" or ""
};
const std::vector<Layout>& Layouts();
const Layout& LayoutOf(const std::string& table);
// TABLE_VERSION after any complete start of this program (table -> "cur/min").
const std::map<std::string, std::string>& CurrentVersions();
// CREATE TABLE text of a layout without the named columns (an older layout).
std::string CreateWithout(const Layout& layout, const std::set<std::string>& removed);

}  // namespace schematest
