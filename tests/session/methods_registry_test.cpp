/*
 * Tests how a connection is started by method name: the registry is searched for a creator, the
 * creator makes an OpenComm, the request is loaded into it and its thread is started. Fake
 * creators and connections take the place of real tools, and their static members set the result
 * of a start and list the connections that started. Record collects the notifications in the
 * global gNotes, which is emptied before each RegistryTest. The remaining tests cover listing
 * methods by their flags, registering one creator per installed tool, and the texts of the
 * modules' error codes.
 */
#include "session/methods_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_connection.h"
#include "runtime/module_errors.h"
#include "session/cpi_glue.h"

namespace {

// The state is a copy taken during the event. The pointer serves for comparison only, because the
// object may be destroyed by the time a test looks at it.
struct Notification {
    int32_t event;
    OpenComm* connection;
    int32_t state;
};
std::vector<Notification> gNotes;

void Record(int32_t event, OpenComm* connection)
{
    gNotes.push_back({event, connection, connection->GetState()});
}

// An owner whose notification procedure is installed by the creator, as the
// listen side does through NewListen.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { gNotes.clear(); }
    FakeMethods methods;
};

// Most fields get a value of their own, so a value loaded into the wrong member shows up in the
// comparisons. The browser client is a made-up address that must not be dereferenced.
TransferTask FullTask()
{
    TransferTask task;
    task.contactId = 42;
    task.automatic = 1;
    task.sendFlags = 128;
    task.who = "J_17_4";
    task.whoPlus = "99";
    task.fwdUser = "carol";
    task.destPath = u"/tmp/in";
    task.downloadItems = {{7, u"a:b.txt"}, {8, u"c.txt"}};
    task.browserClient = reinterpret_cast<BrowserClient*>(0x1234);
    task.metadata = "";
    task.hostAddr = "server.example";
    task.hostPort = "5000";
    task.direction = 1;
    task.service = "print";
    task.jobTicketId = 77;
    task.sslParams = "ignored";
    return task;
}

}  // namespace

TEST_F(RegistryTest, NewCallLoadsTheRequestNotifiesCreatedAndStartsTheThread)
{
    // The owner is a listen-style procedure here, so no session is involved.
    OpenCommMethods().Clear();
    struct NotifyingCreator : FakeCreator {
        NotifyingCreator() : FakeCreator("Fake") {}
        std::unique_ptr<OpenComm> Create() override
        {
            auto c = FakeCreator::Create();
            // Installed inside Create, so the procedure is in place before NewCall sends the
            // created event; set any later, that event would be missed.
            c->SetNotifyProc(&Record);
            return c;
        }
    };
    OpenCommMethods().Append(std::make_unique<NotifyingCreator>());

    TransferTask task = FullTask();
    ASSERT_EQ(OpenComm::NewCall(FakeMethods::Name().Data(), "server.example#5000", task, 0xABCD), 0u);
    ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
    FakeConnection& c = *FakeConnection::sStarted[0];
    ASSERT_EQ(gNotes.size(), 1u);
    EXPECT_EQ(gNotes[0].event, kOCEventCreated);
    // The request is already in the state when the owner first hears of the object.
    EXPECT_EQ(gNotes[0].state, kOCStateCallRequested);

    EXPECT_EQ(c.mOwnerRefCon, 0xABCDu);
    EXPECT_EQ(c.mCalledClient, 42u);
    EXPECT_EQ(c.startedContact, 42u);
    EXPECT_EQ(c.mAddress, "server.example#5000");
    EXPECT_EQ(c.mIsCall, 1);
    EXPECT_EQ(c.mAutomatic, 1);
    EXPECT_EQ(c.mAutoFlag, 1);
    EXPECT_EQ(c.mSendFlags, 128u);
    EXPECT_EQ(c.mRequestToken, "J_17_4");
    EXPECT_EQ(c.mDeleteTempClient, 1);
    EXPECT_EQ(c.mRequestText2, "99");
    EXPECT_EQ(c.mRequestText3, "carol");
    EXPECT_EQ(c.mRequestWide, u"/tmp/in");
    EXPECT_EQ(c.mRequestList, task.downloadItems);
    EXPECT_EQ(c.mBrowserClient, task.browserClient);
    // The host address and port also travel apart from the combined address string: the part
    // before '#' is found here and the port in mRequestText4.
    EXPECT_EQ(c.mRequestKey, "server.example");
    EXPECT_EQ(c.mRequestText4, "5000");
    EXPECT_EQ(c.mRequestValue2, 1u);
    EXPECT_EQ(c.mRequestText5, "print");
    EXPECT_EQ(c.mRequestValue, 77u);
    EXPECT_FALSE(c.mMetadata);  // no metadata text, nothing parsed
}

