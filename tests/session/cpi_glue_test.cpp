/*
 * Checks the glue between the session code and the communications tools: finding a tool by its
 * method name, asking an open handle for its flags, and turning tool results and error codes into
 * module codes and texts. The tests that need tools run on a fixture that starts the TCP and UDT
 * libraries, then the glue, and shuts the glue down afterwards. The fixed error texts and the
 * result mappings are tested without it. Names pass to the glue as length-prefixed strings, so two
 * small helpers convert them from and to ordinary text.
 */
#include "session/cpi_glue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "runtime/module_errors.h"
#include "session/methods_registry.h"

namespace {

// Returns by value: in a call such as CPIGlue_GetToolID(P("x").Data(), id) the string lives until
// that full expression ends. Don't keep the pointer for a later statement.
PString255 P(const char* text)
{
    PString255 p;
    p.SetCString(text);
    return p;
}

// The first byte is the length and the characters follow it, so no terminating zero is needed: the
// bytes 3, 'U', 'D', 'T' give "UDT".
std::string Text(ConstStringPtr p)
{
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

class GlueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitTCPLibrary();
        InitUDTLibrary();
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_EQ(CPIGlue_Init(), 0u);
    }
    void TearDown() override { (void)CPIGlue_Shutdown(); }
};

}  // namespace

