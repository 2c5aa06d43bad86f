// The tool table, handles and the interface's own results and texts.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "cpi/cpi.h"
#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "support/pascal_text.h"

namespace {

// Drives the CPI_ calls from the outside, against the tool table and against handles made from it.
// The suite initialises the TCP and UDT libraries once, then a typical test looks a tool up by
// display name, passes that index to CPI_New, works on the handle and ends with CPI_Dispose. Other
// tests cover what callers get without a handle: answers to null, the text of a failed creation
// and a one-step configuration by tool index. The tests share process-wide state, namely the tool
// list and the registered secure tool factory, so whatever a test changes there has to be put
// back.
class CpiTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitTCPLibrary();
        InitUDTLibrary();
    }
    // Runs even when an ASSERT ends a test early, because ASSERT only returns from the test body.
    void TearDown() override { (void)CPI_DisposeToolList(); }
};

TEST_F(CpiTable, SortedByDisplayNameWithIndexes)
{
    int16_t count = 0;
    const CPIToolEntry* table = nullptr;
    ASSERT_EQ(CPI_GetToolList(count, table), 0);
    // Has to be an ASSERT: the loop below reads table[0] to table[2] and would run past the end of
    // a shorter table.
    ASSERT_EQ(count, 3);
    struct Expect {
        const char* display;
        const char* tool;
        uint16_t id;
        int16_t flags;
    } expected[] = {
        {"UDT", "CMUDT", 2506, 0x14D7}, {"TCP/IP", "CMTCP", 2501, 0x05D7}, {"TCP/IP Secure", "CMSSL", 2505, 0x0DD7}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PascalText(table[i].displayName), expected[i].display);
        EXPECT_EQ(PascalText(table[i].displayName2), expected[i].display);
        EXPECT_STREQ(table[i].toolName, expected[i].tool);
        EXPECT_EQ(table[i].toolId, expected[i].id);
        EXPECT_EQ(table[i].toolId2, expected[i].id);
        EXPECT_EQ(table[i].flags, expected[i].flags);
        // Position, stored index and lookup by name must agree, because callers pass the result of
        // CPI_FindToolIndex straight to CPI_New.
        EXPECT_EQ(table[i].index, i);
        EXPECT_EQ(table[i].version, 800);
        EXPECT_EQ(CPI_FindToolIndex(expected[i].display), i);
    }
    EXPECT_EQ(CPI_FindToolIndex("Carrier pigeon"), -1);
}

TEST_F(CpiTable, NullHandlesAnswerMinusOne)
{
    int32_t n = 5;
    uint32_t status = 9;
    // Starts non-empty so that the check for "" further down cannot pass on an untouched buffer.
    char text[16] = "x";
    std::string answer;
    EXPECT_EQ(CPI_Open(nullptr), -1);
    EXPECT_EQ(CPI_Listen(nullptr), -1);
    EXPECT_EQ(CPI_Accept(nullptr), -1);
    EXPECT_EQ(CPI_Abort(nullptr), -1);
    EXPECT_EQ(CPI_Close(nullptr, 0), -1);
    EXPECT_EQ(CPI_Status(nullptr, n, status), -1);
    EXPECT_EQ(CPI_Read(nullptr, text, n), -1);
    EXPECT_EQ(CPI_Write(nullptr, text, n), -1);
    EXPECT_EQ(CPI_Validate(nullptr), -1);
    EXPECT_EQ(CPI_Default(nullptr), -1);
    EXPECT_EQ(CPIBlondie(nullptr, text, sizeof text), -1);
    EXPECT_EQ(CPI_GetInfo(nullptr, "PORT", answer), -1);
    // Zero is also the valid index of UDT, so this answer alone does not tell a null handle from a
    // UDT one.
    EXPECT_EQ(CPI_GetToolIndex(nullptr), 0);
    EXPECT_EQ(CPI_GetToolFlags(nullptr), 0);
    CPI_GetStatusText(nullptr, text, sizeof text);
    EXPECT_STREQ(text, "");
    // These last two calls return nothing to compare; the test only shows that they come back from
    // a null handle.
    CPI_Idle(nullptr);
    CPI_Dispose(nullptr);
}

