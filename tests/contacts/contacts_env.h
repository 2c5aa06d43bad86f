// Shared set-up of the contact-store tests: a private data and configuration
// folder with the project's query files, a started database with the real
// contact store and lists, and a record of the change notifications.
#pragma once

#include "contacts/contact_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace contactstest {

struct Notice {
    uint16_t category;
    uint16_t kind;
    uint32_t id;
    uint64_t hints;
};
// Notifications raised since the fixture started, in order.
std::vector<Notice>& Notices();

// Runs a shell command; its standard output.
std::string RunCommand(const std::string& command);

// A client block as DB_Client_EmptyCPB leaves it.
cpb EmptyBlock();

class ContactsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the database (again); 0 or the start's code.
    static uint32_t StartDatabase();
    static void StopDatabase();
    std::string DatabaseFile() const { return mDir + "/data/Databases/sqlite/VdDatabase"; }
    // Runs SQL through the sqlite3 program on the database file.
    std::string Sqlite(const std::string& sql) const;
    // A new contact of that name with the given rights, added with a new id.
    uint32_t AddContact(const std::string& name, const char* rights = "CFS");

    std::string mDir;
};

}  // namespace contactstest
