// The connection tool interface: the tool table, the handles and the CPI_*
// functions, and the tools' entry points (the CM* forwarders).
//
// Divisions: the tools' entry points; the tool table; handles; the CPI_*
// functions.

#include "cpi/cpi.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <vector>

#include "cpi/cpi_log.h"
#include "cpi/stream_objects.h"
#include "platform/win32/plat_thread.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/toolbox_misc.h"

namespace {

// ---- the tools' entry points

std::atomic<CMSecureToolFactory> gSecureFactory{nullptr};

void LogEntry(const char* text)
{
    cpi_log::Interface(3, text);
}

// Creates and initializes the object for one tool. A unique_ptr holds it until Initialize
// succeeds, so both failure paths free it. `*failed` is set on failure but not cleared on success:
// the caller must clear it first, as CPI_New does with gNewFailed.
CMObject* CMNew(uint16_t toolId, bool* failed, StringPtr failureText, CPINotifyProc notify, CPIContext context)
{
    LogEntry("\tCMNew()\n");
    std::unique_ptr<CMObject> object;
    if (toolId == kToolIdTCP) {
        object = std::make_unique<TCPObject>(toolId, notify, context);
    } else if (toolId == kToolIdUDT) {
        object = std::make_unique<UDTObject>(toolId, notify, context);
    } else if (toolId == kToolIdSecure) {
        // The factory is loaded once into a local, so the null test and the call use the same
        // pointer even if another thread registers a different one in between.
        if (CMSecureToolFactory factory = gSecureFactory.load()) object.reset(factory(toolId, notify, context));
    }
    if (!object) {
        if (failed) *failed = true;
        if (failureText) GetIndexedResString(failureText, 3400, 1);
        return nullptr;
    }
    CPIErr code = object->Initialize();
    if (code != 0) {
        if (failureText) {
            // CPIErrToStr leaves the text as it was when the tool has none for the code, so it is
            // emptied first. The text is fetched before Cleanup, while the object still has the
            // state that Initialize left.
            failureText[0] = 0;
            (void)object->CPIErrToStr(code, failureText, 255);
        }
        if (failed) *failed = true;
        (void)object->Cleanup();
        return nullptr;
    }
    // Ownership passes to the caller here; CPI_New stores the pointer in the handle and CMDispose
    // deletes it.
    return object.release();
}

// Cleanup is virtual and releases threads, socket and buffers, so it has to run while the derived
// object is still whole, before the delete.
void CMDispose(CMObject* object)
{
    LogEntry("\tCMDispose()\n");
    if (!object) return;
    (void)object->Cleanup();
    delete object;
}

CPIErr CMOpen(CMObject* o)
{
    LogEntry("\tCMOpen()\n");
    // No local bind address is configured: the system picks the interface.
    return o->Open(0, 0);
}
CPIErr CMClose(CMObject* o, int16_t reason)
{
    LogEntry("\tCMClose()\n");
    return o->Close(reason);
}
CPIErr CMListen(CMObject* o)
{
    LogEntry("\tCMListen()\n");
    return o->Listen();
}
CPIErr CMAccept(CMObject* o)
{
    LogEntry("\tCMAccept()\n");
    // False is the `cancelListener` argument of CMObject::Accept; the CPI interface offers its
    // callers no way to pass true.
    return o->Accept(false);
}
CPIErr CMAbort(CMObject* o)
{
    LogEntry("\tCMAbort()\n");
    return o->Abort();
}
CPIErr CMStatus(CMObject* o, int32_t& bytes, uint32_t& status)
{
    return o->Status(bytes, status);
}
void CMIdle(CMObject* o)
{
    o->Idle();
}
CPIErr CMRead(CMObject* o, void* buffer, int32_t& length)
{
    return o->Read(buffer, length);
}
CPIErr CMWrite(CMObject* o, const void* data, int32_t& length)
{
    return o->Write(data, length);
}
void CMDefault(CMObject* o)
{
    LogEntry("\tCMDefault()\n");
    o->Default();
}
CPIErr CMGetConfig(CMObject* o, char* text, uint16_t size, StringPtr name, uint16_t nameSize)
{
    LogEntry("\tCMGetConfig()\n");
    return o->GetConfig(text, size, name, nameSize);
}
CPIErr CMSetConfig(CMObject* o, const char* text)
{
    LogEntry("\tCMSetConfig()\n");
    return o->SetConfig(text);
}
CPIErr CMSetConfigFromStream(CMObject* o, std::istream& in)
{
    LogEntry("\tCMSetConfigFromStream()\n");
    return o->SetConfigFromStream(in);
}
CPIErr CMChooseCall(CMObject* o)
{
    LogEntry("\tCMChooseCall()\n");
    return o->ChooseCall();
}
CPIErr CMChooseListen(CMObject* o)
{
    LogEntry("\tCMChooseListen()\n");
    return o->ChooseListen();
}
CPIErr CMValidate(CMObject* o)
{
    LogEntry("\tCMValidate()\n");
    return o->Validate();
}
CPIErr CMCPIErrToStr(CMObject* o, int16_t& code, StringPtr text, uint16_t size)
{
    LogEntry("\tCMCPIErrToStr()\n");
    return o->CPIErrToStr(code, text, size);
}
CPIErr CMBlondie(CMObject* o, char* text, uint16_t size)
{
    LogEntry("\tCMBlondie()\n");
    return o->Blondie(text, size);
}
void CMGetStatusText(CMObject* o, char* text, uint16_t size)
{
    // The buffer is emptied before the object is asked, so the caller reads a terminated string
    // even when the object is null or writes nothing.
    if (text && size) text[0] = '\0';
    if (o) o->GetStatusText(text, size);
}
void CMGetError(CMObject* o, char* text, uint16_t size)
{
    if (text && size) text[0] = '\0';
    if (o) o->GetError(text, size);
}
CPIErr CMGetInfo(CMObject* o, const char* key, std::string& answer)
{
    return o->GetInfo(key, answer);
}
CPIErr CMSetThrottleRateInfo(CMObject* o, const ThrottleSettings& s)
{
    return o->SetThrottleRateInfo(s);
}
CPIErr CMGetThrottleRateInfo(CMObject* o, ThrottleReport& r, double interval)
{
    return o->GetThrottleRateInfo(r, interval);
}

// ---- the tool table

struct ToolDescription {
    const char* name;
    uint16_t id;
    // Position of the display name in string list 3401, not a position in the tool table.
    int16_t nameIndex;
    int16_t flags;
};
// The order here does not decide the table indexes, because BuildToolTable sorts by display name.
// The flag values are all below 0x8000, so the casts to int16_t keep them positive.
constexpr ToolDescription kTools[] = {
    {"CMTCP", kToolIdTCP, 2, static_cast<int16_t>(kToolFlagsTCP)},
    {"CMSSL", kToolIdSecure, 5, static_cast<int16_t>(kToolFlagsSecure)},
    {"CMUDT", kToolIdUDT, 6, static_cast<int16_t>(kToolFlagsUDT)},
};

// The tools' own list of their entries.
CPIErr CMGetToolList(int16_t& count, std::vector<CPIToolEntry>& entries)
{
    LogEntry("\tCMGetToolList()\n");
    entries.clear();
    for (const ToolDescription& tool : kTools) {
        // A fresh entry for each tool starts with zeroed name buffers. NameBefore compares bytes
        // beyond the end of the text too, so leftovers from a previous tool could disturb the
        // order.
        CPIToolEntry entry;
        std::snprintf(entry.toolName, sizeof entry.toolName, "%s", tool.name);
        entry.toolId = entry.toolId2 = tool.id;
        entry.toolId3 = tool.id;
        GetIndexedResString(entry.displayName, 3401, tool.nameIndex);
        // Copies the whole buffer, length byte included, since displayName2 serves as the sort key
        // and as the source for CPI_GetCurrentToolName.
        std::memcpy(entry.displayName2, entry.displayName, sizeof entry.displayName);
        entry.flags = tool.flags;
        entries.push_back(entry);
    }
    count = static_cast<int16_t>(entries.size());
    return 0;
}

// The global table: built once, kept until CPI_DisposeToolList. Used by the
// cooperative threads only.
struct ToolTable {
    bool built = false;
    std::vector<CPIToolEntry> entries;
};
ToolTable gTable;

// Compares two display names as 255 unsigned bytes from the length byte on.
bool NameBefore(const CPIToolEntry& a, const CPIToolEntry& b)
{
    // The length byte is compared first, so shorter names sort ahead whatever their letters: "UDT"
    // (3), "TCP/IP" (6), "TCP/IP Secure" (13) get indexes 0, 1 and 2. A plain alphabetical
    // comparison would move "UDT" to the end and change the indexes callers see.
    return std::memcmp(a.displayName2, b.displayName2, 255) < 0;
}

void BuildToolTable()
{
    // The flag, not the number of entries, decides whether to build, so an empty result also
    // counts as built until CPI_DisposeToolList resets it.
    if (gTable.built) return;
    gTable.entries.clear();
    int16_t count = 0;
    std::vector<CPIToolEntry> entries;
    if (CMGetToolList(count, entries) == 0) gTable.entries.insert(gTable.entries.end(), entries.begin(), entries.end());
    std::stable_sort(gTable.entries.begin(), gTable.entries.end(), NameBefore);
    // Indexes are given out after the sort because sorting moves the entries; CPI_New uses them
    // directly as subscripts.
    for (size_t i = 0; i < gTable.entries.size(); ++i)
        gTable.entries[i].index = static_cast<uint16_t>(i);
    gTable.built = true;
}

// ---- handles

int16_t gCurrentTool = -1;
// Outcome of the latest CPI_New, kept here because a failed call leaves no handle to ask.
// CPI_ErrToStr with a null handle reads it and clears the flag.
bool gNewFailed = false;
Str255 gNewFailureText = {};

// A handle to use; with `entersObject`, the call is one of its owner's.
bool CheckHandle(tCPIPtr conn, const char* function, bool entersObject = true)
{
    // The owner check is made for calls that go into the object. CPI_GetToolFlags passes false
    // because it reads just the ids stored in the handle.
    if (conn) {
        if (entersObject) conn->owner.Check(function);
        return true;
    }
    char line[128];
    std::snprintf(line, sizeof line, "\tInvalid tCPIPtr (%s): hConn = NULL.\n", function);
    cpi_log::Interface(7, line);
    return false;
}

// Fills the handle's forwarding table. The optional entries stay null when the tool's flag bit is
// missing, and the CPI_* functions for them turn that null into kCPINotSupported. All three
// present tools have both bits: 0x05D7, for example, contains 0x0400 and 0x0080.
void FillEntryPoints(CPIEntryPoints& e, uint16_t flags)
{
    e.New = &CMNew;
    e.Dispose = &CMDispose;
    e.Open = &CMOpen;
    e.Close = &CMClose;
    e.Listen = &CMListen;
    e.Accept = &CMAccept;
    e.Abort = &CMAbort;
    e.Status = &CMStatus;
    e.Idle = &CMIdle;
    e.Read = &CMRead;
    e.Write = &CMWrite;
    e.Default = &CMDefault;
    e.GetConfig = &CMGetConfig;
    e.SetConfig = &CMSetConfig;
    e.SetConfigFromStream = &CMSetConfigFromStream;
    e.ChooseCall = &CMChooseCall;
    e.ChooseListen = &CMChooseListen;
    e.Validate = &CMValidate;
    e.ErrToStr = &CMCPIErrToStr;
    e.Blondie = &CMBlondie;
    e.GetStatusText = &CMGetStatusText;
    e.GetError = &CMGetError;
    if (flags & kToolFlagGetInfo) e.GetInfo = &CMGetInfo;
    if (flags & kToolFlagThrottle) {
        e.SetThrottleRateInfo = &CMSetThrottleRateInfo;
        e.GetThrottleRateInfo = &CMGetThrottleRateInfo;
    }
}

void LogHandle(const char* name, tCPIPtr conn)
{
    // The handle is printed as a number that tells log lines apart. The mask keeps the low 31 bits
    // so that %d shows no minus sign; on a 64-bit build this is not the full address. A null
    // handle prints 0.
    char line[128];
    std::snprintf(line, sizeof line, "%s()\t\thConn:%d\n", name,
                  static_cast<int>(reinterpret_cast<uintptr_t>(conn) & 0x7FFFFFFF));
    cpi_log::Interface(1, line);
}

// Copies a length-prefixed string into a buffer of `size` bytes, the length byte included, and
// cuts what does not fit. With size 8 and the 13 characters of "TCP/IP Secure", the length becomes
// min(13, 7) = 7 and "TCP/IP " is copied. No terminating zero is written.
void CopyPString(StringPtr dst, ConstStringPtr src, uint16_t size)
{
    if (!dst || size == 0) return;
    uint8_t length = static_cast<uint8_t>(std::min<size_t>(src[0], static_cast<size_t>(size) - 1));
    dst[0] = length;
    std::memcpy(dst + 1, src + 1, length);
}

}  // namespace

