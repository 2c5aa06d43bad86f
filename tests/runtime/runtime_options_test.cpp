/*
 * Checks two settings records: the defaults a fresh one holds, the sizes worked out from its
 * segment settings, and the way it takes an address list. Nearly all the tests edit a record of
 * their own from Create(), so what they set stays out of the process-wide Instance(). The derived
 * sizes have no setters in use here; they are steered through the segment size and the segments
 * per packet. Two settings, the socket buffer size and the database password, accept a value but
 * do not give it back.
 */
#include "runtime/runtime_options.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineRuntimeOptions, DerivedSizesFollowSegmentSettings)
{
    struct Case {
        uint32_t segmentSize;
        uint32_t segmentsPerPacket;
        uint32_t maxPacketData, maxIncoming, receiveBuffer, block, ioBuffer, pool;
    };
    // The figures of each row build on one another. For the defaults, 1460 * 89 - 64 = 129876 is
    // the packet data; four times that is the incoming limit, eight times the receive buffer and
    // twice the block. The I/O buffer fits the block plus a fifth, cut to whole 4096-byte pages:
    // 259752 * 1.2 is a little over 76 pages, so 311296. The pool is 20 of those, which equals the
    // default 12 output and 8 input buffers together.
    const Case cases[] = {
        {1460, 89, 129876, 519504, 1039008, 259752, 311296, 6225920},  // the defaults
        {1000, 89, 88936, 355744, 711488, 177872, 212992, 4259840},
        {1460, 1, 1396, 5584, 11168, 2792, 0, 0},  // under one page: rounds down to 0
    };
    for (const auto& c : cases) {
        auto options = tPrf_EngineRuntimeConfigOptions::Create();
        // Both settings go in before anything is read, because every size below depends on their
        // product.
        options->SetSegmentSize(c.segmentSize);
        options->SetSegmentsPerPacket(c.segmentsPerPacket);
        EXPECT_EQ(options->GetMaxPacketDataSize(), c.maxPacketData) << c.segmentSize;
        EXPECT_EQ(options->GetMaxIncomingPacketSize(), c.maxIncoming);
        EXPECT_EQ(options->GetPacketReceiveBufferSize(), c.receiveBuffer);
        EXPECT_EQ(options->GetBlockBufferSize(), c.block);
        EXPECT_EQ(options->GetIOBufferSize(), c.ioBuffer);
        EXPECT_EQ(options->GetIOPoolSize(), c.pool);
    }
}

// A changed default has to be changed here too, and in the first row of the size table if it feeds
// a derived size.
TEST(EngineRuntimeOptions, FreshRecordHoldsTheDefaults)
{
    const auto o = tPrf_EngineRuntimeConfigOptions::Create();
    EXPECT_EQ(o->GetDatabaseText(), "");
    EXPECT_EQ(o->GetDBMSType(), 11);
    EXPECT_EQ(o->GetDatabaseName(), "VdDatabase");
    EXPECT_EQ(o->GetDatabaseUser(), "root");
    EXPECT_EQ(o->GetDatabaseHost(), "localhost");
    EXPECT_EQ(o->GetLocalEnvironment(), 5);
    EXPECT_EQ(o->GetLocalProtocolVersion(), 56);
    EXPECT_EQ(o->GetLocalProductCode(), 49);
    EXPECT_EQ(o->GetConnectPacketWord(), 22);
    EXPECT_EQ(o->GetLocalProductName(), "Harbour Conduit 1.0");
    EXPECT_EQ(o->GetSegmentSize(), 1460u);
    EXPECT_EQ(o->GetSegmentsPerSend(), 11u);
    EXPECT_EQ(o->GetSendBufferSize(), 262144u);
    EXPECT_EQ(o->GetReceiveBufferSize(), 262144u);
    EXPECT_EQ(o->GetUDTMaximumSegmentSize(), 1500u);
    EXPECT_EQ(o->GetSegmentsPerPacket(), 89u);
    EXPECT_EQ(o->GetConnectBufferPackets(), 3u);
    EXPECT_EQ(o->GetPacketPassTimeLimit(), 500000.0);
    EXPECT_FALSE(o->GetGrowReceiveBuffer());
    EXPECT_EQ(o->GetOutputBufferCount(), 12u);
    EXPECT_EQ(o->GetInputBufferCount(), 8u);
    EXPECT_FALSE(o->GetRebalanceIOBuffers());
    EXPECT_TRUE(o->GetUnbufferedFileIO());
    EXPECT_FALSE(o->GetAlwaysChecksumPackets());
    EXPECT_FALSE(o->GetDebugNoDiskRead());
    EXPECT_FALSE(o->GetDebugNoDiskWrite());
    EXPECT_TRUE(o->GetUseDownloadSuffix());
    EXPECT_FALSE(o->GetRecordSessions());
    EXPECT_FALSE(o->GetIncludeSenderInGroups());
    EXPECT_TRUE(o->GetWarnOnRefusedSend());
    EXPECT_EQ(o->GetConnectAddress(), "");
}

