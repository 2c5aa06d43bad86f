// The fixture of the SQL kit's tests: a fresh SQLite database path in the
// test's temporary folder, and the two calls the tests make on a connection
// to it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sqlkit/sqlkit.h"
#include "support/temp_folder.h"

class SqliteFileTest : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        mDir = root_;
        mPath = P("test.db");
    }

    // Connects to the database file with the busy time-out (milliseconds).
    void Open(SAConnection& con, const char* timeout = "2000")
    {
        con.setOption("BusyTimeout") = timeout;
        con.Connect(mPath.c_str(), "", "", SA_SQLite_Client);
    }

    static void Run(SAConnection& con, const char* sql)
    {
        SACommand cmd(&con, sql);
        cmd.Execute();
    }

    std::string mDir;
    std::string mPath;
};
