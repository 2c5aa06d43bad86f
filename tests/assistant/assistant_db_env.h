// The assistant's tests against a real database in a temporary program
// folder, and an application object that records what its pages hear.
#pragma once

#include "assistant/assistant_app_common.h"

#include "contacts/contact_store.h"
#include "records/file_records.h"
#include "support/engine_database.h"

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace assistanttest {

// One notification as a page heard it.
struct PageEvent {
    int32_t cookie;
    std::string code;
    std::string text;  // "text", when the notification has one
};

// What the pages heard, in order.
struct PageLog {
    void SendToBrowser(const BrowserClient& client, const std::string& text)
    {
        json_object* message = json_tokener_parse(text.c_str());
        json_object* words = json_object_object_get(message, "text");
        heard.push_back({client.Cookie(), json_object_get_string(json_object_object_get(message, "code")),
                         words ? json_object_get_string(words) : ""});
        json_object_put(message);
    }
    std::vector<PageEvent> heard;
};

class RecordingApp : public CAssistantAppCommon {
public:
    void SendToBrowser(const BrowserClient& client, const std::string& text) override
    {
        pages.SendToBrowser(client, text);
    }
    void OnTaskAdded(TransferTask& task) override { added.push_back(&task); }
    PageLog pages;
    std::vector<PageEvent>& heard = pages.heard;
    std::vector<TransferTask*> added;
};

class AssistantDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bool opened = false;
        mDir = testdb::OpenEngineDatabase("/tmp/vd-assistant-XXXXXX", opened);
        ASSERT_FALSE(mDir.empty());
        ::setenv("VONDREL_RUNTIME_DIR", (mDir + "/run").c_str(), 1);
        ASSERT_TRUE(opened);
    }
    void TearDown() override { testdb::CloseEngineDatabase(mDir); }
    std::vector<uint32_t> Contacts()
    {
        std::vector<uint32_t> ids;
        (void)DB_Client_FindNextClientByID(0, ids, nullptr, false, 1000);
        return ids;
    }
    uint32_t QueuedFiles(uint32_t contact)
    {
        uint32_t count = 0;
        EXPECT_EQ(DB_Files_CountFilesForClient(contact, 100, &count, true), 0);
        return count;
    }
    // A file in the test's folder (below `mDir`), with its parents.
    std::string File(const std::string& name)
    {
        const std::string path = mDir + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "content of " << name;
        return path;
    }
    std::string mDir;
};

}  // namespace assistanttest