TEST(EngineRuntimeOptions, SocketBufferSizeIsLeftToModernSystems)
{
    auto o = tPrf_EngineRuntimeConfigOptions::Create();
    EXPECT_EQ(o->GetSocketBufferSize(), 0u);
    // The setter takes the value, yet the getter still answers 0.
    o->SetSocketBufferSize(65536);
    EXPECT_EQ(o->GetSocketBufferSize(), 0u);
    // The rule itself, apart from the running system: with 5 as the second argument the size
    // passes through, with 6 it becomes 0.
    EXPECT_EQ(tPrf_EngineRuntimeConfigOptions::SocketBufferSizeFor(256960, 5), 256960u);
    EXPECT_EQ(tPrf_EngineRuntimeConfigOptions::SocketBufferSizeFor(65536, 6), 0u);
}

TEST(EngineRuntimeOptions, KeepsNoDatabasePassword)
{
    auto o = tPrf_EngineRuntimeConfigOptions::Create();
    EXPECT_EQ(o->GetDatabasePassword(), "");
    o->SetDatabasePassword("secret");
    // The setter drops the text, so no caller can read a password back from the record.
    EXPECT_EQ(o->GetDatabasePassword(), "");
}

TEST(EngineRuntimeOptions, AddressList)
{
    auto o = tPrf_EngineRuntimeConfigOptions::Create();
    // A fresh list is not empty: it holds the one entry "undefined". Lookups compare whole entries
    // and mind the case.
    EXPECT_TRUE(o->IsInAddressList("undefined"));
    EXPECT_FALSE(o->IsInAddressList("Undefined"));
    EXPECT_FALSE(o->IsInAddressList(""));
    // An index past the end gives an empty text, not an error.
    EXPECT_EQ(o->GetAddress(5), "");

    o->SetAddressList("");
    // An empty text brings back the single "undefined" entry, not an empty list or one empty
    // entry.
    EXPECT_EQ(o->GetAddressList(), std::vector<std::string>{"undefined"});

    struct Case {
        const char* text;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"10.0.0.1, 10.0.0.2,10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"a,", {"a", ""}},         // the piece after the final comma counts
        {"  a , b", {"a ", "b"}},  // only leading blanks go
        {"host", {"host"}},
    };
    // One record serves all rows, so each row also shows that a new text replaces the earlier list
    // instead of adding to it.
    for (const auto& c : cases) {
        o->SetAddressList(c.text);
        EXPECT_EQ(o->GetAddressList(), c.entries) << c.text;
    }
    o->SetAddressList("10.0.0.1, 10.0.0.2");
    // Indexes count from 0, so 1 is the second entry, stored without the blank that followed the
    // comma.
    EXPECT_EQ(o->GetAddress(1), "10.0.0.2");
    EXPECT_TRUE(o->IsInAddressList("10.0.0.2"));
    EXPECT_FALSE(o->IsInAddressList(" 10.0.0.2"));
    EXPECT_FALSE(o->IsInAddressList("undefined"));
}

TEST(RuntimeOptions, FreshRecordHoldsTheDefaults)
{
    auto o = tPrf_RuntimeConfigOptions::Create();
    EXPECT_FALSE(o->GetDisplayTransferStats());
    EXPECT_TRUE(o->GetDefaultWebContactFtpOk());
    EXPECT_TRUE(o->GetEnforceStrongPasswords());
    EXPECT_EQ(o->GetLogAgeingInterval(), 1800);
    EXPECT_EQ(o->GetLogAgeingBatchSeconds(), 2);
    EXPECT_EQ(o->GetFilesAgeingBatchSeconds(), 1);
    EXPECT_FALSE(o->GetLogAgeingDisabled());
    EXPECT_TRUE(o->GetAllowUnicodeFileNames());
    EXPECT_TRUE(o->GetAllowPrivateUseNameChars());
    EXPECT_FALSE(o->GetUseLocalFileTimes());
    EXPECT_EQ(o->GetDefaultRemoteAuthMethod(), 0u);
    EXPECT_EQ(o->GetSendOrderPreference(), 0);
    EXPECT_EQ(o->GetIgnoredFolderEntryName(), "");
    o->SetDisplayTransferStats(true);
    EXPECT_TRUE(o->GetDisplayTransferStats());
}

TEST(RuntimeOptions, ProcessInstancesAreSingle)
{
    EXPECT_EQ(&tPrf_RuntimeConfigOptions::Instance(), &tPrf_RuntimeConfigOptions::Instance());
    EXPECT_EQ(&tPrf_EngineRuntimeConfigOptions::Instance(), &tPrf_EngineRuntimeConfigOptions::Instance());
    // Holds only while nothing in the process has changed the shared record's segment settings
    // before this test runs.
    EXPECT_EQ(tPrf_EngineRuntimeConfigOptions::Instance().GetIOPoolSize(), 6225920u);
}

}  // namespace