CMSecureToolFactory RegisterSecureToolFactory(CMSecureToolFactory factory)
{
    // The exchange installs the new factory and fetches the old one in one atomic step. Passing
    // null takes the hook out again, and CPI_New for the secure tool then fails.
    return gSecureFactory.exchange(factory);
}

// ---- the CPI_* functions

CPIErr CPI_GetToolList(int16_t& count, const CPIToolEntry*& table)
{
    cpi_log::Interface(1, "CPI_GetToolList()\n");
    BuildToolTable();
    count = static_cast<int16_t>(gTable.entries.size());
    // The pointer leads into the global vector itself, so the caller must not free it or keep it
    // past CPI_DisposeToolList.
    table = gTable.entries.empty() ? nullptr : gTable.entries.data();
    return 0;
}

CPIErr CPI_DisposeToolList()
{
    cpi_log::Interface(1, "CPI_DisposeToolList()\n");
    // Assigning an empty table also clears `built`, so the next function that needs the table
    // builds it again. Existing handles keep working because they hold their own ids, name and
    // entry points.
    gTable = ToolTable{};
    return 0;
}

int16_t CPI_FindToolIndex(const char* displayName)
{
    BuildToolTable();
    if (!displayName) return -1;
    size_t length = std::strlen(displayName);
    // The length must match as well as the bytes, so "TCP/IP" does not find "TCP/IP Secure", and
    // case counts. A name longer than 255 characters matches nothing.
    for (const CPIToolEntry& entry : gTable.entries)
        if (entry.displayName[0] == length && std::memcmp(entry.displayName + 1, displayName, length) == 0)
            return static_cast<int16_t>(entry.index);
    return -1;
}

