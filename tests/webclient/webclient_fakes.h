// A web client host for tests: it records what the core sends to the page
// (notifications, answers and log records, parsed) and talks to a fake
// assistant proxy whose requests and registrations the test reads.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "support/fake_assistant_proxy.h"
#include "runtime/json_params.h"
#include "webclient/webclient_json.h"
#include "webclient/webclient_win.h"

namespace webtest {

// A parsed message; keeps its JSON alive.
struct Message {
    JsonPtr json;
    std::string Text(const char* key) const { return json_msg_param<char*>(json.get(), key).c_str(); }
    std::string Code() const { return Text("code"); }
    std::string Type() const { return Text("type"); }
    size_t Files() const { return json_msg_param_array(json.get(), "files_ul").size(); }
    json_object* Get(const char* key) const
    {
        json_object* value = nullptr;
        return json_object_object_get_ex(json.get(), key, &value) ? value : nullptr;
    }
};

inline Message Parse(const std::string& text)
{
    Message message{JsonPtr(ParseJsonMessage(text))};
    EXPECT_TRUE(message.json) << text;
    return message;
}

class TestClient : public CVDWebClientBaseWin {
public:
    explicit TestClient(std::shared_ptr<ProxyState> proxy = std::make_shared<ProxyState>())
        : CVDWebClientBaseWin(FakeProxyFactory(proxy)), proxyState(std::move(proxy))
    {
        CreateLogger();
    }

    std::shared_ptr<ProxyState> proxyState;
    std::vector<std::string> pageTexts;                   // everything but log records, as sent
    std::vector<std::string> logLines;                    // "LEVEL text"
    std::vector<std::string> logRecords;                  // the records as sent
    std::function<bool(const std::string&)> pageAnswers;  // NotifyBrowser's result; true when unset
    size_t maxMessage = std::numeric_limits<size_t>::max();
    std::string nextFolder;  // what the download folder chooser picks ("": the real chooser)

    bool NotifyBrowser(const char* text) override
    {
        pageTexts.push_back(text);
        return pageAnswers ? pageAnswers(text) : true;
    }
    void CreateLogger() override
    {
        auto logger = std::make_unique<CLoggerWin>();
        logger->SetCallback(
            [](void* self, const char* record) {
                auto* client = static_cast<TestClient*>(self);
                client->logRecords.push_back(record);
                Message parsed = Parse(record);
                client->logLines.push_back(parsed.Code() + " " + parsed.Text("text"));
            },
            this);
        SetLogger(std::move(logger));
    }
    size_t MaxMessageBytes() const override { return maxMessage; }
    // The real folder chooser (answered by the window model's user) unless
    // the test names the folder.
    bool SelectDownloadLocation() override
    {
        if (nextFolder.empty()) return CVDWebClientBaseWin::SelectDownloadLocation();
        SetDownloadFolder(xwstring(nextFolder.c_str()));
        return true;
    }

    bool Request(const std::string& json) { return ExecuteRequest(plat::Utf8ToUtf16Lenient(json).c_str()); }

    std::vector<Message> Page() const
    {
        std::vector<Message> parsed;
        for (const std::string& text : pageTexts)
            parsed.push_back(Parse(text));
        return parsed;
    }
    // The log lines after the DEBUG lines naming operations.
    std::vector<std::string> Notes() const
    {
        std::vector<std::string> notes;
        for (const std::string& line : logLines)
            if (line.find("::") == std::string::npos) notes.push_back(line);
        return notes;
    }
    void Clear()
    {
        pageTexts.clear();
        logLines.clear();
        logRecords.clear();
    }
};

inline FileListEntry Entry(const std::string& path, const std::string& relative = "", double size = 1.0)
{
    return FileListEntry(path.c_str(), relative.c_str(), size);
}

}  // namespace webtest
