// The stream tools' address configuration and the process's TCP library.

#include "cpi/tcp_library.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <mutex>

#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "runtime/text_encodings.h"

// ---- TCPConfiguration

namespace {

// Copies `text` into `buffer` cut to size - 1 characters, terminated.
void CopyCut(char* buffer, uint16_t size, const std::string& text)
{
    // The size must not be 0, since size - 1 would wrap to a huge value and nothing would be cut.
    // Both callers test for that first.
    size_t length = std::min<size_t>(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

void TCPConfiguration::Default()
{
    mAddress.clear();
    mPort = kDefaultPort;
}

// More than a test: text without a '#' or tab also resets the address and port to their defaults.
// What stands on either side of the separator is not checked.
bool TCPConfiguration::IsValidText(const char* text)
{
    if (text && std::strpbrk(text, "#\t")) return true;
    Default();
    return false;
}

CPIErr TCPConfiguration::GetConfig(char* text, uint16_t size) const
{
    if (!text || size == 0) return 0;
    CopyCut(text, size, mAddress + "#" + std::to_string(mPort));
    return 0;
}

CPIErr TCPConfiguration::SetConfig(const char* text)
{
    if (!text) return 0;
    if (!IsValidText(text)) return 0;
    const char* separator = std::strpbrk(text, "#\t");
    size_t addressLength = std::min<size_t>(static_cast<size_t>(separator - text), 255);
    mAddress.assign(text, addressLength);
    std::string portText(separator + 1);
    // A second tab ends the port, so anything after it is ignored.
    size_t tab = portText.find('\t');
    if (tab != std::string::npos) portText.resize(tab);
    // Text that does not start with a number gives port 0, not kDefaultPort.
    mPort = static_cast<uint16_t>(std::atoi(portText.c_str()));
    return 0;
}

CPIErr TCPConfiguration::SetConfigFromStream(std::istream& in)
{
    std::string address;
    std::getline(in, address, '\n');
    // Stays 0 when the stream has no readable number after the address line.
    unsigned long port = 0;
    in >> port;
    // The same 255-character limit as in SetConfig. No separator is looked for here, because the
    // line break has already split address from port.
    mAddress = address.substr(0, 255);
    mPort = static_cast<uint16_t>(port);
    return 0;
}

CPIErr TCPConfiguration::Blondie(char* text, uint16_t size) const
{
    // Emptied first, so the failing returns below leave an empty string rather than old text.
    if (text && size > 0) text[0] = '\0';
    std::vector<uint32_t> interfaces;
    TCPLibrary* library = StTCPLibrary::Get();
    if (!library) return 2;
    (void)library->InterfaceList(interfaces);
    // InterfaceList empties the list when it fails, so this one test covers both a failure and a
    // machine with no usable interface.
    if (interfaces.empty()) return 2;
    if (!text || size == 0) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&interfaces.front());
    char line[64];
    std::snprintf(line, sizeof line, "%u.%u.%u.%u%s%u", bytes[0], bytes[1], bytes[2], bytes[3], "#",
                  static_cast<unsigned>(mPort));
    CopyCut(text, size, line);
    return 0;
}

CPIErr TCPConfiguration::GetInfo(const char* key, std::string& answer) const
{
    if (!key) return kCPIInfoNotSupported;
    if (std::strcmp(key, "PORT") == 0) {
        answer = std::to_string(mPort);
        return 0;
    }
    if (std::strcmp(key, "ADDRESS") == 0) {
        answer = mAddress;
        return 0;
    }
    return kCPIInfoNotSupported;
}

// ---- TCPLibrary

namespace {

// Collects the IPv4 addresses, in network order, of interfaces that are up and not loopback.
// Returns 0, or -1 when the system gives no list.
int SystemInterfaces(std::vector<uint32_t>& list)
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return -1;
    for (ifaddrs* entry = all; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        list.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(all);
    return 0;
}

// Shared by all TCPLibrary objects; null means the system is asked. Atomic, so it can be swapped
// while another thread reads it.
std::atomic<TCPLibrary::InterfaceSource> gInterfaceSource{nullptr};

}  // namespace

TCPLibrary::TCPLibrary(std::string programFolder) : mProgramFolder(std::move(programFolder)) {}

void TCPLibrary::Startup()
{
    mStarted = true;
}

void TCPLibrary::SetInterfaceSourceForTesting(InterfaceSource source)
{
    gInterfaceSource.store(source);
}

int TCPLibrary::InterfaceList(std::vector<uint32_t>& list) const
{
    list.clear();
    InterfaceSource source = gInterfaceSource.load();
    int result = source ? source(list) : SystemInterfaces(list);
    // A source may fail after adding entries; clearing keeps a partial list from the caller.
    if (result != 0) list.clear();
    return result;
}

// Wider than InterfaceList: loopback addresses and interfaces that are down count too, and the
// testing source is not consulted. `address` is in network order.
bool TCPLibrary::IsLocalAddress(uint32_t address) const
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = all; entry && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    }
    ::freeifaddrs(all);
    return found;
}

bool TCPLibrary::IsDottedAddress(const char* text)
{
    if (!text) return true;
    for (const char* c = text; *c; ++c)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z')) return false;
    return true;
}

// Returns 1 on success and 0 on failure, the reverse of the CPIErr convention; `address` is
// written only on success. A name with letters goes to the system resolver, which can block.
int TCPLibrary::Resolve(const char* text, uint32_t& address)
{
    if (!text) return 0;
    if (IsDottedAddress(text)) {
        in_addr parsed{};
        if (::inet_aton(text, &parsed) == 0) return 0;
        address = parsed.s_addr;
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Limits the answer to stream sockets, so an address is not repeated for each socket type.
    // Only the first result is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &found) != 0 || !found) return 0;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return 1;
}

// ---- the holder and start-up

namespace {

std::mutex gLibraryLock;
// Call only with gLibraryLock held; the lock guards the pointer, not the use of the library behind
// it.
std::unique_ptr<TCPLibrary>& Held()
{
    static std::unique_ptr<TCPLibrary> library;
    return library;
}

}  // namespace

// The pointer is borrowed: it holds until the library is replaced through Set and the old one is
// destroyed.
TCPLibrary* StTCPLibrary::Get()
{
    std::lock_guard<std::mutex> hold(gLibraryLock);
    return Held().get();
}

std::unique_ptr<TCPLibrary> StTCPLibrary::Set(std::unique_ptr<TCPLibrary> library)
{
    std::lock_guard<std::mutex> hold(gLibraryLock);
    // The swap hands the previous library back to the caller, who decides when it is destroyed.
    std::swap(Held(), library);
    return library;
}

void InitTCPLibrary()
{
    std::u16string folder;
    std::string programFolder;
    // If the path cannot be had, the folder stays empty and the library is still installed.
    if (fs_ReturnAppPathname(folder) == 0) {
        fs_AddTrailingSeparator(folder);
        programFolder = UTF8FromUTF16(folder);
    }
    auto library = std::make_unique<TCPLibrary>(programFolder);
    // Started before it is published, so no thread can get this library from Get in an unstarted
    // state.
    library->Startup();
    (void)StTCPLibrary::Set(std::move(library));
}

void ThrowIfShortError(int16_t code)
{
    // Throws the int16_t itself, so a handler must catch that type, not std::exception.
    if (code != 0) throw code;
}