int16_t CPI_GetToolIndex(tCPIPtr conn)
{
    if (!conn) {
        cpi_log::Interface(1, "CPI_GetToolIndex()\t\thConn is NULL!\n");
        return 0;
    }
    for (const CPIToolEntry& entry : gTable.entries)
        if (entry.toolId == conn->toolId && entry.toolId2 == conn->toolId2) return static_cast<int16_t>(entry.index);
    return 0;
}

int16_t CPI_GetToolFlags(tCPIPtr conn)
{
    if (!CheckHandle(conn, "CPI_GetToolFlags", false)) return 0;
    BuildToolTable();
    for (const CPIToolEntry& entry : gTable.entries)
        if (entry.toolId == conn->toolId && entry.toolId2 == conn->toolId2) return entry.flags;
    return 0;
}

CPIErr CPI_GetCurrentToolName(StringPtr text, uint16_t size)
{
    if (!text || size == 0) return 0;
    text[0] = 0;
    // The sign is tested before the cast, since -1 would turn into a huge unsigned value. The size
    // test also covers a table that was disposed after the tool was chosen; the text then stays
    // empty.
    if (gCurrentTool >= 0 && static_cast<size_t>(gCurrentTool) < gTable.entries.size())
        CopyPString(text, gTable.entries[static_cast<size_t>(gCurrentTool)].displayName2, size);
    return 0;
}