TEST(GlueTexts, EveryModuleFiveCodeWithATextGetsIt)
{
    struct Case {
        uint32_t code;
        const char* text;
    };
    // The upper 16 bits are the module and the lower 16 its code: 0x5001E is module 5, code 30.
    // Codes without a text of their own must give "Unknown error." and still return their number.
    const Case cases[] = {
        {0x50002, "Requested communications method is not present."},
        {0x5001E, "Remote Identity does not match the Common Name in the remote user's certificate."},
        {0x50022, "A verified certificate is required to transfer files with contact and one was not provided."},
        {0x5001B, "Failed to send packet because the current packet can not be sent - write pending flag is set."},
        {0x50037, "Connection aborted because of an error negotiating the file transfer block size."},
        {0x5FFFF, "The selected tool could not be created."},
        {0x50000, "Unknown error."},
        {0x50001, "Unknown error."},
        {0x50014, "Unknown error."},  // only a part of the tool message
        {0x50016, "Unknown error."},
        {0x50019, "Unknown error."},
        {0x50038, "Unknown error."},
    };
    for (const Case& c : cases) {
        // Printed in decimal on a failure: 0x50002 shows as 327682.
        SCOPED_TRACE(c.code);
        int16_t code = 0;
        std::string text;
        cm_GetModuleErrorText(c.code, code, text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(code, CodeOfError(c.code));
    }
    int16_t code = 0;
    std::string text;
    // The text of module 0x13 is asked for only after this registration; the rows above were
    // looked up before it.
    CM_RegisterErrorTexts();
    cm_GetModuleErrorText(0x130002, code, text);
    EXPECT_EQ(text, "Could not create a thread for placing calls.  Possibly out of memory.");
    cm_GetModuleErrorText(0x50018, code, text);
    EXPECT_NE(text.find("incorrect checksum"), std::string::npos);
    EXPECT_EQ(text.find("@@"), std::string::npos);  // the product name is put in
}

TEST_F(GlueTest, ToolTextsLiveInTheRingOfTheLastTen)
{
    uint32_t first = CM_buildNewFailureMessage(P("TCP/IP").Data(), P("no sockets").Data(), 4002);
    // Only the upper half is fixed for tool texts; the lower half tells the messages apart, so it
    // is not compared.
    EXPECT_EQ(first & 0xFFFF0000u, kCM_TOOL_TEXT_BASE);
    int16_t code = 0;
    std::string text;
    cm_GetModuleErrorText(first, code, text);
    EXPECT_EQ(text, "TCP/IP reports: no sockets (4002)");
    for (int i = 0; i < 9; ++i)
        (void)CM_buildNewFailureMessage(P("UDT").Data(), P("x").Data(), 1);
    cm_GetModuleErrorText(first, code, text);
    EXPECT_EQ(text, "TCP/IP reports: no sockets (4002)");  // nine newer: still kept
    (void)CM_buildNewFailureMessage(P("UDT").Data(), P("x").Data(), 1);
    // The text variable still holds the old message here, so the empty result also shows that a
    // lookup of a lost message clears its output.
    cm_GetModuleErrorText(first, code, text);
    EXPECT_EQ(text, "");  // the tenth newer pushed it out
}

TEST_F(GlueTest, ToolErrorMessagesNameTheToolAndNumberTheLargerCodes)
{
    tCPIPtr handle = nullptr;
    ASSERT_EQ(CPIGlue_New(P("TCP/IP").Data(), nullptr, nullptr, nullptr, handle), 0u);
    // The values sit on both sides of the limit: -2 and 13 give the bare message, 14 ends in "
    // (14)" and 1103 in " (1103)".
    for (int16_t error : {int16_t{-2}, int16_t{13}, int16_t{14}, int16_t{1103}}) {
        SCOPED_TRACE(error);
        Str255 text = {};
        p2p_NotifyError(handle, error, text);
        std::string message = Text(text);
        EXPECT_EQ(message.rfind("TCP/IP reports: ", 0), 0u) << message;
        std::string number = " (" + std::to_string(error) + ")";
        bool numbered = message.size() >= number.size() && message.ends_with(number);
        EXPECT_EQ(numbered, error > 13) << message;

        // The same error takes the second route, through a module code and the general dispatcher,
        // and must come out with identical wording.
        uint32_t code = cm_CPIErr2moduleError(handle, error);
        EXPECT_EQ(code & 0xFFFF0000u, kCM_TOOL_TEXT_BASE);
        char viaDispatcher[256] = {};
        request_module_error_string(code, viaDispatcher);
        EXPECT_EQ(std::string(viaDispatcher), message);
    }
    CPI_Dispose(handle);
}

TEST_F(GlueTest, ToolsAreFoundByTheirMethodName)
{
    EXPECT_EQ(CPIGlue_GetToolCount(), 3);
    std::vector<PString255> names;
    CPIGlue_GetToolNames(names);
    ASSERT_EQ(names.size(), 3u);
    for (const PString255& name : names) {
        int16_t id = -1;
        ASSERT_TRUE(CPIGlue_GetToolID(name.Data(), id));
        Str255 descriptive = {};
        ASSERT_EQ(CM_getDescriptiveMethodName(name.Data(), descriptive), 0u);
        EXPECT_EQ(Text(descriptive), name.ToStdString());
    }
    int16_t id = -1;
    EXPECT_FALSE(CPIGlue_GetToolID(P("Carrier pigeon").Data(), id));
    Str255 text = {};
    // A non-null start value, never dereferenced, shows that a failed CPIGlue_New sets the handle
    // to null itself.
    tCPIPtr handle = reinterpret_cast<tCPIPtr>(1);
    EXPECT_EQ(CPIGlue_New(P("Carrier pigeon").Data(), nullptr, nullptr, text, handle), kCM_ERR_METHOD_NOT_PRESENT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Text(text), "Requested communications method is not present.");
    EXPECT_EQ(CM_getDescriptiveMethodName(P("Carrier pigeon").Data(), text), kCM_ERR_METHOD_NOT_PRESENT);
}

TEST_F(GlueTest, FlagsOfEachTool)
{
    struct Case {
        const char* tool;
        bool secure, udt, throttle, concurrent;
    };
    const Case cases[] = {
        {"TCP/IP", false, false, true, true},
        {"TCP/IP Secure", true, false, true, true},
        {"UDT", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        tCPIPtr handle = nullptr;
        // A tool that cannot be created passes over its row without failing the test, so its flags
        // are compared only where it can be opened.
        if (CPIGlue_New(P(c.tool).Data(), nullptr, nullptr, nullptr, handle) != 0) continue;  // no TLS factory here
        EXPECT_EQ(CPIGlue_IsSecureTool(handle), c.secure);
        EXPECT_EQ(CPIGlue_IsUDT(handle), c.udt);
        EXPECT_EQ(CPIGlue_SupportsThrottle(handle), c.throttle);
        EXPECT_EQ(CPIGlue_AcceptsConcurrentCalls(handle), c.concurrent);
        CPI_Dispose(handle);
    }
    // Both queries must accept a null handle and answer false; one true answer fails the line.
    EXPECT_FALSE(CPIGlue_IsUDT(nullptr) || CPIGlue_SupportsGetInfo(nullptr));
}

TEST_F(GlueTest, OneOffRequestsWithATemporaryHandle)
{
    char text[16];
    // Filled with 'x' first, so the zeros expected below must have been written by the call.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(CPIGlue_Blondie(P("TCP/IP").Data(), nullptr, false, text, sizeof text), 0u);
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));

    std::string value;
    EXPECT_EQ(CPIGlue_GetInfo(P("Carrier pigeon").Data(), nullptr, "a#1", "REMOTE_IDENTITY", value),
              kCM_ERR_METHOD_NOT_PRESENT);
    uint32_t rc = CPIGlue_GetInfo(P("TCP/IP").Data(), nullptr, "127.0.0.1#5000", "NO_SUCH_KEY", value);
    // Either refusal is accepted for a key the tool does not know; success is not.
    EXPECT_TRUE(rc == kCM_ERR_INFO_UNKNOWN || rc == kCM_ERR_NOT_OFFERED) << std::hex << rc;

    std::istringstream stream("garbage");
    EXPECT_EQ(CPIGlue_SetConfigFromStream(P("Carrier pigeon").Data(), nullptr, stream), kCM_ERR_METHOD_NOT_PRESENT);

    // The stream tools offer no chooser: a failed configuration with the
    // tool's text.
    std::string configuration = "127.0.0.1#5000";
    int16_t toolId = 0;
    Str255 error = {};
    EXPECT_EQ(CPIGlue_ConfigureMethod(P("TCP/IP").Data(), configuration, toolId, false, false, error),
              kCM_ERR_CONFIGURE_FAILED);
    // The configuration is passed as a modifiable string, and a failed attempt must leave it as it
    // was.
    EXPECT_EQ(configuration, "127.0.0.1#5000");
}

TEST(GlueMappings, ToolResultsBecomeModuleCodes)
{
    struct Case {
        CPIErr result;
        uint32_t config, info, blondie;
    };
    // Each mapping passes on its own set of results. 3 becomes 0x50003 in all three, 7 is dropped
    // by the last one, and 12 and 13 count only for info (12 gives 0x5000C). Both negative results
    // become 0x50002, the missing-method code, and 99, which none of them knows, gives 0.
    const Case cases[] = {
        {0, 0, 0, 0},        {3, 0x50003, 0x50003, 0x50003},  {7, 0x50007, 0x50007, 0},        {12, 0, 0x5000C, 0},
        {13, 0, 0x5000D, 0}, {-1, 0x50002, 0x50002, 0x50002}, {-2, 0x50002, 0x50002, 0x50002}, {99, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(CPIGlue_MapConfigResult(c.result), c.config);
        EXPECT_EQ(CPIGlue_MapInfoResult(c.result), c.info);
        EXPECT_EQ(CPIGlue_MapBlondieResult(c.result), c.blondie);
    }
}
