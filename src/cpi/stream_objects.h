// The connection objects of the two stream tools: TCPObject ("TCP/IP", tool
// 2501) and UDTObject ("UDT", tool 2506).
//
// A NetStreamObject owns its address configuration and its NetStream and
// carries out each CMObject operation on one of them; the two tools differ
// only in the socket provider they give the stream and in their display
// name. The TLS tool owns a TCPObject and drives it through the same
// operations; the accessors below give it the stream's addresses.
//
// Operations on an object whose stream or configuration is missing (before
// Initialize) return 2 and do nothing. Threads: as CMObject.
#pragma once

#include <memory>
#include <string>

#include "cpi/cpi.h"
#include "cpi/net_stream.h"
#include "cpi/tcp_library.h"

class NetStreamObject : public CMObject {
public:
    NetStreamObject(uint16_t toolId, CPINotifyProc notify, CPIContext context) : CMObject(toolId, notify, context) {}
    // Deletes the stream first, then the configuration.
    ~NetStreamObject() override;

    void Idle() override;
    CPIErr Cleanup() override;
    [[nodiscard]] CPIErr ChooseCall() override { return kCPIConfigureFailed; }
    [[nodiscard]] CPIErr ChooseListen() override { return kCPIConfigureFailed; }
    [[nodiscard]] CPIErr GetConfig(char* text, uint16_t size, StringPtr name, uint16_t nameSize) override;
    [[nodiscard]] CPIErr SetConfig(const char* text) override;
    [[nodiscard]] CPIErr SetConfigFromStream(std::istream& in) override;
    void Default() override;
    [[nodiscard]] CPIErr Validate() override { return 0; }
    [[nodiscard]] CPIErr Blondie(char* text, uint16_t size) override;
    [[nodiscard]] CPIErr Open(uint16_t localPort, uint32_t localAddress) override;
    [[nodiscard]] CPIErr Listen() override;
    CPIErr Close(int16_t reason) override;
    CPIErr Abort() override;
    [[nodiscard]] CPIErr Accept(bool cancelListener) override;
    CPIErr CPIErrToStr(int16_t& code, StringPtr text, uint16_t size) override;
    void GetStatusText(char* text, uint16_t size) override;
    void GetError(char* text, uint16_t size) override;
    [[nodiscard]] CPIErr Status(int32_t& bytesAvailable, uint32_t& status) override;
    [[nodiscard]] CPIErr Write(const void* data, int32_t& length) override;
    [[nodiscard]] CPIErr Read(void* buffer, int32_t& length) override;
    [[nodiscard]] CPIErr GetInfo(const char* key, std::string& answer) override;
    [[nodiscard]] CPIErr SetThrottleRateInfo(const ThrottleSettings& settings) override;
    [[nodiscard]] CPIErr GetThrottleRateInfo(ThrottleReport& report, double intervalMicros) override;
    void SetReadySignal(CPIReadySignal* signal) override;
    bool WaitForActivity(uint32_t milliseconds) override;
    void Wake() override;

    // The display name as a length-prefixed string, cut to size - 1
    // characters; nothing without a buffer.
    virtual void ToolDisplayName(StringPtr name, uint16_t size) const = 0;
    // The stream's text for `code`.
    CPIErr ErrorTextString(int16_t& code, std::string& text);

    // For the TLS object; 0 without a stream.
    SocketProvider* StreamProvider() const { return mStream ? mStream->Provider() : nullptr; }
    uint16_t RemotePort() const { return mStream ? mStream->RemotePort() : 0; }
    uint32_t RemoteAddress() const { return mStream ? mStream->RemoteAddress() : 0; }
    uint16_t LocalPort() const { return mStream ? mStream->LocalPort() : 0; }
    uint32_t LocalAddress() const { return mStream ? mStream->LocalAddress() : 0; }
    void ListeningText(char* text, uint16_t size) const;
    NetStream* Stream() const { return mStream.get(); }
    TCPConfiguration* Configuration() const { return mConfiguration.get(); }

protected:
    // Makes the configuration and a stream over `provider`; the stream's
    // Initialize code.
    [[nodiscard]] CPIErr InitializeWith(std::unique_ptr<SocketProvider> provider);

private:
    std::unique_ptr<TCPConfiguration> mConfiguration;
    std::unique_ptr<NetStream> mStream;
};

class TCPObject final : public NetStreamObject {
public:
    TCPObject(uint16_t toolId, CPINotifyProc notify, CPIContext context) : NetStreamObject(toolId, notify, context) {}
    [[nodiscard]] CPIErr Initialize() override;
    void ToolDisplayName(StringPtr name, uint16_t size) const override;
};

class UDTObject final : public NetStreamObject {
public:
    UDTObject(uint16_t toolId, CPINotifyProc notify, CPIContext context) : NetStreamObject(toolId, notify, context) {}
    [[nodiscard]] CPIErr Initialize() override;
    void ToolDisplayName(StringPtr name, uint16_t size) const override;
};