TEST_F(CpiTable, HandleOfEachStreamTool)
{
    for (const char* name : {"TCP/IP", "UDT"}) {
        SCOPED_TRACE(name);
        // Starts as true, so the check below proves that CPI_New wrote the flag.
        bool failed = true;
        Str255 failure = {};
        tCPIPtr conn = CPI_New(CPI_FindToolIndex(name), &failed, failure, nullptr, nullptr);
        ASSERT_NE(conn, nullptr);
        EXPECT_FALSE(failed);
        EXPECT_EQ(CPI_GetToolIndex(conn), CPI_FindToolIndex(name));
        Str255 current = {};
        // The current tool follows the latest CPI_New: the second pass must see the name change
        // from TCP/IP to UDT.
        EXPECT_EQ(CPI_GetCurrentToolName(current, sizeof current), 0);
        EXPECT_EQ(PascalText(current), name);

        // The name alone, as the session layer asks for its error texts.
        Str255 display = {};
        // The size counts the length byte, so 4 leaves room for three characters: "TCP/IP" is cut
        // to "TCP", while "UDT" just fits. The null configuration buffer of size 0 asks for no
        // configuration text.
        EXPECT_EQ(CPI_GetConfig(conn, nullptr, 0, display, 4), 0);
        EXPECT_EQ(PascalText(display), std::string(name).substr(0, 3));

        EXPECT_EQ(CPI_SetConfig(conn, "10.1.2.3#6000"), 0);
        char config[64] = {};
        EXPECT_EQ(CPI_GetConfig(conn, config, sizeof config, nullptr, 0), 0);
        EXPECT_STREQ(config, "10.1.2.3#6000");
        EXPECT_EQ(CPI_Validate(conn), 0);
        // Drops the address as well as the port, which is why the text becomes "#50000" and why
        // the first CPI_Open below has no address to call.
        EXPECT_EQ(CPI_Default(conn), 0);
        EXPECT_EQ(CPI_GetConfig(conn, config, sizeof config, nullptr, 0), 0);
        EXPECT_STREQ(config, "#50000");
        EXPECT_EQ(CPI_ChooseCall(conn), -2);
        EXPECT_EQ(CPI_ChooseListen(conn), -2);

        std::string answer;
        EXPECT_EQ(CPI_GetInfo(conn, "PORT", answer), 0);
        EXPECT_EQ(answer, "50000");
        // 13 means the key is known but has no value yet, here because there is no connection; 12
        // means the tool does not know the key at all.
        EXPECT_EQ(CPI_GetInfo(conn, "CONREMOTEIPADDR", answer), 13);
        EXPECT_EQ(CPI_GetInfo(conn, "COLOUR", answer), 12);

        // Nothing open yet: writes and reads are refused.
        int32_t length = 4;
        EXPECT_EQ(CPI_Write(conn, "abcd", length), 4);
        char buffer[8];
        EXPECT_EQ(CPI_Read(conn, buffer, length), 1);
        // The length is both request and result: 4 bytes were asked for and none arrived.
        EXPECT_EQ(length, 0);
        // Open without an address gives 4; an unknown host 1103.
        EXPECT_EQ(CPI_Open(conn), 4);
        EXPECT_EQ(CPI_SetConfig(conn, "no-such-host.invalid#9"), 0);
        EXPECT_EQ(CPI_Open(conn), 1103);
        // Its text names the host, for the error a page hears.
        char error[256] = {};
        CPI_GetError(conn, error, sizeof error);
        EXPECT_STREQ(error, "No address could be found for the host name \"no-such-host.invalid\".");
        CPI_Dispose(conn);
    }
}

