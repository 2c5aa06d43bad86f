/*
 * Reads and edits a database file through the plain SQLite C API and holds the expected table
 * layouts and versions as data. The queries all go through Rows(), which turns each column into
 * text, and the other readers reshape its result into maps, sets or lists that tests can compare
 * directly. Layouts() feeds both the checks on a new database and CreateWithout(), which leaves
 * columns out to build an older table. A failed Exec() or an unprepared query leaves its message
 * in Error().
 */
#include "schema_test_util.h"

#include "support/hang_limit.h"

#include <cctype>
#include <stdexcept>

namespace schematest {

// Creates the file when it is missing, which lets a test lay down an old database before the
// program first starts; ":memory:" works too. Failing to open throws, so no test goes on with an
// unusable connection.
RawDb::RawDb(const std::string& path)
{
    if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    // The tests often work on the file while the program has it open. With a timeout SQLite waits
    // for a lock to clear instead of returning SQLITE_BUSY at once.
    sqlite3_busy_timeout(mDb, static_cast<int>(testlimits::kHangLimitMs));
}

// sqlite3_close refuses while statements are unfinalized. Rows() finalizes what it prepares, so
// the connection really closes here, and tests use a scope to end it before the program goes on.
RawDb::~RawDb()
{
    sqlite3_close(mDb);
}

// Statements run in order up to the first that fails. Those before it keep their effect unless the
// text opens a transaction itself.
bool RawDb::Exec(const std::string& sql)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, &message);
    // The message is null on success, so a good call also clears the error of an earlier one.
    // sqlite3_free accepts null.
    mError = message ? message : "";
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

// Compiles the first statement of the text and ignores what follows it, unlike Exec(). A query
// that doesn't prepare gives no rows, which looks like an empty result unless Error() is read.
std::vector<std::vector<std::string>> RawDb::Rows(const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        mError = sqlite3_errmsg(mDb);
        return rows;
    }
    // Any result other than SQLITE_ROW ends the loop, and the rows gathered so far are returned.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The pointer is good only until the next step, so the text is copied at once. It is
            // copied as a C string and ends at the first NUL; tests that look at binary data
            // therefore select hex(data).
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

// No row gives "", while a row holding a null gives "NULL", so the two can be told apart.
std::string RawDb::Value(const std::string& sql)
{
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

std::vector<std::string> RawDb::Tables()
{
    std::vector<std::string> names;
    // Leaves out SQLite's own tables, such as the sqlite_sequence that comes with an AUTOINCREMENT
    // column; the layouts don't list it.
    for (const auto& row : Rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name COLLATE NOCASE"))
        names.push_back(row[0]);
    return names;
}

namespace {

// SQLite's type affinity of a declared column type: what SQLite keeps of a
// type, and so what a migration on SQLite can bring about.
std::string Affinity(std::string type)
{
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char may hold.
    for (char& c : type)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The order of the tests decides. INT is looked for first, so "tinyint(1)" and "bigint
    // unsigned" are INTEGER; "char(99)" is TEXT and "longblob" is BLOB. Types that match nothing,
    // such as "datetime", "boolean" and "binary(16)", end as NUMERIC.
    if (type.find("INT") != std::string::npos) return "INTEGER";
    if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
        type.find("TEXT") != std::string::npos)
        return "TEXT";
    if (type.empty() || type.find("BLOB") != std::string::npos) return "BLOB";
    if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
        type.find("DOUB") != std::string::npos)
        return "REAL";
    return "NUMERIC";
}

}  // namespace

// Comparing affinities lets a migrated column pass when its declared type is spelled differently
// but SQLite treats it the same. The map also drops the column order, which ColumnNames() keeps.
// An unknown table gives an empty map.
std::map<std::string, std::string> RawDb::Columns(const std::string& table)
{
    std::map<std::string, std::string> columns;
    for (const auto& row : Rows("PRAGMA table_info('" + table + "')"))
        columns[row[1]] = Affinity(row[2]) + "|" + row[3] + "|" + row[4];
    return columns;
}

