#include "runtime/module_errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <new>
#include <thread>
#include <vector>

#include "runtime/guid.h"
#include "runtime/resource_strings.h"

namespace {

std::string TextOf(uint32_t code)
{
    char text[256];
    std::memset(text, 'z', sizeof text);
    request_module_error_string(code, text);
    EXPECT_NE(std::memchr(text, 0, sizeof text), nullptr);
    return text;
}

// Registers fakes for the duration of a test and removes them afterwards.
class ModuleTextTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (int16_t m : {1, 2, 3, 5, 6, 7, 9, 17, 19, 25, 26, 27, 29, 30, 37, 39, 42})
            RegisterModuleTextFunction(m, nullptr);
    }
};

TEST_F(ModuleTextTest, DispatchesToRegisteredFunctions)
{
    uint32_t seen = 0;
    ASSERT_TRUE(RegisterModuleTextFunction(3, [&](uint32_t code, char* text) {
        seen = code;
        std::snprintf(text, 256, "fs text %d", CodeOfError(code));
    }));
    EXPECT_EQ(TextOf(0x00030000), "fs text 0");  // module 3 with code 0 still goes to its function
    EXPECT_EQ(seen, 0x00030000u);
    EXPECT_EQ(TextOf(0x0003FFD5), "fs text -43");
    EXPECT_EQ(TextOf(0), "");  // module 0: empty, no call
    EXPECT_EQ(seen, 0x0003FFD5u);

    // One function may serve several modules (the connection layer's does).
    for (int16_t m : {5, 19, 25}) {
        ASSERT_TRUE(RegisterModuleTextFunction(m, [](uint32_t code, char* text) {
            std::snprintf(text, 256, "cm %d/%d", ModuleOfError(code), CodeOfError(code));
        }));
    }
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(19, 4)), "cm 19/4");
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(kMODULE_CM, -1)), "cm 5/-1");

    // A text function may itself ask the dispatcher (the transfer engine falls
    // back to the file layer's texts).
    ASSERT_TRUE(RegisterModuleTextFunction(kMODULE_PSD, [](uint32_t code, char* text) {
        request_module_error_string(SET_MODULE_ERROR(kMODULE_FILESYS, CodeOfError(code)), text);
    }));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(kMODULE_PSD, -43)), "fs text -43");
}

TEST_F(ModuleTextTest, ModulesWithoutTextGiveTheUnknownModuleText)
{
    EXPECT_EQ(TextOf(0xFFFFFFD5), "Unknown module [-1,65493] passed to request_module_error_string()");
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(43, 1)), "Unknown module [43,1] passed to request_module_error_string()");
    EXPECT_FALSE(RegisterModuleTextFunction(-1, [](uint32_t, char*) {}));
    EXPECT_FALSE(RegisterModuleTextFunction(43, [](uint32_t, char*) {}));
}

// The modules that raise codes all have texts: the identifier functions (40)
// their own, the file-adding module (11) the file layer's, registered at its start.
TEST_F(ModuleTextTest, EveryModuleThatRaisesCodesHasTexts)
{
    EXPECT_EQ(TextOf(kGUIDCreateFailed), "No unique identifier could be made: the system's random source failed.");
    EXPECT_EQ(TextOf(kGUIDConversionFailed),
              "The text is not a unique identifier of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.");
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(40, 7)), "Unique identifier error 7.");
    EXPECT_EQ(TextOf(0x000B0004), "");  // the file layer has not started here
    ASSERT_TRUE(RegisterModuleTextFunction(kMODULE_ADDFILES, [](uint32_t, char* text) { std::strcpy(text, "11"); }));
    EXPECT_EQ(TextOf(0x000B0004), "11");
    ASSERT_TRUE(RegisterModuleTextFunction(kMODULE_ADDFILES, nullptr));
}

TEST_F(ModuleTextTest, KnownModuleWithoutItsSubsystemGivesEmptyText)
{
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(7, 1)), "");
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(39, 5)), "");
    // A function that writes nothing leaves the text empty.
    ASSERT_TRUE(RegisterModuleTextFunction(17, [](uint32_t, char*) {}));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(17, 3)), "");
}

TEST_F(ModuleTextTest, AssistantStringTextIsCutAt255)
{
    ASSERT_TRUE(RegisterModuleStringFunction(
        37, [](uint32_t code, std::string& text) { text = std::string(300, 'a') + std::to_string(code); }));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(37, 56)), std::string(255, 'a'));
    ASSERT_TRUE(RegisterModuleStringFunction(37, [](uint32_t, std::string& text) { text = "short"; }));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(37, 1)), "short");
    // Removing the function leaves the module without text again.
    ASSERT_TRUE(RegisterModuleStringFunction(37, nullptr));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(37, 1)), "");
}

TEST_F(ModuleTextTest, ServerMessagesComeFromTheStringTable)
{
    // Module 42 texts are strings 42000 + code; the table has none, so empty.
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(42, 3)), "");
    ASSERT_TRUE(RegisterModuleTextFunction(42, [](uint32_t, char* text) { std::strcpy(text, "override"); }));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(42, 3)), "override");
    ASSERT_TRUE(RegisterModuleTextFunction(42, nullptr));
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(42, 3)), "");
}

// A Pascal string from text.
std::basic_string<unsigned char> PascalOf(const std::string& s)
{
    std::basic_string<unsigned char> p(1, static_cast<unsigned char>(s.size()));
    p.append(s.begin(), s.end());
    return p;
}