// Checks the index, builds the handle with its entry points, then lets the tool's New make the
// object. The failure is recorded twice, in the globals for CPI_ErrToStr and in the caller's
// optional outputs, so a caller may pass null for both and still fetch the text later.
tCPIPtr CPI_New(int16_t toolIndex, bool* failed, StringPtr failureText, CPINotifyProc notify, CPIContext context)
{
    cpi_log::Interface(1, "CPI_New()\n");
    BuildToolTable();
    // Remembered before the index is checked, so CPI_GetCurrentToolName reports an empty name
    // after a call with a bad index instead of the tool used before.
    gCurrentTool = toolIndex;
    if (failed) *failed = false;
    // A new attempt discards an earlier failure that nobody collected, even if this attempt
    // succeeds.
    gNewFailed = false;
    gNewFailureText[0] = 0;
    // The -1 that CPI_FindToolIndex gives for an unknown name ends here, so its result can be
    // passed in without a test.
    if (toolIndex < 0 || static_cast<size_t>(toolIndex) >= gTable.entries.size()) {
        gNewFailed = true;
        if (failed) *failed = true;
        if (failureText) failureText[0] = 0;
        return nullptr;
    }
    const CPIToolEntry& entry = gTable.entries[static_cast<size_t>(toolIndex)];
    auto conn = std::make_unique<CPIConnection>();
    // The entry points must be in place first, because the object is created through `entries.New`
    // two lines below.
    FillEntryPoints(conn->entries, static_cast<uint16_t>(entry.flags));
    conn->spare = false;
    conn->object = conn->entries.New(entry.toolId2, &gNewFailed, gNewFailureText, notify, context);
    if (gNewFailed && failed) *failed = true;
    if (gNewFailed && failureText) PStrCopy(failureText, gNewFailureText);
    // Without an object the call fails whatever New reported, so the flags are set again here. The
    // unique_ptr frees the half-made handle on return.
    if (!conn->object) {
        cpi_log::Interface(7, "\tCPI_New: Failure from fnCPINew.\n");
        gNewFailed = true;
        if (failed) *failed = true;
        return nullptr;
    }
    std::memcpy(conn->toolName, entry.toolName, sizeof conn->toolName);
    conn->toolId = entry.toolId;
    conn->toolId2 = entry.toolId2;
    return conn.release();
}

