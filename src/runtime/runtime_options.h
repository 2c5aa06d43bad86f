// The engine's option records: the database settings and the sizes, versions
// and switches of the connection, session and transfer layers
// (tPrf_EngineRuntimeConfigOptions), and the switches of the contact store, the
// file and log records, the file layer and the transfer engine
// (tPrf_RuntimeConfigOptions).
//
// One instance of each serves the process (Instance()). They hold fixed
// defaults; only the setters below change them, at start-up on the main
// thread, before other threads read them. They have no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class tPrf_EngineRuntimeConfigOptions {
public:
    tPrf_EngineRuntimeConfigOptions();
    virtual ~tPrf_EngineRuntimeConfigOptions();

    // The process's record, built on first use.
    static tPrf_EngineRuntimeConfigOptions& Instance();
    // A separate record with the defaults.
    static std::unique_ptr<tPrf_EngineRuntimeConfigOptions> Create();

    // Database settings. The record keeps no password.
    std::string GetDatabaseText() const { return mDatabaseText; }
    int32_t GetDBMSType() const { return mDBMSType; }
    std::string GetDatabaseName() const { return mDatabaseName; }
    std::string GetDatabaseUser() const { return mDatabaseUser; }
    std::string GetDatabaseHost() const { return mDatabaseHost; }
    std::string GetDatabasePassword() const { return std::string(); }
    void SetDatabasePassword(const std::string&) {}

    // Identity sent in the version exchange and the connect packets.
    uint16_t GetLocalEnvironment() const { return mLocalEnvironment; }
    uint16_t GetLocalProtocolVersion() const { return mLocalProtocolVersion; }
    uint16_t GetLocalProductCode() const { return mLocalProductCode; }
    int32_t GetConnectPacketWord() const { return mConnectPacketWord; }
    std::string GetLocalProductName() const { return mLocalProductName; }

    // Connection sizes.
    uint32_t GetSegmentSize() const { return mSegmentSize; }
    uint32_t GetSegmentsPerSend() const { return mSegmentsPerSend; }
    uint32_t GetSendBufferSize() const { return mSendBufferSize; }
    uint32_t GetReceiveBufferSize() const { return mReceiveBufferSize; }
    uint32_t GetSocketBufferSize() const { return mSocketBufferSize; }
    uint32_t GetUDTMaximumSegmentSize() const { return mUDTMaximumSegmentSize; }
    uint32_t GetSegmentsPerPacket() const { return mSegmentsPerPacket; }

    // Sizes derived from the segment size and the segments per packet.
    uint32_t GetMaxPacketDataSize() const { return mMaxPacketDataSize; }
    uint32_t GetMaxIncomingPacketSize() const { return mMaxIncomingPacketSize; }
    uint32_t GetConnectBufferPackets() const { return mConnectBufferPackets; }
    uint32_t GetPacketReceiveBufferSize() const { return mPacketReceiveBufferSize; }
    double GetPacketPassTimeLimit() const { return mPacketPassTimeLimit; }
    bool GetGrowReceiveBuffer() const { return mGrowReceiveBuffer; }
    uint32_t GetBlockBufferSize() const { return mBlockBufferSize; }
    uint32_t GetIOBufferSize() const { return mIOBufferSize; }
    uint32_t GetOutputBufferCount() const { return mOutputBufferCount; }
    uint32_t GetInputBufferCount() const { return mInputBufferCount; }
    uint32_t GetIOPoolSize() const { return mIOPoolSize; }

    // Transfer switches.
    bool GetRebalanceIOBuffers() const { return mRebalanceIOBuffers; }
    bool GetUnbufferedFileIO() const { return mUnbufferedFileIO; }
    bool GetAlwaysChecksumPackets() const { return mAlwaysChecksumPackets; }
    bool GetDebugNoDiskRead() const { return mDebugNoDiskRead; }
    bool GetDebugNoDiskWrite() const { return mDebugNoDiskWrite; }
    bool GetUseDownloadSuffix() const { return mUseDownloadSuffix; }
    bool GetRecordSessions() const { return mRecordSessions; }
    bool GetIncludeSenderInGroups() const { return mIncludeSenderInGroups; }
    bool GetWarnOnRefusedSend() const { return mWarnOnRefusedSend; }
    std::string GetConnectAddress() const { return mConnectAddress; }

    // Store the value and recompute the derived sizes.
    void SetSegmentSize(uint32_t value);
    void SetSegmentsPerPacket(uint32_t value);
    // Stores the value, or 0 where the system tunes socket buffers itself.
    void SetSocketBufferSize(uint32_t value);

    // Refused peer addresses. SetAddressList cuts the text at commas (an
    // empty text changes nothing); GetAddress answers "" past the end;
    // IsInAddressList compares whole texts, case-sensitively.
    void SetAddressList(const std::string& commaSeparated);
    std::string GetAddress(size_t index) const;
    bool IsInAddressList(const std::string& address) const;
    std::vector<std::string> GetAddressList() const { return mAddressList; }

    // The socket buffer size the constructor asks for.
    static constexpr uint32_t kDefaultSocketBufferSize = 256960;
    // What SetSocketBufferSize stores on a system of the given major version:
    // from version 6 on the system sizes its socket buffers itself (0).
    static uint32_t SocketBufferSizeFor(uint32_t value, uint32_t majorVersion);

