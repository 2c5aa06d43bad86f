/*
 * Checks the objects and constants that the program sets up as it starts: byte units, sidecar
 * header values, a named event and texts from the string table. The event is made by
 * InitStartupObjects() and can be opened by name from elsewhere until it is closed.
 */
#include "runtime/startup_objects.h"

#include "support/program_dirs.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(StartupObjects, ByteSizeUnitsAreExactPowersOfTwo)
{
    // Exact comparison is right here, since a double holds a power of two without rounding, even
    // 2^80, which no 64-bit integer can.
    EXPECT_EQ(kBytesPerMB, std::ldexp(1.0, 20));
    EXPECT_EQ(kBytesPerGB, std::ldexp(1.0, 30));
    EXPECT_EQ(kBytesPerTB, std::ldexp(1.0, 40));
    EXPECT_EQ(kBytesPerPB, 1125899906842624.0);
    EXPECT_EQ(kBytesPerYB, std::ldexp(1.0, 80));
}

TEST(StartupObjects, SidecarConstantsAreStoredInNetworkOrder)
{
    unsigned char magic[4], version[2];
    // Looks at the bytes in memory, because these are what must come out the same on any host; as
    // a number, the magic reads differently on a little-endian machine.
    std::memcpy(magic, &gSidecarMagic, 4);
    std::memcpy(version, &gSidecarVersion, 2);
    EXPECT_EQ(magic[0], 0x03);
    EXPECT_EQ(magic[1], 0x68);
    EXPECT_EQ(magic[2], 0x10);
    EXPECT_EQ(magic[3], 0x93);
    EXPECT_EQ(version[0], 0x01);
    EXPECT_EQ(version[1], 0x02);
}

TEST(StartupObjects, ReadyEventExistsUnsetAfterStart)
{
    // Has to come before the start-up call, so that the event is made in the test's own folders.
    ScopedProgramDirs dirs;
    InitStartupObjects();
    ASSERT_NE(gAssistantReadyEvent(), nullptr);
    EXPECT_FALSE(gAssistantReadyEvent()->IsSet());

    // A second handle opened by name stands for the other side; setting the event through the
    // first must show here.
    auto proxySide = plat::NamedEvent::Open(kAssistantReadyEventName);
    ASSERT_NE(proxySide, nullptr);
    ASSERT_TRUE(gAssistantReadyEvent()->Set());
    // A wait of 0 does not block, so the event must be set already.
    EXPECT_TRUE(proxySide->Wait(0));
    CloseAssistantReadyEvent();
    EXPECT_EQ(gAssistantReadyEvent(), nullptr);
}

TEST(StartupObjects, TextsComeFromTheStringTable)
{
    EXPECT_STREQ(gAssistantStatusTexts(kStatusBuildingList).GetCString(), "Building file list...");
    EXPECT_STREQ(gContactStoreTexts(68).GetCString(), "Generic Web Client");
    // The product marker stands replaced by the product's name.
    EXPECT_STREQ(gChecksumWarningText().GetCString(),
                 "Vondrel Assistant received a packet with an incorrect checksum on a connection method which "
                 "should not deliver incorrect packets.");
}

}  // namespace