void CPI_Dispose(tCPIPtr conn)
{
    LogHandle("CPI_Dispose", conn);
    if (!conn) return;
    // The owner is checked before anything is torn down. Then the object goes first and the handle
    // last, since the Dispose entry point is read from the handle.
    conn->owner.Check("CPI_Dispose");
    conn->entries.Dispose(conn->object);
    conn->object = nullptr;
    delete conn;
}

CPIErr CPI_Open(tCPIPtr conn)
{
    cpi_log::Interface(1, "CPI_Open()\n");
    // A null handle is logged by CheckHandle and answered with kCPINullHandle; the other
    // operations follow the same pattern.
    return CheckHandle(conn, "CPI_Open") ? conn->entries.Open(conn->object) : kCPINullHandle;
}

CPIErr CPI_Listen(tCPIPtr conn)
{
    cpi_log::Interface(1, "CPI_Listen()\n");
    return CheckHandle(conn, "CPI_Listen") ? conn->entries.Listen(conn->object) : kCPINullHandle;
}

CPIErr CPI_Accept(tCPIPtr conn)
{
    cpi_log::Interface(1, "CPI_Acept()\n");
    return CheckHandle(conn, "CPI_Accept") ? conn->entries.Accept(conn->object) : kCPINullHandle;
}

CPIErr CPI_Abort(tCPIPtr conn)
{
    LogHandle("CPI_Abort", conn);
    return CheckHandle(conn, "CPI_Abort") ? conn->entries.Abort(conn->object) : kCPINullHandle;
}

