// The application object over a real database with the engine's calls
// replaced: the idle step's schedule, pending tasks started in order when
// ready, a task whose start fails, quitting with tasks still pending, and
// the two-phase start.
#include "assistant/assistant_app.h"

#include "assistant/assistant_db_env.h"

#include "contacts/client_block.h"
#include "runtime/resource_strings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace {

// The time in microseconds that each ScriptedApp reads. It is shared by the tests and not reset
// between them, so they move it forward by amounts and do not rely on its value.
std::atomic<uint64_t> gAppNowUs{1'000'000};
uint64_t AppClock()
{
    return gAppNowUs.load();
}

// The application with its outside effects scripted: the engine start returns startError,
// readiness comes from busyHosts, calls are recorded instead of placed, and messages to pages land
// in a log. StartPendingTasks is made public so that a test can start tasks without waiting for
// the idle schedule.
class ScriptedApp : public CAssistantApp {
public:
    ScriptedApp() : CAssistantApp(AppClock) {}
    ~ScriptedApp() override = default;

    void SendToBrowser(const BrowserClient& client, const std::string& text) override { pages.SendToBrowser(client, text); }
    using CAssistantApp::StartPendingTasks;

    uint32_t startError = 0;
    std::set<std::string> busyHosts;
    std::set<std::string> failingHosts;
    std::vector<std::string> posted;  // "method|address" of each call placed
    assistanttest::PageLog pages;

protected:
    uint32_t StartEngine() override { return startError; }
    void StopEngine() override {}
    bool IsTaskReady(const TransferTask& task) const override
    {
        ++readyChecks;
        return busyHosts.count(task.hostAddr) == 0;
    }

public:
    // Mutable because IsTaskReady, which counts here, is const.
    mutable int readyChecks = 0;
    uint32_t PostCall(const char* method, const char* address, const TransferTask& task) override
    {
        // A non-zero result means the call failed; returning before the push keeps failed calls
        // out of posted.
        if (failingHosts.count(task.hostAddr)) return 0x70001;
        posted.push_back(std::string(method) + "|" + address);
        return 0;
    }
};

// A StartDownload request for one file. Request("h1") carries who "t-h1", host_addr "h1" and port
// "80", which reach PostCall as the address "h1#80".
std::string Request(const std::string& host)
{
    return R"({"type": "Request", "code": "StartDownload", "who": "t-)" + host + R"(", "host_addr": ")" + host +
           R"(", "host_port": "80", "who_plus": "", "dest_path": "/tmp", "files_dl": [{"file_id": 1, "file_path": "a"}]})";
}

class AssistantAppTest : public assistanttest::AssistantDbTest {};

TEST_F(AssistantAppTest, PendingTasksStartInOrderWhenReadyAndAFailedStartLeavesNothing)
{
    ScriptedApp app;
    const std::vector<uint32_t> before = Contacts();
    app.ExecuteRequest(Request("h1"), 1);
    app.ExecuteRequest(Request("h2"), 2);
    app.ExecuteRequest(Request("h3"), 3);
    ASSERT_EQ(app.PendingTasks().size(), 3u);
    app.busyHosts = {"h2"};
    app.failingHosts = {"h3"};

    // The first idle step runs the engine part at once.
    app.Idle();
    // h1 is the one host that is neither busy nor failing, so one call is recorded out of three
    // tasks.
    EXPECT_EQ(app.posted, std::vector<std::string>{"TCP/IP|h1#80"});
    ASSERT_EQ(app.PendingTasks().size(), 1u) << "h2 waits; h3 failed and went";
    EXPECT_EQ(app.PendingTasks()[0]->hostAddr, "h2");
    ASSERT_EQ(app.pages.heard.size(), 1u);
    EXPECT_EQ(app.pages.heard[0].cookie, 3);
    EXPECT_EQ(app.pages.heard[0].code, "Error");
    EXPECT_EQ(app.pages.heard[0].text, GetModuleStdString(37, 11));
    // The two extra contacts are those of h1, which started, and h2, which waits.
    EXPECT_EQ(Contacts().size(), before.size() + 2) << "h3's temporary contact went with its task";

    // Within 250 ms the engine part does not run again; after, h2 starts.
    app.busyHosts.clear();
    // 200 ms after the first step is inside the 250 ms pause; the 60 ms added next make 260 ms,
    // and the step is due.
    gAppNowUs += 200'000;
    app.Idle();
    EXPECT_EQ(app.PendingTasks().size(), 1u);
    gAppNowUs += 60'000;
    app.Idle();
    EXPECT_TRUE(app.PendingTasks().empty());
    EXPECT_EQ(app.posted.back(), "TCP/IP|h2#80");
    // With h3's contact gone, the last one is h2's; this relies on Contacts() listing the newest
    // last.
    EXPECT_NE(app.FindBrowserClient(static_cast<uint32_t>(Contacts().back())), nullptr)
        << "a started task's client stays for its connection";
}