private:
    void ComputeDerivedSizes();

    std::string mDatabaseText;
    int32_t mDBMSType = 11;  // SQLite
    std::string mDatabaseName = "VdDatabase";
    std::string mDatabaseUser = "root";
    std::string mDatabaseHost = "localhost";
    uint16_t mLocalEnvironment = 5;
    uint16_t mLocalProtocolVersion = 56;
    uint16_t mLocalProductCode = 49;
    int32_t mConnectPacketWord = 22;
    std::string mLocalProductName;
    uint32_t mSegmentSize = 1460;
    uint32_t mSegmentsPerSend = 11;
    uint32_t mSendBufferSize = 262144;
    uint32_t mReceiveBufferSize = 262144;
    uint32_t mSocketBufferSize = 0;
    // UDT's own segment on Linux: a whole Ethernet frame. (1052 kept Windows
    // datagrams under its fast-send threshold; Linux has none, and at 1052 the
    // library's one sending thread, busy in the kernel for every datagram,
    // moves about a quarter less.) A peer that asks for less gets its own: UDT takes
    // the smaller segment of the two ends.
    uint32_t mUDTMaximumSegmentSize = 1500;
    uint32_t mSegmentsPerPacket = 89;
    uint32_t mMaxPacketDataSize = 0;
    uint32_t mMaxIncomingPacketSize = 0;
    uint32_t mConnectBufferPackets = 3;
    uint32_t mPacketReceiveBufferSize = 0;
    double mPacketPassTimeLimit = 500000.0;  // microseconds
    bool mGrowReceiveBuffer = false;
    uint32_t mBlockBufferSize = 0;
    uint32_t mIOBufferSize = 0;
    uint32_t mOutputBufferCount = 12;
    uint32_t mInputBufferCount = 8;
    uint32_t mIOPoolSize = 0;
    bool mRebalanceIOBuffers = false;
    bool mUnbufferedFileIO = true;
    bool mAlwaysChecksumPackets = false;
    bool mDebugNoDiskRead = false;
    bool mDebugNoDiskWrite = false;
    bool mUseDownloadSuffix = true;
    bool mRecordSessions = false;
    bool mIncludeSenderInGroups = false;
    std::vector<std::string> mAddressList{"undefined"};
    bool mWarnOnRefusedSend = true;
    std::string mConnectAddress;
};

class tPrf_RuntimeConfigOptions {
public:
    tPrf_RuntimeConfigOptions() = default;
    virtual ~tPrf_RuntimeConfigOptions();

    static tPrf_RuntimeConfigOptions& Instance();
    static std::unique_ptr<tPrf_RuntimeConfigOptions> Create();

    bool GetDisplayTransferStats() const { return mDisplayTransferStats; }
    bool GetDefaultWebContactFtpOk() const { return mDefaultWebContactFtpOk; }
    bool GetEnforceStrongPasswords() const { return mEnforceStrongPasswords; }
    int32_t GetLogAgeingInterval() const { return mLogAgeingInterval; }
    int32_t GetLogAgeingBatchSeconds() const { return mLogAgeingBatchSeconds; }
    int32_t GetFilesAgeingBatchSeconds() const { return mFilesAgeingBatchSeconds; }
    bool GetLogAgeingDisabled() const { return mLogAgeingDisabled; }
    bool GetAllowUnicodeFileNames() const { return mAllowUnicodeFileNames; }
    bool GetAllowPrivateUseNameChars() const { return mAllowPrivateUseNameChars; }
    bool GetUseLocalFileTimes() const { return mUseLocalFileTimes; }
    uint32_t GetDefaultRemoteAuthMethod() const { return mDefaultRemoteAuthMethod; }
    uint16_t GetSendOrderPreference() const { return mSendOrder; }
    std::string GetIgnoredFolderEntryName() const { return mIgnoredFolderEntryName; }

    // Set from "display_xfer_stats" of Assistant.cfg.
    void SetDisplayTransferStats(bool on) { mDisplayTransferStats = on; }

private:
    bool mDisplayTransferStats = false;
    bool mDefaultWebContactFtpOk = true;
    bool mEnforceStrongPasswords = true;
    int32_t mLogAgeingInterval = 1800;  // seconds
    int32_t mLogAgeingBatchSeconds = 2;
    int32_t mFilesAgeingBatchSeconds = 1;
    bool mLogAgeingDisabled = false;
    bool mAllowUnicodeFileNames = true;
    bool mAllowPrivateUseNameChars = true;
    bool mUseLocalFileTimes = false;
    uint32_t mDefaultRemoteAuthMethod = 0;
    uint16_t mSendOrder = 0;
    std::string mIgnoredFolderEntryName;
};