std::vector<std::string> RawDb::ColumnNames(const std::string& table)
{
    std::vector<std::string> names;
    for (const auto& row : Rows("PRAGMA table_info('" + table + "')"))
        names.push_back(row[1]);
    return names;
}

std::set<std::string> RawDb::Indexes(const std::string& table)
{
    std::set<std::string> names;
    // Skips the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE, leaving those created
    // by name. The table name is matched without regard to case, since a database may have it
    // spelled another way.
    for (const auto& row : Rows("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='" + table +
                                "' COLLATE NOCASE AND name NOT LIKE 'sqlite_autoindex%'"))
        names.insert(row[0]);
    return names;
}

std::map<std::string, std::string> RawDb::Versions()
{
    std::map<std::string, std::string> versions;
    // Keys keep the case stored in the table, so comparing with CurrentVersions() also checks that
    // the names are in lower case.
    for (const auto& row : Rows("SELECT table_name, cur_version, min_version FROM table_version"))
        versions[row[0]] = row[1] + "/" + row[2];
    return versions;
}

// The layouts as the schema gives them for SQLite (names as the query loader
// leaves them: lower case).
const std::vector<Layout>& Layouts()
{
    // Built at the first call and kept until the program ends, so references to it stay valid. In
    // each column the text before the first blank is its name; CreateWithout() and the tests cut
    // it there. The column order counts too, as a new database is compared with it. Where the key
    // is part of a column's definition, the key text is empty.
    static const std::vector<Layout> layouts = {
        {"dclient",
         {"id integer unsigned default '0'",
          "time_stamp timestamp default (datetime('now','localtime'))",
          "name char(99)",
          "mailbox_loc char(255)",
          "access_rights char(31) default ''",
          "auth_id integer unsigned default '0'",
          "mailbox_modification datetime default '0000-00-00 00:00:00'",
          "last_mailbox_poll datetime default '0000-00-00 00:00:00'",
          "mailbox_file_count integer unsigned default '0'",
          "new_server_passwd char(48) default ''",
          "last_conn_attempt datetime default '0000-00-00 00:00:00'",
          "last_conn datetime default '0000-00-00 00:00:00'",
          "last_err char(255) default ''",
          "failed_count smallint default '0'",
          "comm_method char(255) default ''",
          "comm_config text",
          "exp_date datetime default '0000-00-00 00:00:00'",
          "simultaneous_connections integer unsigned default '1'",
          "triggers blob",
          "ftp_ok boolean default '0'",
          "login_name char(64) default ''",
          "login_pass blob",
          "login_salt blob",
          "access_flags integer unsigned default '0'",
          "mailbox_access smallint unsigned default '0'",
          "var_id integer unsigned default '0'",
          "first_name char(99) default ''",
          "last_name char(99) default ''",
          "company_name char(99) default ''",
          "phone char(31) default ''",
          "fax char(31) default ''",
          "addr1 char(255) default ''",
          "city char(99) default ''",
          "state char(99) default ''",
          "zip char(99) default ''",
          "email char(255) default ''",
          "cust1 char(127) default ''",
          "cust2 char(127) default ''",
          "throttle_weight smallint unsigned default '0'",
          "contact_flags integer unsigned default '0'",
          "extra_auth bigint unsigned default '0'",
          "cipher integer unsigned default '0'",
          "pw_exp boolean default '0'",
          "last_password_update integer unsigned default '0'",
          "last_login integer unsigned default '0'",
          "bytes_received bigint unsigned default '0'",
          "bytes_sent bigint unsigned default '0'",
          "deleted boolean default '0'",
          "outgoing_calls_disabled tinyint(1) default '0'",
          "mailbox_polling_disabled tinyint(1) default '0'",
          "stream_number integer unsigned default '0'",
          "creation_date datetime",
          "ldap_domain_account_name char(255) default ''",
          "ldap_object_guid char(64) default 0",
          "ldap_contact_info_expire_date datetime default 0",
          "remote_authentication_method integer unsigned default '1'",
          "auto_created boolean default 0",
          "ssh_public_key text"},
         "PRIMARY KEY(id)"},
        {"dfiles",
         {"file_id integer unsigned",
          "file_status smallint",
          "name varchar(255)",
          "path_id integer unsigned",
          "relative_path_id integer unsigned",
          "file_size bigint unsigned",
          "file_creator integer unsigned",
          "file_type integer unsigned",
          "date_created datetime",
          "date_modified datetime",
          "avn binary(10) default 0",
          "client_id integer unsigned",
          "job_id integer unsigned",
          "meta_data_id integer unsigned",
          "jobticket_id integer",
          "date_submitted datetime",
          "date_transmitted datetime",
          "transmit_time integer unsigned",
          "transmit_error integer",
          "group_id integer unsigned",
          "group_file_id integer unsigned",
          "group_count integer unsigned",
          "group_count_sent integer unsigned",
          "forward_to_contact_id integer unsigned",
          "originating_contact char(64)",
          "forwarding_backlink integer unsigned",
          "time_stamp timestamp",
          "output_priority integer unsigned",
          "in_mail_folder smallint",
          "hash integer unsigned",
          "del_after_send smallint",
          "output_config char(127)",
          "remote_output_config char(127)",
          "output_error char(255)",
          "crc integer unsigned",
          "name_path_hash char(96)",
          "transfer_id binary(16) default 0",
          "picked_file blob"},
         "PRIMARY KEY(file_id)"},
        {"dlog",
         {"id integer not null primary key autoincrement", "time_stamp timestamp not null",
          "error_code integer unsigned", "severity integer unsigned not null", "entry_type integer unsigned not null",
          "log_time datetime not null", "client_id integer unsigned not null default 0",
          "meta_data_id integer unsigned not null default 0", "file_id integer unsigned not null default 0"},
         ""},
        {"dlogmsgs", {"id integer unsigned not null", "log_message text not null"}, "PRIMARY KEY(id)"},
        {"dpaths", {"id integer unsigned not null", "path text not null"}, "PRIMARY KEY(id)"},
        {"djob",
         {"id integer unsigned not null", "uuid char(60)",
          "time_stamp timestamp not null default (datetime('now','localtime'))", "ticket_data blob"},
         "PRIMARY KEY(id)"},
        {"dvardata",
         {"id integer unsigned not null", "back_ref integer unsigned not null default 0", "datatype char(4) not null",
          "data blob"},
         "PRIMARY KEY(id,datatype)"},
        {"preferences", {"id char(64) not null", "numeric_data bigint unsigned", "var_data longblob"}, ""},
        {"sequence",
         {"sequence_name char(64) not null", "next_id integer unsigned not null default 0"},
         "PRIMARY KEY(sequence_name)"},
        {"table_version",
         {"table_name char(64) not null", "cur_version char(12) not null", "min_version char(12) not null"},
         "PRIMARY KEY(table_name)"},
        {"administrators",
         {"id integer primary key autoincrement not null", "name char(99) not null",
          "issuperuser boolean not null default '0'"},
         ""},
        {"businessgroups",
         {"id integer primary key autoincrement not null", "code char(99) not null", "description char(255)",
          "cancontaingroups boolean not null default '0'"},
         ""},
        {"dprivileges",
         {"memberid integer unsigned not null", "type char(99) not null", "canviewlog boolean not null default '0'",
          "canadmincontacts boolean not null default '0'", "canadminadmins boolean not null default '0'"},
         ""},
        {"authentication",
         {"userid integer unsigned not null", "type char(99) not null", "username char(99) not null",
          "password char(99)"},
         ""},
        {"groupmembership",
         {"memberid integer unsigned not null", "type char(99) not null", "groupid integer unsigned not null"},
         ""},
        {"transfers",
         {"id binary(16) not null", "fromcontact integer unsigned not null", "tocontact integer unsigned not null",
          "timestamp datetime not null", "subject varchar(255) not null", "message text not null"},
         "PRIMARY KEY(id)"},
        {"sessions", {"sessionid binary(16) not null", "id binary(16) not null"}, "PRIMARY KEY(sessionid,id)"},
        {"cellphone_carriers", {"name char(255)", "sms_email char(255)"}, "PRIMARY KEY(name)"},
        {"lists",
         {"owner integer unsigned not null", "type char(16) not null", "member_id integer unsigned not null"},
         "PRIMARY KEY(owner,type,member_id)"},
        {"statistics",
         {"id integer not null primary key autoincrement", "client_id integer unsigned default 0 not null",
          "time_stamp timestamp not null", "type char(64) not null", "data bigint unsigned not null default 0",
          "data2 bigint unsigned not null default 0", "data3 bigint unsigned not null default 0"},
         ""},
        {"passkeys",
         {"id integer not null primary key autoincrement", "client_id integer unsigned not null",
          "type char(24) not null", "passkey char(99) unique not null", "expiration datetime not null"},
         ""},
    };
    return layouts;
}