// Closing ends the connection but frees neither object nor handle: CPI_Dispose is still needed
// afterwards.
CPIErr CPI_Close(tCPIPtr conn, int16_t reason)
{
    LogHandle("CPI_Close", conn);
    return CheckHandle(conn, "CPI_Close") ? conn->entries.Close(conn->object, reason) : kCPINullHandle;
}

CPIErr CPI_Status(tCPIPtr conn, int32_t& bytesAvailable, uint32_t& status)
{
    // With a null handle both outputs are left untouched, so the caller has to test the result or
    // set them beforehand.
    if (!CheckHandle(conn, "CPI_Status")) return kCPINullHandle;
    return conn->entries.Status(conn->object, bytesAvailable, status);
}

void CPI_Idle(tCPIPtr conn)
{
    if (CheckHandle(conn, "CPI_Idle")) conn->entries.Idle(conn->object);
}

CPIErr CPI_Read(tCPIPtr conn, void* buffer, int32_t& length)
{
    return CheckHandle(conn, "CPI_Read") ? conn->entries.Read(conn->object, buffer, length) : kCPINullHandle;
}

CPIErr CPI_Write(tCPIPtr conn, const void* data, int32_t& length)
{
    // The level is tested first so that the line is not formatted for each write when nobody logs
    // it.
    if (debugLog_IsEnabled(cpi_log::kInterfaceModule, 13)) {
        char line[64];
        std::snprintf(line, sizeof line, "Bytes to write: %d\n", length);
        cpi_log::Interface(13, line);
    }
    return CheckHandle(conn, "CPI_Write") ? conn->entries.Write(conn->object, data, length) : kCPINullHandle;
}

CPIErr CPI_Validate(tCPIPtr conn)
{
    cpi_log::Interface(1, "\tCPI_Validate()\n");
    if (!conn) {
        cpi_log::Interface(7, "Invalid tCPIPtr (CPI_Validate): hConn = NULL.\n");
        return kCPINullHandle;
    }
    return conn->entries.Validate(conn->object);
}

CPIErr CPI_Default(tCPIPtr conn)
{
    cpi_log::Interface(1, "\tCPI_Default()\n");
    if (!CheckHandle(conn, "CPI_Default")) return kCPINullHandle;
    // The tool's Default returns nothing, so a valid handle gives 0.
    conn->entries.Default(conn->object);
    return 0;
}

CPIErr CPI_GetConfig(tCPIPtr conn, char* text, uint16_t size, StringPtr name, uint16_t nameSize)
{
    cpi_log::Interface(1, "\tCPI_GetConfig()\n");
    if (!CheckHandle(conn, "CPI_GetConfig")) return kCPINullHandle;
    return conn->entries.GetConfig(conn->object, text, size, name, nameSize);
}

CPIErr CPI_SetConfig(tCPIPtr conn, const char* text)
{
    cpi_log::Interface(1, "CPI_SetConfig()\n");
    return CheckHandle(conn, "CPI_SetConfig") ? conn->entries.SetConfig(conn->object, text) : kCPINullHandle;
}

CPIErr CPI_SetConfigFromStream(tCPIPtr conn, std::istream& in)
{
    cpi_log::Interface(1, "CPI_SetConfigFromStream()\n");
    if (!CheckHandle(conn, "CPI_SetConfigFromStream")) return kCPINullHandle;
    return conn->entries.SetConfigFromStream(conn->object, in);
}

