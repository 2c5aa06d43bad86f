// The fixture of the SQL kit's tests: a fresh SQLite database path in a
// temporary folder of its own (removed after the test), and the two calls the
// tests make on a connection to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sqlkit/sqlkit.h"

class SqliteFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vd-sqlkit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        mPath = mDir + "/test.db";
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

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