TEST_F(CpiTable, GetInfoOnlyForToolsThatOfferIt)
{
    tCPIPtr conn = CPI_New(CPI_FindToolIndex("TCP/IP"), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    // CPI_GetInfo must check the slot before calling through it, and answers 7 when it is empty.
    conn->entries.GetInfo = nullptr;  // as a tool without the GetInfo flag
    std::string answer;
    EXPECT_EQ(CPI_GetInfo(conn, "PORT", answer), 7);
    conn->entries.SetThrottleRateInfo = nullptr;
    EXPECT_EQ(CPI_SetThrottleRateInfo(conn, ThrottleSettings{}), 7);
    CPI_Dispose(conn);
}

TEST_F(CpiTable, ErrToStrFallbacks)
{
    tCPIPtr conn = CPI_New(CPI_FindToolIndex("TCP/IP"), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    struct Case {
        int16_t code;
        const char* text;
    } cases[] = {
        {1, "Attempt failed"},
        {2, "Attempt failed"},
        {3, "Attempt timed out"},
        {4, ""},
        {7, "Request not supported by connection tool"},
        {8, "No connection tools installed"},
        {10, "Invalid configuration"},
        {12, "Requested information is not supported by connection tool."},
        {13, "Requested information is not available from connection tool."},
        {-2, "An unknown error occurred while configuring the tool."},
        {10061, "The connection was refused or reset by the remote host."},
        {10048, "The address is already in use."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A copy, because CPI_ErrToStr takes the code by reference and can change it, as the
        // failed creation test shows.
        int16_t code = c.code;
        Str255 text = {};
        (void)CPI_ErrToStr(conn, code, text, sizeof text);
        EXPECT_EQ(PascalText(text), c.text);
    }
    CPI_Dispose(conn);
}

// A secure tool that cannot initialise: its failure text goes out once.
class FailingTool : public CMObject {
public:
    using CMObject::CMObject;
    void Idle() override {}
    // This result makes CPI_New fail. The generic text for 3 is "Attempt timed out", so seeing "no
    // identity" proves that the tool's own text was used.
    CPIErr Initialize() override { return 3; }
    CPIErr Cleanup() override { return 0; }
    CPIErr ChooseCall() override { return 2; }
    CPIErr ChooseListen() override { return 2; }
    CPIErr GetConfig(char*, uint16_t, StringPtr, uint16_t) override { return 0; }
    CPIErr SetConfig(const char*) override { return 0; }
    CPIErr SetConfigFromStream(std::istream&) override { return 0; }
    void Default() override {}
    CPIErr Validate() override { return 0; }
    CPIErr Blondie(char*, uint16_t) override { return 0; }
    CPIErr Open(uint16_t, uint32_t) override { return 0; }
    CPIErr Listen() override { return 0; }
    CPIErr Close(int16_t) override { return 0; }
    CPIErr Abort() override { return 0; }
    CPIErr Accept(bool) override { return 0; }
    CPIErr CPIErrToStr(int16_t&, StringPtr text, uint16_t) override
    {
        // A Pascal string: the length byte 0x0b (11), then 11 characters, 12 bytes in all without
        // the closing null. The escape ends at "n" only because that is not a hex digit; a text
        // starting with a to f would be swallowed into it.
        std::memcpy(text, "\x0bno identity", 12);
        return 0;
    }
    void GetStatusText(char*, uint16_t) override {}
    void GetError(char*, uint16_t) override {}
    CPIErr Status(int32_t&, uint32_t&) override { return 0; }
    CPIErr Write(const void*, int32_t&) override { return 0; }
    CPIErr Read(void*, int32_t&) override { return 0; }
    CPIErr GetInfo(const char*, std::string&) override { return 12; }
    CPIErr SetThrottleRateInfo(const ThrottleSettings&) override { return 0; }
    CPIErr GetThrottleRateInfo(ThrottleReport&, double) override { return 0; }
};

TEST_F(CpiTable, FailedNewHandsItsTextOutOnce)
{
    int16_t secure = CPI_FindToolIndex("TCP/IP Secure");
    // No TLS library registered: the tool is listed but cannot be made.
    CMSecureToolFactory before = RegisterSecureToolFactory(nullptr);
    bool failed = false;
    EXPECT_EQ(CPI_New(secure, &failed, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(failed);

    (void)RegisterSecureToolFactory([](uint16_t id, CPINotifyProc notify, CPIContext context) -> CMObject* {
        return new FailingTool(id, notify, context);
    });
    Str255 failure = {};
    EXPECT_EQ(CPI_New(secure, &failed, failure, nullptr, nullptr), nullptr);
    EXPECT_EQ(PascalText(failure), "no identity");
    int16_t code = 0;
    Str255 text = {};
    // With no handle the call still returns -1 and sets the code to -1, yet it delivers the text
    // kept from the failed CPI_New. Having copied that text into failure did not use it up.
    EXPECT_EQ(CPI_ErrToStr(nullptr, code, text, sizeof text), -1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(PascalText(text), "no identity");
    // A fresh buffer, as the old one still holds "no identity" and would hide whether the second
    // call delivers anything.
    Str255 again = {};
    code = 0;
    EXPECT_EQ(CPI_ErrToStr(nullptr, code, again, sizeof again), -1);
    EXPECT_EQ(PascalText(again), "");
    (void)RegisterSecureToolFactory(before);
}

TEST_F(CpiTable, SetAndGetConfigFromStream)
{
    std::istringstream in("server.example\n6001");
    char text[64] = {};
    // Takes a tool index instead of a handle, so there is nothing to dispose of here. The two
    // lines of the stream, host and port, come back joined as "server.example#6001".
    EXPECT_EQ(CPI_SetAndGetConfig(CPI_FindToolIndex("TCP/IP"), in, text, sizeof text), 0);
    EXPECT_STREQ(text, "server.example#6001");
}

}  // namespace