// Uses a temporary connection as a converter: it reads the stream form, writes the text form and
// is never opened. No notification callback is given, so nothing can call back into the caller.
CPIErr CPI_SetAndGetConfig(int16_t toolIndex, std::istream& in, char* text, uint16_t size)
{
    cpi_log::Interface(1, "CPI_SetAndGetConfig()\n");
    CPIErr result = kCPIFailed;
    tCPIPtr conn = CPI_New(toolIndex, nullptr, nullptr, nullptr, nullptr);
    if (!conn) return result;
    // Reading from the stream may throw. The exception is turned into kCPIFailed so that control
    // reaches CPI_Dispose below and the temporary handle is not leaked.
    try {
        if (CPI_SetConfigFromStream(conn, in) == 0) result = CPI_GetConfig(conn, text, size, nullptr, 0);
    } catch (...) {
        result = kCPIFailed;
    }
    CPI_Dispose(conn);
    return result;
}

CPIErr CPI_ChooseCall(tCPIPtr conn)
{
    LogHandle("CPI_Choose", conn);
    return CheckHandle(conn, "CPI_ChooseCall") ? conn->entries.ChooseCall(conn->object) : kCPINullHandle;
}

CPIErr CPI_ChooseListen(tCPIPtr conn)
{
    LogHandle("CPI_Choose", conn);
    return CheckHandle(conn, "CPI_ChooseListen") ? conn->entries.ChooseListen(conn->object) : kCPINullHandle;
}

CPIErr CPI_ErrToStr(tCPIPtr conn, int16_t& code, StringPtr text, uint16_t size)
{
    cpi_log::Interface(1, "CPI_ErrToStr()\n");
    if (!conn) {
        // The flag is cleared before the text is handed out, so a second call with a null handle
        // takes the path below: it logs the null handle, returns -1 and leaves `code` and `text`
        // alone.
        if (gNewFailed) {
            gNewFailed = false;
            code = kCPINullHandle;
            CopyPString(text, gNewFailureText, size);
            return kCPINullHandle;
        }
        // Called for its log line; the result is known, as the handle is null here.
        CheckHandle(conn, "CPI_ErrToStr");
        return kCPINullHandle;
    }
    // Emptied first because a tool without a text for the code leaves the buffer alone. A length
    // byte that is still 0 after the call therefore means that the fallback is needed.
    if (text && size) text[0] = 0;
    CPIErr result = conn->entries.ErrToStr(conn->object, code, text, size);
    if (text && size && text[0] != 0) return result;
    int16_t index = 0;
    // Chooses the interface's fallback text. `code` is passed to the tool by reference, so the
    // switch sees the value the tool left in it. Codes 1 and 2 share text 1, and code 3 takes text
    // 2; a code not listed, such as 4, keeps index 0 and the text stays empty.
    switch (code) {
        case 1:
        case 2:
            index = 1;
            break;
        case 3:
            index = 2;
            break;
        case 7:
            index = 3;
            break;
        case 8:
            index = 4;
            break;
        case 10:
            index = 5;
            break;
        case 12:
            index = 8;
            break;
        case 13:
            index = 9;
            break;
        case -2:
            index = 6;
            break;
        default:
            break;
    }
    if (index != 0 && text && size) {
        // Fetched into a full-size string first, because the caller's buffer may be smaller;
        // CopyPString then cuts it to `size`.
        Str255 fallback = {};
        GetModulePString(cpi_log::kInterfaceModule, index, fallback);
        CopyPString(text, fallback, size);
    }
    // The tool's own result is returned even when the text came from the fallback, so a non-zero
    // result does not mean that the text is empty.
    return result;
}

CPIErr CPIBlondie(tCPIPtr conn, char* text, uint16_t size)
{
    cpi_log::Interface(1, "\tCPIBlondie()\n");
    return CheckHandle(conn, "CPIBlondie") ? conn->entries.Blondie(conn->object, text, size) : kCPINullHandle;
}

