#include "cpi/ssl/ssl_tcp_transport.h"

#include "cpi/socket_provider.h"
#include "cpi/ssl/ssl_object_internal.h"
#include "cpi/stream_objects.h"

namespace {

// Buffer size of the configuration and address texts of the TCP tool.
constexpr uint16_t kTextSize = 768;

// The least size of each of the stream's rings. The TLS thread takes
// records from the receive ring and seals them into the send ring at the
// pace of its cipher; the stream's threads refill and empty the rings in
// halves (NetStream::ReadPart, WritePart). Rings of a few hundred records
// keep the TLS thread busy while those threads wait for their turn on a
// loaded machine, with few wake-ups per byte.
constexpr uint32_t kLeastRingBytes = 1u << 20;

class TCPTransport final : public SSLTransport {
public:
    explicit TCPTransport(uint16_t toolId) : mObject(std::make_unique<TCPObject>(toolId, nullptr, nullptr)) {}

    int16_t Initialize() override
    {
        const int16_t code = mObject->Initialize();
        // Rings that cannot grow still work, at their configured size.
        if (code == 0 && mObject->Stream() != nullptr) (void)mObject->Stream()->GrowRings(kLeastRingBytes);
        return code;
    }
    int16_t Cleanup() override { return mObject->Cleanup(); }
    void Idle() override { mObject->Idle(); }
    int16_t Open(uint16_t localPort, uint32_t localAddress) override { return mObject->Open(localPort, localAddress); }
    int16_t Listen() override { return mObject->Listen(); }
    int16_t Accept(bool cancelListener) override { return mObject->Accept(cancelListener); }
    int16_t Abort() override { return mObject->Abort(); }
    int16_t Close(int16_t value) override { return mObject->Close(value); }
    int16_t Status(int32_t& available, uint32_t& word) override { return mObject->Status(available, word); }
    int16_t Read(void* buffer, int32_t& length) override { return mObject->Read(buffer, length); }
    int16_t Write(const void* data, int32_t& length) override { return mObject->Write(data, length); }
    int16_t ReadPart(void* buffer, int32_t& length) override
    {
        NetStream* stream = mObject->Stream();
        return stream ? stream->ReadPart(buffer, length) : Read(buffer, length);
    }
    int16_t WritePart(const void* data, int32_t& length) override
    {
        NetStream* stream = mObject->Stream();
        return stream ? stream->WritePart(data, length) : Write(data, length);
    }
    void PushSend() override
    {
        if (NetStream* stream = mObject->Stream()) stream->PushSend();
    }

    int16_t GetConfig(std::string& text) override
    {
        char buffer[kTextSize] = "";
        const int16_t code = mObject->GetConfig(buffer, sizeof buffer, nullptr, 0);
        text = buffer;
        return code;
    }
    int16_t SetConfig(const std::string& text) override { return mObject->SetConfig(text.c_str()); }
    int16_t SetConfigFromStream(std::istream& stream) override { return mObject->SetConfigFromStream(stream); }
    void Default() override { mObject->Default(); }
    int16_t Validate() override { return mObject->Validate(); }
    int16_t Blondie(std::string& text) override
    {
        char buffer[kTextSize] = "";
        const int16_t code = mObject->Blondie(buffer, sizeof buffer);
        text = buffer;
        return code;
    }
    int16_t ErrorText(int16_t& code, std::string& text) override { return mObject->ErrorTextString(code, text); }
    void GetError(std::string& text) override
    {
        char buffer[256] = "";
        mObject->GetError(buffer, sizeof buffer);
        text = buffer;
    }
    int16_t GetInfo(const std::string& key, std::string& answer) override
    {
        return mObject->GetInfo(key.c_str(), answer);
    }
    int16_t SetThrottleRateInfo(const ThrottleSettings& settings) override
    {
        return mObject->SetThrottleRateInfo(settings);
    }
    int16_t GetThrottleRateInfo(ThrottleReport& report, double intervalMicros) override
    {
        return mObject->GetThrottleRateInfo(report, intervalMicros);
    }
    bool WaitForActivity(uint32_t milliseconds) override { return mObject->WaitForActivity(milliseconds); }
    void Wake() override { mObject->Wake(); }
    int SocketHandle() override
    {
        const auto* provider = dynamic_cast<const TCPProvider*>(mObject->StreamProvider());
        return provider != nullptr ? provider->Descriptor() : -1;
    }
    uint32_t LocalAddress() override { return mObject->LocalAddress(); }
    uint16_t LocalPort() override { return mObject->LocalPort(); }
    uint32_t RemoteAddress() override { return mObject->RemoteAddress(); }
    uint16_t RemotePort() override { return mObject->RemotePort(); }
    void SetReadySignal(CPIReadySignal* signal) override { mObject->SetReadySignal(signal); }
    std::string ListeningAddressText() override
    {
        char buffer[256] = "";
        mObject->ListeningText(buffer, sizeof buffer);
        return buffer;
    }

private:
    std::unique_ptr<TCPObject> mObject;
};

}  // namespace

bool SSLTransport::WaitForActivity(uint32_t milliseconds)
{
    if (milliseconds != 0) ssl_internal::YieldOneMillisecond();
    return true;
}

std::unique_ptr<SSLTransport> NewTCPTransport(uint16_t toolId)
{
    return std::make_unique<TCPTransport>(toolId);
}
