// Shared set-up of the connection state machine tests: a private data and
// configuration folder with the project's query files, a started database
// with the real contact store, and small contact helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "contacts/contact_store.h"

namespace csmtest {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new contact (new id) with the rights and authentication id given.
    uint32_t AddContact(const std::string& name, const char* rights, uint32_t authId = 0);
    // The stored record; an empty block (id 0) when it cannot be read.
    cpb Contact(uint32_t id, bool includeDeleted = false);

    std::string mDir;
};

}  // namespace csmtest