TEST_F(RegistryTest, CallsThatCannotStartReturnTheirErrorAndLeaveNoObject)
{
    // These two creators fail at creation, one by returning no object and one by throwing. An
    // unknown name fails before that step, and the last case fails after it, when the thread is
    // started.
    OpenCommMethods().Append(std::make_unique<FakeCreator>("Nothing", 0, FakeCreator::Mode::MakeNothing));
    OpenCommMethods().Append(std::make_unique<FakeCreator>("Throws", 0, FakeCreator::Mode::ThrowCode));
    TransferTask task;
    struct Case {
        const char* method;
        uint32_t startResult;
        uint32_t expected;
    };
    const Case cases[] = {
        {"Unknown", 0, kOC_ERR_TOOL_NOT_INSTALLED},
        {"fake", 0, kOC_ERR_TOOL_NOT_INSTALLED},  // names differing in case are different methods
        {"Nothing", 0, kOC_ERR_CONNECTION},
        {"Throws", 0, 0x130099},
        {"Fake", kOC_ERR_CALL_THREAD, kOC_ERR_CALL_THREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        FakeConnection::sStartResult = c.startResult;
        EXPECT_EQ(OpenComm::NewCall(FakeMethods::Name(c.method).Data(), "a#1", task, 0), c.expected);
        // Checked after every failure: an object left in the list would be one that no thread runs
        // and nobody ends.
        EXPECT_TRUE(OpenComm::OpenConnections().empty());
        EXPECT_TRUE(FakeConnection::sStarted.empty());
    }
    EXPECT_EQ(OpenComm::NewListen(FakeMethods::Name("Unknown").Data(), "#1", 0, &Record), kOC_ERR_TOOL_NOT_INSTALLED);
    EXPECT_TRUE(gNotes.empty());  // an unknown method notifies nothing
}

// By the time the thread is started the owner has already been told of the object, so a failed
// start must also send the ending event. Otherwise the owner would keep a pointer to a destroyed
// connection.
TEST_F(RegistryTest, AThreadThatCannotStartEndsTheObjectThroughItsOwner)
{
    FakeConnection::sStartResult = kOC_ERR_LISTEN_THREAD;
    EXPECT_EQ(OpenComm::NewListen(FakeMethods::Name().Data(), "#5000", 7, &Record), kOC_ERR_LISTEN_THREAD);
    ASSERT_EQ(gNotes.size(), 2u);
    EXPECT_EQ(gNotes[0].event, kOCEventCreated);
    EXPECT_EQ(gNotes[0].state, kOCStateListenRequested);
    EXPECT_EQ(gNotes[1].event, kOCEventEnding);
    // Only the addresses are compared; the object is gone by now.
    EXPECT_EQ(gNotes[1].connection, gNotes[0].connection);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
}

TEST_F(RegistryTest, ListingByDirectionAndRestriction)
{
    OpenCommMethods().Clear();
    OpenCommMethods().Append(std::make_unique<FakeCreator>("Zulu", 0));
    OpenCommMethods().Append(std::make_unique<FakeCreator>("alpha", 0x8));   // not for listening
    OpenCommMethods().Append(std::make_unique<FakeCreator>("Mike", 0x10));   // not for calling
    OpenCommMethods().Append(std::make_unique<FakeCreator>("Bravo", 0x20));  // not when restricted
    OpenCommMethods().Append(std::make_unique<FakeCreator>("Echo", 0x40));   // neither listen nor restricted
    // Direction 0 is listening and 1 is calling. Listening leaves out alpha and Echo, so 3 of 5
    // remain; calling leaves out Mike, so 4 remain; restricted calling also leaves out Bravo and
    // Echo, so 2 remain.
    EXPECT_EQ(CM_CountMethods(0, false), 3);
    EXPECT_EQ(CM_CountMethods(1, false), 4);
    EXPECT_EQ(CM_CountMethods(1, true), 2);
    std::vector<PString255> names;
    ASSERT_EQ(CM_GetMethodNames(1, false, names), 0u);
    std::vector<std::string> text;
    for (const auto& n : names)
        text.push_back(n.ToStdString());
    // Sorted without regard to case and not in the order of registration: by byte value "alpha"
    // would come last, after "Zulu".
    EXPECT_EQ(text, (std::vector<std::string>{"alpha", "Bravo", "Echo", "Zulu"}));
    EXPECT_EQ(CM_GetMethodFlags(FakeMethods::Name("Mike").Data()), 0x10u);
    // An unknown method reports 0, the same as a known one without flags such as Zulu, so the
    // flags do not tell whether a method exists.
    EXPECT_EQ(CM_GetMethodFlags(FakeMethods::Name("None").Data()), 0u);

    std::string configuration;
    EXPECT_EQ(CM_ConfigureCall(FakeMethods::Name("Zulu").Data(), 0, configuration, false), 0u);
    EXPECT_EQ(configuration, "configured call");
    EXPECT_EQ(CM_ConfigureListen(FakeMethods::Name("None").Data(), configuration, true), kOC_ERR_TOOL_NOT_INSTALLED);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
}

TEST_F(RegistryTest, StartRegistersOneCreatorPerInstalledToolOnce)
{
    OpenCommMethods().Clear();
    // This factory makes a fake for whatever tool name it is given, with flags 2, so the flags
    // checked below show that the creators came from it. The previous factory is put back at the
    // end for later tests.
    auto previous = RegisterOpenCommCreatorFactory([](ConstStringPtr name) -> std::unique_ptr<OpenCommCreator> {
        return std::make_unique<FakeCreator>(PString255(name).ToStdString().c_str(), 2);
    });
    ASSERT_EQ(CM_init(), 0u);
    // The second start must add nothing; if it did, the count below would exceed the number of
    // tools.
    ASSERT_EQ(CM_init(), 0u);
    EXPECT_EQ(OpenCommMethods().Count(), CPIGlue_GetToolCount());
    for (const char* tool : {"TCP/IP", "TCP/IP Secure", "UDT"}) {
        SCOPED_TRACE(tool);
        EXPECT_NE(CM_FindMethod(FakeMethods::Name(tool).Data()), nullptr);
        EXPECT_EQ(CM_GetMethodFlags(FakeMethods::Name(tool).Data()), 2u);
    }
    (void)RegisterOpenCommCreatorFactory(previous);
    EXPECT_EQ(OpenComm::shutdown(), 0u);
}

TEST(RegistryTexts, ModuleTextsOfTheConnectionModules)
{
    CM_RegisterErrorTexts();
    struct Case {
        uint32_t code;
        const char* text;
    };
    // A code holds the module in its high 16 bits and the error in the low 16. Codes of module
    // 0x13 without a text of their own show the low part in decimal: 0x130063 gives 99 and
    // 0x130014 gives 20.
    const Case cases[] = {
        {0x130001, "Could not create a thread for receiving calls.  Possibly out of memory."},
        {0x130004, "The specified tool is not installed."},
        {0x130008, "Rejected incoming TCP/IP connection - too many existing connections in progress."},
        {0x13000B, "This communication method is not implemented on this platform"},
        {0x130063, "Internal error #99 occurred in the communications module."},
        {0x130014, "Internal error #20 occurred in the communications module."},
        {0x5001C, "Outgoing call was rejected by remote Vondrel Assistant because it is too busy."},
        {0x5FFFF, "The selected tool could not be created."},
        {0x50001, "Unknown error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char text[256] = "untouched";
        CM_RequestErrorString(c.code, text);
        EXPECT_STREQ(text, c.text);
        char viaDispatcher[256] = {};
        // The general dispatcher must reach the same text, which depends on the registration at
        // the start of the test.
        request_module_error_string(c.code, viaDispatcher);
        EXPECT_STREQ(viaDispatcher, c.text);
    }
    // Codes of other modules leave the buffer as it was, so a caller can keep a text it has
    // already put there.
    for (uint32_t untouched : {0x4FFFFu, 0x190001u, 0x1E0002u}) {
        char text[256] = "as it was";
        CM_RequestErrorString(untouched, text);
        EXPECT_STREQ(text, "as it was");
    }
}