TEST_F(ModuleTextTest, ToolTextsAreKeptForTenSaves)
{
    const uint16_t first = save_module_error_string(-3, PascalOf("connection refused").c_str());
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(6, first)), "connection refused");
    int16_t number = 0;
    unsigned char text[256] = {0};
    ASSERT_TRUE(lookup_module_error_string(first, &number, text));
    EXPECT_EQ(number, -3);
    for (int i = 1; i < kToolTextSlots; ++i)
        save_module_error_string(static_cast<int16_t>(i), PascalOf("later").c_str());
    EXPECT_TRUE(lookup_module_error_string(first, &number, text));  // nine later saves: still there
    save_module_error_string(99, PascalOf("eleventh").c_str());
    number = 7;
    text[0] = 42;
    EXPECT_FALSE(lookup_module_error_string(first, &number, text));
    EXPECT_EQ(number, 7);  // outputs untouched
    EXPECT_EQ(text[0], 42);
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(6, first)), "");
}

TEST_F(ModuleTextTest, SerialsWrapAt32760)
{
    // Advance the ring to serial 32755.
    uint16_t serial = save_module_error_string(0, PascalOf("x").c_str());
    while (serial != 32754)
        serial = save_module_error_string(0, PascalOf("x").c_str());
    const uint16_t b = save_module_error_string(5, PascalOf("before the wrap").c_str());
    ASSERT_EQ(b, 32755);
    uint16_t last = b;
    for (int i = 0; i < 4; ++i)
        last = save_module_error_string(0, PascalOf("y").c_str());
    EXPECT_EQ(last, 32759);
    for (uint16_t expected = 0; expected <= 4; ++expected) {
        EXPECT_EQ(save_module_error_string(0, PascalOf("z").c_str()), expected);
    }
    int16_t number = 0;
    unsigned char text[256];
    ASSERT_TRUE(lookup_module_error_string(b, &number, text));  // serials 0..4 handed out: still kept
    EXPECT_EQ(number, 5);
    EXPECT_EQ(save_module_error_string(0, PascalOf("z").c_str()), 5);
    EXPECT_FALSE(lookup_module_error_string(b, &number, text));
    // Serials that are not among the last ten, and out-of-range ones, are not kept.
    EXPECT_FALSE(lookup_module_error_string(32000, &number, text));
    EXPECT_FALSE(lookup_module_error_string(40000, &number, text));
    EXPECT_FALSE(lookup_module_error_string(6, &number, text));
}

TEST_F(ModuleTextTest, ConcurrentUseIsSafe)
{
    // Registration happens at start, texts are asked for from any thread; the
    // ring and the table must stand concurrent use (checked under ThreadSanitizer).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const uint16_t serial =
                    save_module_error_string(static_cast<int16_t>(t), PascalOf("tool text").c_str());
                char text[256];
                request_module_error_string(SET_MODULE_ERROR(6, serial), text);
                request_module_error_string(SET_MODULE_ERROR(7, i), text);
                if (i % 50 == 0) RegisterModuleTextFunction(7, [](uint32_t, char* out) { std::strcpy(out, "seven"); });
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(TextOf(SET_MODULE_ERROR(7, 1)), "seven");
}

TEST(VDException, ThrowFormsAndCatchSites)
{
    try {
        ThrowVDException("result", "PH::trans_preidle", 0x50009);
        FAIL() << "no throw";
    } catch (const CVDException& e) {
        EXPECT_EQ(e.GetCode(), 0x50009u);
        EXPECT_EQ(e.GetMessage(), "Exception: result in PH::trans_preidle returned 0x50009");
    }
    try {
        ThrowVDException("x", "f", static_cast<uint32_t>(-43));
    } catch (const CVDException& e) {
        EXPECT_EQ(e.GetMessage(), "Exception: x in f returned 0xffffffd5");
    }

    // The catch-site convention: an exception gives its code, a bare code itself,
    // anything else the module's generic code.
    const auto catchSite = [](auto&& body) -> uint32_t {
        try {
            body();
            return 0;
        } catch (...) {
            return CodeOfCurrentException(0x10025);
        }
    };
    EXPECT_EQ(catchSite([] { ThrowIfError(0); }), 0u);
    EXPECT_EQ(catchSite([] { ThrowIfError(0x30001); }), 0x30001u);
    EXPECT_EQ(catchSite([] { ThrowVDException("a", "b", 0x10032); }), 0x10032u);
    EXPECT_EQ(catchSite([] { throw std::string("other"); }), 0x10025u);
    EXPECT_EQ(catchSite([] { throw std::bad_alloc(); }), 0x10025u);
    EXPECT_EQ(CodeOfCurrentException(0x50001), 0x50001u);  // no exception in flight

    const CVDException original("message", 7);
    const CVDException copy(original);  // rethrown copies keep both fields
    EXPECT_EQ(copy.GetMessage(), "message");
    EXPECT_EQ(copy.GetCode(), 7u);
}

TEST(ErrorCodes, BuildAndSplit)
{
    EXPECT_EQ(SET_MODULE_ERROR(kMODULE_FILESYS, -43), 0x0003FFD5u);
    EXPECT_EQ(SET_MODULE_ERROR(37, 56), 0x250038u);
    EXPECT_EQ(ModuleOfError(0xFFFFFFD5), -1);
    EXPECT_EQ(CodeOfError(0x0003FFD5), -43);
}

}  // namespace