void CPI_GetStatusText(tCPIPtr conn, char* text, uint16_t size)
{
    cpi_log::Interface(1, "\tCPI_GetStatusText()\n");
    // Emptied before the handle is checked, so a null handle also leaves a terminated string.
    if (text && size) text[0] = '\0';
    if (CheckHandle(conn, "CPI_GetStatusText")) conn->entries.GetStatusText(conn->object, text, size);
}

void CPI_GetError(tCPIPtr conn, char* text, uint16_t size)
{
    cpi_log::Interface(1, "\tCPI_GetError()\n");
    if (text && size) text[0] = '\0';
    if (CheckHandle(conn, "CPI_GetError")) conn->entries.GetError(conn->object, text, size);
}

CPIErr CPI_SetThrottleRateInfo(tCPIPtr conn, const ThrottleSettings& settings)
{
    cpi_log::Interface(1, "CPI_SetThrottleRateInfo()\n");
    if (!CheckHandle(conn, "CPI_SetThrottleRateInfo")) return kCPINullHandle;
    // Null when FillEntryPoints found no kToolFlagThrottle for the tool; calling through it would
    // crash.
    if (!conn->entries.SetThrottleRateInfo) return kCPINotSupported;
    return conn->entries.SetThrottleRateInfo(conn->object, settings);
}

CPIErr CPI_GetThrottleRateInfo(tCPIPtr conn, ThrottleReport& report, double intervalMicros)
{
    cpi_log::Interface(1, "CPI_GetThrottleRateInfo()\n");
    if (!CheckHandle(conn, "CPI_GetThrottleRateInfo")) return kCPINullHandle;
    if (!conn->entries.GetThrottleRateInfo) return kCPINotSupported;
    return conn->entries.GetThrottleRateInfo(conn->object, report, intervalMicros);
}

CPIErr CPI_GetInfo(tCPIPtr conn, const char* key, std::string& answer)
{
    cpi_log::Interface(1, "CPI_GetInfo()\n");
    if (!CheckHandle(conn, "CPI_GetInfo")) return kCPINullHandle;
    if (!conn->entries.GetInfo) return kCPINotSupported;
    return conn->entries.GetInfo(conn->object, key, answer);
}

void CPI_SetReadySignal(tCPIPtr conn, CPIReadySignal* signal)
{
    // Goes straight to the object, as the entry points have no slot for it. The handle takes no
    // ownership of the signal.
    if (CheckHandle(conn, "CPI_SetReadySignal") && conn->object) conn->object->SetReadySignal(signal);
}

void CPI_BindToCallingThread(tCPIPtr conn)
{
    if (conn) conn->owner.Bind();
}

// ---- readiness

bool CMObject::WaitForActivity(uint32_t milliseconds)
{
    // The pause is at most 1 ms whatever the caller asks: 500 becomes 1 and 0 stays 0. This
    // default cannot tell whether anything changed, so it returns true soon and the caller polls
    // Status again.
    const uint32_t pause = milliseconds < 1 ? milliseconds : 1;
    // A thread that holds the baton must yield instead of sleeping; a plain sleep would keep the
    // other cooperative threads from running for that time.
    if (CooperativeThread::HoldsBaton())
        CooperativeThread::YieldToAnyThread(pause);
    else
        plat::SleepMs(pause);
    return true;
}

bool CPI_WaitForActivity(tCPIPtr conn, uint32_t milliseconds)
{
    // A null handle returns false without any pause, so a loop that ignores this case would spin.
    return conn && conn->object ? conn->object->WaitForActivity(milliseconds) : false;
}

void CPI_Wake(tCPIPtr conn)
{
    // No owner check here: waking is meant for other threads, and on a bound handle the check
    // would stop a debug build.
    if (conn && conn->object) conn->object->Wake();
}