const std::map<std::string, std::string>& CurrentVersions()
{
    // Twenty tables have a version here, and "overall" stands for the database as a whole.
    // cellphone_carriers has a layout but no version row. A change to a table's version in the
    // program has to be made here as well.
    static const std::map<std::string, std::string> versions = {
        {"table_version", "6.1.0.1/6.1.0.1"},  {"sequence", "6.2.0.1/6.1.0.1"},
        {"dclient", "7.1.0.1/7.1.0.1"},        {"dfiles", "7.1.0.1/7.1.0.1"},
        {"dlog", "6.1.0.2/6.1.0.2"},           {"dlogmsgs", "6.2.0.1/6.1.0.1"},
        {"dpaths", "6.2.0.1/6.1.0.1"},         {"djob", "6.2.0.1/6.1.0.1"},
        {"dvardata", "6.2.0.1/6.1.0.1"},       {"preferences", "6.2.0.1/6.1.0.1"},
        {"lists", "6.2.0.1/6.1.0.1"},          {"statistics", "6.2.0.1/6.1.0.1"},
        {"passkeys", "6.2.0.2/6.2.0.2"},       {"administrators", "6.2.0.1/6.1.0.1"},
        {"businessgroups", "6.2.0.1/6.1.0.1"}, {"dprivileges", "6.2.0.1/6.1.0.1"},
        {"authentication", "6.2.0.1/6.1.0.1"}, {"groupmembership", "6.2.0.1/6.1.0.1"},
        {"transfers", "7.1.0.1/7.1.0.1"},      {"sessions", "7.2.0.1/7.2.0.1"},
        {"overall", "6.2.0.3/6.2.0.3"},
    };
    return versions;
}

const Layout& LayoutOf(const std::string& table)
{
    // The match is exact, so names are given in lower case. An unknown one throws, which fails the
    // test at the wrong name instead of building a table from nothing.
    for (const Layout& layout : Layouts())
        if (layout.table == table) return layout;
    throw std::runtime_error("no layout " + table);
}

// For dvardata without back_ref this gives "CREATE TABLE dvardata(id integer unsigned not
// null,datatype char(4) not null,data blob,PRIMARY KEY(id,datatype))". A column named in the key
// must stay, or SQLite rejects the statement.
std::string CreateWithout(const Layout& layout, const std::set<std::string>& removed)
{
    std::string sql = "CREATE TABLE " + layout.table + "(";
    bool first = true;
    for (const std::string& column : layout.columns) {
        // Compares the bare column name. A name in removed that the layout doesn't have is passed
        // over without a word, so a misspelling leaves the column in.
        if (removed.count(column.substr(0, column.find(' ')))) continue;
        // A flag and not the loop position decides on the comma, because the first columns may be
        // among those left out.
        if (!first) sql += ",";
        sql += column;
        first = false;
    }
    if (!layout.key.empty()) sql += "," + layout.key;
    return sql + ")";
}

}  // namespace schematest