// The engine step looks at each pending task once.
TEST_F(AssistantAppTest, AnEngineStepLooksAtEachPendingTaskOnce)
{
    ScriptedApp app;
    ASSERT_TRUE(app.Startup());
    ASSERT_TRUE(app.Startup());
    app.busyHosts = {"h1"};
    app.ExecuteRequest(Request("h1"), 1);
    ASSERT_EQ(app.PendingTasks().size(), 1u);
    // Checks made before this point do not count; 300 ms then carries the clock past the 250 ms
    // pause, so the step is due.
    app.readyChecks = 0;
    gAppNowUs += 300'000;
    app.Idle();
    EXPECT_EQ(app.readyChecks, 1);
    EXPECT_EQ(app.PendingTasks().size(), 1u);
    app.Shutdown();
}

TEST_F(AssistantAppTest, QuittingAsksAboutPendingTasksAndCancelsThem)
{
    ScriptedApp app;
    const std::vector<uint32_t> before = Contacts();
    EXPECT_EQ(app.GetBusyText(), "");
    app.ExecuteRequest(Request("h1"), 1);
    app.ExecuteRequest(Request("h2"), 2);
    EXPECT_EQ(app.GetBusyText(), GetModuleStdString(37, 61) + GetModuleStdString(37, 62));

    // A queued task disconnected by the user goes, and its page is told.
    const int32_t second = app.PendingTasks()[1]->contactId;
    EXPECT_EQ(app.DisconnectTask(nullptr, second), 0u);
    ASSERT_EQ(app.PendingTasks().size(), 1u);
    ASSERT_EQ(app.pages.heard.size(), 1u);
    EXPECT_EQ(app.pages.heard[0].cookie, 2);
    EXPECT_EQ(app.pages.heard[0].code, "ConnectionCanceled");
    EXPECT_EQ(app.FindBrowserClient(static_cast<uint32_t>(second)), nullptr);

    // Shutdown cancels the task that is left, h1's; the earlier message stays in the log, hence
    // two in all with h1's second.
    app.Shutdown();
    ASSERT_EQ(app.pages.heard.size(), 2u);
    EXPECT_EQ(app.pages.heard[1].cookie, 1);
    EXPECT_EQ(app.pages.heard[1].code, "ConnectionCanceled");
    EXPECT_TRUE(app.PendingTasks().empty());
    EXPECT_EQ(Contacts(), before) << "no temporary contact is left";
}

