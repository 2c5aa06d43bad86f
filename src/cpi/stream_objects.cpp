/*
 * Carries out the operations of a connection object by passing each to one of two parts it owns:
 * the address configuration or the buffered stream. Initialize comes first: it picks the socket
 * provider, and InitializeWith builds both parts around it. Until then the forwarding methods find
 * a null pointer, so those with a result code return kCPIFailed and the void ones leave their
 * arguments untouched. The TCP and UDT classes add just their provider and the index of their
 * display name.
 */
#include "cpi/stream_objects.h"

#include <algorithm>
#include <cstring>

#include "cpi/udt_provider.h"
#include "runtime/toolbox_misc.h"

namespace {

constexpr int16_t kToolNameList = 3401;

// Builds a length-prefixed string: the count goes in byte 0, the characters follow, and no
// terminator is written.
void CopyDisplayName(int16_t index, StringPtr name, uint16_t size)
{
    if (!name || size == 0) return;
    Str255 text = {};
    GetIndexedResString(text, kToolNameList, index);
    // One byte of the buffer is kept for the length: with size 10 and a 20-character name, 9
    // characters are copied and all 10 bytes are used. The size check above keeps size - 1 from
    // wrapping.
    uint8_t length = static_cast<uint8_t>(std::min<size_t>(text[0], static_cast<size_t>(size) - 1));
    name[0] = length;
    std::memcpy(name + 1, text + 1, length);
}

}  // namespace

NetStreamObject::~NetStreamObject()
{
    // The stream was constructed with *mConfiguration, so it has to go while that object still
    // exists.
    mStream.reset();
    mConfiguration.reset();
}

CPIErr NetStreamObject::InitializeWith(std::unique_ptr<SocketProvider> provider)
{
    // The configuration must exist before the stream, whose constructor is handed a reference to
    // it.
    mConfiguration = std::make_unique<TCPConfiguration>();
    mStream = std::make_unique<NetStream>(*mConfiguration, std::move(provider), NotifyProc(), Context());
    // A failure here leaves both parts in place, so later calls still reach the stream instead of
    // returning kCPIFailed.
    return mStream->Initialize();
}

void NetStreamObject::Idle()
{
    if (mStream) mStream->Idle();
}

void NetStreamObject::SetReadySignal(CPIReadySignal* signal)
{
    // A signal given before Initialize is dropped, not remembered, so it has to be set once the
    // stream exists.
    if (mStream) mStream->SetReadySignal(signal);
}

CPIErr NetStreamObject::Cleanup()
{
    return mStream ? mStream->Cleanup() : kCPIFailed;
}

CPIErr NetStreamObject::GetConfig(char* text, uint16_t size, StringPtr name, uint16_t nameSize)
{
    // The display name needs neither part, so it is filled in even when the call then returns
    // kCPIFailed.
    if (name && nameSize != 0) ToolDisplayName(name, nameSize);
    return mConfiguration ? mConfiguration->GetConfig(text, size) : kCPIFailed;
}

CPIErr NetStreamObject::SetConfig(const char* text)
{
    return mConfiguration ? mConfiguration->SetConfig(text) : kCPIFailed;
}

CPIErr NetStreamObject::SetConfigFromStream(std::istream& in)
{
    return mConfiguration ? mConfiguration->SetConfigFromStream(in) : kCPIFailed;
}

void NetStreamObject::Default()
{
    if (mConfiguration) mConfiguration->Default();
}

CPIErr NetStreamObject::Blondie(char* text, uint16_t size)
{
    return mConfiguration ? mConfiguration->Blondie(text, size) : kCPIFailed;
}

CPIErr NetStreamObject::Open(uint16_t localPort, uint32_t localAddress)
{
    return mStream ? mStream->Open(localPort, localAddress) : kCPIFailed;
}

CPIErr NetStreamObject::Listen()
{
    return mStream ? mStream->Listen() : kCPIFailed;
}
CPIErr NetStreamObject::Close(int16_t reason)
{
    return mStream ? mStream->Close(reason) : kCPIFailed;
}
CPIErr NetStreamObject::Abort()
{
    return mStream ? mStream->Abort() : kCPIFailed;
}

CPIErr NetStreamObject::Accept(bool cancelListener)
{
    return mStream ? mStream->Accept(cancelListener) : kCPIFailed;
}

CPIErr NetStreamObject::CPIErrToStr(int16_t& code, StringPtr text, uint16_t size)
{
    return mStream ? mStream->CPIErrToStr(code, text, size) : kCPIFailed;
}

void NetStreamObject::GetStatusText(char* text, uint16_t size)
{
    if (mStream) mStream->GetStatusText(text, size);
}

void NetStreamObject::GetError(char* text, uint16_t size)
{
    // The buffer is not written without a stream; a caller that reads it afterwards must empty it
    // first.
    if (mStream) (void)mStream->GetError(text, size);
}

CPIErr NetStreamObject::Status(int32_t& bytesAvailable, uint32_t& status)
{
    return mStream ? mStream->Status(bytesAvailable, status) : kCPIFailed;
}

CPIErr NetStreamObject::Write(const void* data, int32_t& length)
{
    return mStream ? mStream->Write(data, length) : kCPIFailed;
}

CPIErr NetStreamObject::Read(void* buffer, int32_t& length)
{
    return mStream ? mStream->Read(buffer, length) : kCPIFailed;
}

CPIErr NetStreamObject::GetInfo(const char* key, std::string& answer)
{
    return mStream ? mStream->GetInfo(key, answer) : kCPIFailed;
}

CPIErr NetStreamObject::SetThrottleRateInfo(const ThrottleSettings& settings)
{
    return mStream ? mStream->SetThrottleRateInfo(settings) : kCPIFailed;
}

CPIErr NetStreamObject::GetThrottleRateInfo(ThrottleReport& report, double intervalMicros)
{
    return mStream ? mStream->GetThrottleRateInfo(report, intervalMicros) : kCPIFailed;
}

bool NetStreamObject::WaitForActivity(uint32_t milliseconds)
{
    // Without a stream the base class does the waiting, so a polling loop can call this before
    // Initialize too.
    return mStream ? mStream->WaitForActivity(milliseconds) : CMObject::WaitForActivity(milliseconds);
}

void NetStreamObject::Wake()
{
    if (mStream) mStream->Wake();
}

CPIErr NetStreamObject::ErrorTextString(int16_t& code, std::string& text)
{
    return mStream ? mStream->ErrorTextString(code, text) : kCPIFailed;
}

void NetStreamObject::ListeningText(char* text, uint16_t size) const
{
    if (mStream) mStream->ListeningText(text, size);
}

CPIErr TCPObject::Initialize()
{
    return InitializeWith(std::make_unique<TCPProvider>());
}

void TCPObject::ToolDisplayName(StringPtr name, uint16_t size) const
{
    // 2 is this tool's index in the kToolNameList strings; UDTObject uses 6.
    CopyDisplayName(2, name, size);
}

CPIErr UDTObject::Initialize()
{
    return InitializeWith(std::make_unique<UDTProvider>());
}

void UDTObject::ToolDisplayName(StringPtr name, uint16_t size) const
{
    CopyDisplayName(6, name, size);
}