// A page that goes away takes its waiting work with it: its pending tasks,
// their temporary contacts and queued files, and a request of it still on
// its way. Another page's task waits on.
TEST_F(AssistantAppTest, AGonePagesWaitingTasksGoWithTheirContactsAndFiles)
{
    ScriptedApp app;
    const std::vector<uint32_t> before = Contacts();
    // Both hosts are held busy so that the tasks are still waiting when the page goes.
    app.busyHosts = {"h1", "h2"};
    const std::string upload =
        R"({"type": "Request", "code": "StartUpload", "who": "t-h1", "host_addr": "h1", "host_port": "80",
            "who_plus": "", "files_ul": [{"file_path": "/etc/hostname", "relative_path": "", "size": 1.0}]})";
    app.ExecuteRequest(upload, 7);
    app.ExecuteRequest(Request("h1"), 7);
    app.ExecuteRequest(Request("h2"), 8);
    ASSERT_EQ(app.PendingTasks().size(), 3u);
    const uint32_t uploadContact = static_cast<uint32_t>(app.PendingTasks()[0]->contactId);
    ASSERT_EQ(QueuedFiles(uploadContact), 1u);

    // Cookie 7 owns the upload and the h1 download, cookie 8 the h2 download, so three tasks
    // become one.
    app.ProxyGone(7);
    ASSERT_EQ(app.PendingTasks().size(), 1u);
    EXPECT_EQ(app.PendingTasks()[0]->hostAddr, "h2");
    EXPECT_EQ(Contacts().size(), before.size() + 1) << "the gone page's temporary contacts went";
    EXPECT_EQ(QueuedFiles(uploadContact), 0u);
    EXPECT_EQ(app.FindBrowserClient(uploadContact), nullptr);

    app.ExecuteRequest(Request("h1"), 7);
    EXPECT_EQ(app.PendingTasks().size(), 1u) << "a late request of the gone page makes nothing";
    app.busyHosts.clear();
    // No host is busy now, so h1 would be called if a task of the gone page were left. The direct
    // call needs no clock step.
    app.StartPendingTasks();
    EXPECT_EQ(app.posted, std::vector<std::string>{"TCP/IP|h2#80"}) << "only the page that stays calls";
}

TEST_F(AssistantAppTest, ARequestWhileQuittingHearsItsErrorAndChangesNothing)
{
    ScriptedApp app;
    const std::vector<uint32_t> before = Contacts();
    app.ExecuteRequest(Request("h1"), 1);
    app.Shutdown();
    // Shutdown told page 1 about its cancelled task; clearing the log leaves only the answers to
    // the two late requests.
    app.pages.heard.clear();
    app.ExecuteRequest(Request("h2"), 2);
    app.ExecuteRequest("not json", 3);
    ASSERT_EQ(app.pages.heard.size(), 2u);
    // Cookies 2 and 3, in order. The unreadable request gets the same text as the valid one, so
    // the answer while quitting does not depend on the content.
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(app.pages.heard[i].cookie, i + 2);
        EXPECT_EQ(app.pages.heard[i].code, "Error");
        EXPECT_EQ(app.pages.heard[i].text, GetModuleStdString(37, 11));
    }
    EXPECT_TRUE(app.PendingTasks().empty());
    EXPECT_EQ(Contacts(), before);
    app.Idle();
    EXPECT_TRUE(app.posted.empty()) << "nothing was started";
}

TEST_F(AssistantAppTest, AFailedStartIsKeptAndTheSecondPhaseStillEnds)
{
    ScriptedApp app;
    app.startError = 0x250038;
    EXPECT_FALSE(app.Startup());
    // The second phase reports the failure again and keeps the first error code.
    EXPECT_FALSE(app.Startup());
    EXPECT_EQ(app.StartupError(), 0x250038u);
    EXPECT_EQ(app.GetBusyText(), "") << "a failed start never asks before quitting";
    // A request hears why nothing can serve it; nothing is made for it.
    app.ExecuteRequest(Request("h1"), 1);
    EXPECT_TRUE(app.PendingTasks().empty());
    ASSERT_EQ(app.pages.heard.size(), 1u);
    EXPECT_EQ(app.pages.heard[0].cookie, 1);
    EXPECT_EQ(app.pages.heard[0].code, "Error");
    EXPECT_EQ(app.pages.heard[0].text, "Vondrel Assistant could not start: " + GetModuleStdString(37, 56));

    // A fresh object is used because the failed one holds on to its error; startError is 0 here.
    ScriptedApp good;
    EXPECT_TRUE(good.Startup());
    EXPECT_TRUE(good.Startup());
    EXPECT_TRUE(good.Startup()) << "later calls change nothing";
    good.Shutdown();
}

}  // namespace
