// Divisions: the tool list cache; handles and flags; result mappings; one-off
// requests; tool errors and texts.
#include "session/cpi_glue.h"

#include <cstdio>
#include <cstring>

#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/toolbox_misc.h"
#include "session/session_debug.h"

namespace {

// A tool's position in `table` is its tool id. The table belongs to the tool layer and is only
// borrowed here. While nothing is loaded `count` is 0, so the loops over the cache never touch the
// null pointer.
struct ToolListCache {
    int16_t count = 0;
    const CPIToolEntry* table = nullptr;
    bool loaded = false;
};

ToolListCache& Cache()
{
    // Made on first use and shared by all the functions that look up tools.
    static ToolListCache cache;
    return cache;
}

void Trace(uint32_t mode, const char* name)
{
    if (debugLog_IsEnabled(kDebugModule, mode)) debugLog(kDebugModule, mode, name);
}

// A tool handle for one request: the connection's own, or a temporary one
// disposed at the end of the scope.
class RequestHandle {
public:
    // Callers test Get() first and return Error() only when it is null. With a borrowed handle no
    // tool is created and the error stays 0.
    RequestHandle(ConstStringPtr name, tCPIPtr own) : mHandle(own)
    {
        if (mHandle) return;
        Str255 ignored = {};
        mError = CPIGlue_New(name, nullptr, nullptr, ignored, mHandle);
        // Set only when a handle was really made here, so the destructor never disposes the
        // connection's own.
        mTemporary = mHandle != nullptr;
    }
    ~RequestHandle()
    {
        if (mTemporary) CPI_Dispose(mHandle);
    }
    // A copy would dispose the same temporary handle twice.
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;

    tCPIPtr Get() const { return mHandle; }
    uint32_t Error() const { return mError; }
    bool Temporary() const { return mTemporary; }

private:
    tCPIPtr mHandle = nullptr;
    uint32_t mError = 0;
    bool mTemporary = false;
};

bool HasToolFlag(tCPIPtr conn, uint16_t flag)
{
    return conn && (static_cast<uint16_t>(CPI_GetToolFlags(conn)) & flag) != 0;
}

// Reports a configuration failure as an error event (no log record).
void ReportError(ConstStringPtr text)
{
    // A Pascal string starts with its length byte and need not end in NUL, so the length is passed
    // explicitly.
    std::string message(reinterpret_cast<const char*>(text + 1), text[0]);
    logger(message.c_str(), 0, 0, 0, 1, 1, 0, 0, 0);
}

// The length has to fit one byte, so a text of 300 bytes is cut to 255. `out` needs room for the
// length byte plus the text.
void PStringFromText(StringPtr out, const std::string& text)
{
    size_t length = text.size() > 255 ? 255 : text.size();
    out[0] = static_cast<unsigned char>(length);
    std::memcpy(out + 1, text.data(), length);
}

}  // namespace

// ---- the tool list cache

uint32_t CPIGlue_Init()
{
    Trace(0, "CPIGlue_Init");
    ToolListCache& cache = Cache();
    if (cache.loaded) return 0;
    int16_t count = 0;
    const CPIToolEntry* table = nullptr;
    // Loads into locals, so a failure leaves the cache empty and a later call can try again.
    CPIErr rc = CPI_GetToolList(count, table);
    if (rc != 0) return cm_CPIErr2moduleError(nullptr, rc);
    cache.count = count;
    cache.table = table;
    cache.loaded = true;
    return 0;
}

uint32_t CPIGlue_Shutdown()
{
    Trace(0, "CPIGlue_Shutdown");
    ToolListCache& cache = Cache();
    if (cache.loaded) (void)CPI_DisposeToolList();
    // Clears the pointer along with the loaded mark, so a later CPIGlue_Init loads afresh. A table
    // pointer obtained from CPIGlue_GetToolList must not be used after this.
    cache = ToolListCache{};
    return 0;
}

uint32_t CPIGlue_GetToolList(int16_t& count, const CPIToolEntry*& table)
{
    count = Cache().count;
    table = Cache().table;
    return 0;
}

int16_t CPIGlue_GetToolCount()
{
    return Cache().count;
}

void CPIGlue_GetToolNames(std::vector<PString255>& out)
{
    out.clear();
    const ToolListCache& cache = Cache();
    for (int16_t i = 0; i < cache.count; ++i)
        out.emplace_back(cache.table[i].displayName2);
}

// Matches `displayName`, while CPIGlue_GetToolNames lists `displayName2`, so a listed name is
// found only where the two agree. `toolId` is left unchanged when nothing matches.
bool CPIGlue_GetToolID(ConstStringPtr name, int16_t& toolId)
{
    Trace(0, "CPIGlue_GetToolID");
    const ToolListCache& cache = Cache();
    for (int16_t i = 0; i < cache.count; ++i) {
        if (ComparePStringsLocale(name, cache.table[i].displayName) == 0) {
            toolId = i;
            return true;
        }
    }
    return false;
}

// ---- handles and flags

uint32_t CPIGlue_New(ConstStringPtr name, CPINotifyProc callback, CPIContext data, StringPtr errorText, tCPIPtr& out)
{
    Trace(0, "CPIGlue_New");
    // Cleared first, so that every failure leaves null. RequestHandle relies on this to decide
    // whether it has something to dispose.
    out = nullptr;
    int16_t toolId = 0;
    if (!CPIGlue_GetToolID(name, toolId)) {
        if (errorText) GetModulePString(kMODULE_CM, 2, errorText);
        return kCM_ERR_METHOD_NOT_PRESENT;
    }
    bool failed = false;
    tCPIPtr handle = CPI_New(toolId, &failed, errorText, callback, data);
    if (!handle) {
        if (debugLog_IsEnabled(kDebugModule, 2)) debugLog(kDebugModule, 2, "CPI_New Failed.");
        return kCM_ERR_TOOL_NOT_CREATED;
    }
    out = handle;
    return 0;
}

bool CPIGlue_AcceptsConcurrentCalls(tCPIPtr conn)
{
    return HasToolFlag(conn, kToolFlagConcurrent);
}
bool CPIGlue_SupportsThrottle(tCPIPtr conn)
{
    return HasToolFlag(conn, kToolFlagThrottle);
}
bool CPIGlue_SupportsGetInfo(tCPIPtr conn)
{
    return HasToolFlag(conn, kToolFlagGetInfo);
}
bool CPIGlue_IsSecureTool(tCPIPtr conn)
{
    return HasToolFlag(conn, kToolFlagSecure);
}
bool CPIGlue_IsUDT(tCPIPtr conn)
{
    return HasToolFlag(conn, kToolFlagUDT);
}

// ---- result mappings

uint32_t CPIGlue_MapConfigResult(CPIErr result)
{
    switch (result) {
        case 3:
            return kCM_ERR_USER_CANCELLED;
        case 7:
            return kCM_ERR_NOT_OFFERED;
        case -2:
        case -1:
            return kCM_ERR_METHOD_NOT_PRESENT;
        default:
            return 0;
    }
}

// Takes 12 and 13 first because the shared mapping would turn them into 0. A result of 3 falls
// through to it and gives kCM_ERR_USER_CANCELLED.
uint32_t CPIGlue_MapInfoResult(CPIErr result)
{
    switch (result) {
        case 12:
            return kCM_ERR_INFO_UNKNOWN;
        case 13:
            return kCM_ERR_INFO_NOT_YET;
        default:
            return CPIGlue_MapConfigResult(result);
    }
}

// Unlike the configuration mapping, a result of 7 becomes 0 here.
uint32_t CPIGlue_MapBlondieResult(CPIErr result)
{
    switch (result) {
        case 3:
            return kCM_ERR_USER_CANCELLED;
        case -2:
        case -1:
            return kCM_ERR_METHOD_NOT_PRESENT;
        default:
            return 0;
    }
}

// ---- one-off requests

uint32_t CPIGlue_SetConfigFromStream(ConstStringPtr name, tCPIPtr own, std::istream& in)
{
    Trace(4, "CM_SetConfigFromStream");
    // Without an own handle the stream configures a temporary one that is gone on return, so only
    // the result code remains.
    RequestHandle handle(name, own);
    if (!handle.Get()) return handle.Error();
    return CPIGlue_MapConfigResult(CPI_SetConfigFromStream(handle.Get(), in));
}

uint32_t CPIGlue_GetInfo(ConstStringPtr name, tCPIPtr own, const char* address, const char* property,
                         std::string& value)
{
    Trace(4, "CM_GetInfo");
    RequestHandle handle(name, own);
    if (!handle.Get()) return handle.Error();
    // An own handle keeps the configuration it has, and `address` is then ignored.
    if (handle.Temporary()) {
        CPIErr rc = CPI_SetConfig(handle.Get(), address ? address : "");
        // The cast through int32_t extends the sign, so -2 comes back as 0xFFFFFFFE and not as a
        // module-5 code.
        if (rc != 0) return static_cast<uint32_t>(static_cast<int32_t>(rc));
    }
    return CPIGlue_MapInfoResult(CPI_GetInfo(handle.Get(), property, value));
}

uint32_t CPIGlue_Blondie(ConstStringPtr name, tCPIPtr own, bool moduleReady, char* text, uint16_t size)
{
    Trace(4, "CM_Blondie");
    // Answered before any handle is made, so no tool is needed at this stage.
    if (!moduleReady) {
        if (text && size > 0) std::memset(text, 0, size);
        return 0;
    }
    RequestHandle handle(name, own);
    if (!handle.Get()) return handle.Error();
    return CPIGlue_MapBlondieResult(CPIBlondie(handle.Get(), text, size));
}

uint32_t CPIGlue_ConfigureMethod(ConstStringPtr name, std::string& configuration, int16_t& toolId, bool listen,
                                 bool useDefault, StringPtr errorText)
{
    Trace(4, "CM_configureMethod");
    Str255 localText = {};
    // ReportError reads the text even when the caller passed no buffer, so there must always be
    // one.
    StringPtr text = errorText ? errorText : localText;
    tCPIPtr handle = nullptr;
    uint32_t rc = CPIGlue_New(name, nullptr, nullptr, text, handle);
    if (rc != 0) {
        ReportError(text);
        return rc;
    }
    if (useDefault)
        (void)CPI_Default(handle);
    else
        (void)CPI_SetConfig(handle, configuration.c_str());  // a bad text shows in the chooser

    constexpr uint16_t kConfigSize = 768;
    auto takeConfiguration = [&] {
        // Zeroed, so the text is terminated. If the tool cannot give its configuration, the
        // caller's string stays as it was.
        char buffer[kConfigSize] = {};
        if (CPI_GetConfig(handle, buffer, kConfigSize, nullptr, 0) == 0) configuration = buffer;
    };
    CPIErr chosen = listen ? CPI_ChooseListen(handle) : CPI_ChooseCall(handle);
    // In a chooser's result 0 is a failure, although it means success in other tool calls. 1 and 2
    // both hand back a configuration, and 2 also sets `toolId` to -1, the only value this function
    // writes there. Results not listed return 0 and change nothing.
    switch (chosen) {
        case -2:
        case -1:
        case 0: {
            // The text is requested for -2 in all three cases, so the reported wording does not
            // depend on which one occurred.
            int16_t code = -2;
            (void)CPI_ErrToStr(handle, code, text, 256);
            ReportError(text);
            rc = kCM_ERR_CONFIGURE_FAILED;
            break;
        }
        case 1:
            takeConfiguration();
            break;
        case 2:
            toolId = -1;
            takeConfiguration();
            break;
        case 3:
            rc = kCM_ERR_USER_CANCELLED;
            break;
        default:
            break;
    }
    // The only place where the handle is released, so the cases above must leave with break and
    // not with return.
    CPI_Dispose(handle);
    return rc;
}

uint32_t CM_getDescriptiveMethodName(ConstStringPtr name, StringPtr out)
{
    Trace(4, "CM_getDescriptiveMethodName");
    int16_t toolId = 0;
    if (!CPIGlue_GetToolID(name, toolId)) return kCM_ERR_METHOD_NOT_PRESENT;
    // The index came from a match in this same table, so it is within range.
    PStrCopy(out, Cache().table[toolId].displayName2);
    return 0;
}

// ---- tool errors and texts

uint32_t CM_buildNewFailureMessage(ConstStringPtr name, ConstStringPtr toolText, uint16_t toolError)
{
    Trace(0, "CM_buildNewFailureMessage");
    std::string method(reinterpret_cast<const char*>(name + 1), name[0]);
    std::string message(reinterpret_cast<const char*>(toolText + 1), toolText[0]);
    // With method "TCP/IP", text "busy" and error 61, the fallback wording below gives "TCP/IP
    // reports: busy (61)".
    message += " (" + std::to_string(toolError) + ")";
    char formatted[1024] = {};
    // A negative result alone does not trigger the fallback: text that was already written to the
    // buffer is kept.
    if (FormatModuleStringN(formatted, kMODULE_CM, 22, sizeof formatted, method.c_str(), message.c_str()) < 0 &&
        formatted[0] == 0)
        std::snprintf(formatted, sizeof formatted, "%s reports: %s", method.c_str(), message.c_str());
    Str255 text = {};
    PStringFromText(text, formatted);
    // The number from the ring is added to the base, so a serial of 3 gives 0x60003.
    return kCM_TOOL_TEXT_BASE + save_module_error_string(static_cast<int16_t>(toolError), text);
}

// Looks for the error text in order: the text pending on the handle, the tool's text for the code,
// then module string 21. Without a handle the name is that of the current tool and the first step
// is skipped.
void p2p_NotifyError(tCPIPtr conn, int16_t toolError, StringPtr out)
{
    Trace(0, "p2p_NotifyError");
    Str255 toolName = {};
    if (conn)
        (void)CPI_GetConfig(conn, nullptr, 0, toolName, 256);
    else
        (void)CPI_GetCurrentToolName(toolName, 256);
    std::string tool(reinterpret_cast<const char*>(toolName + 1), toolName[0]);
    if (tool.empty()) GetModuleStdString(kMODULE_CM, 20, tool);

    std::string error;
    if (conn) {
        char pending[256] = {};
        // One byte less than the zeroed buffer, so a terminator remains.
        CPI_GetError(conn, pending, 255);
        error = pending;
    }
    if (error.empty()) {
        Str255 text = {};
        int16_t code = toolError;
        (void)CPI_ErrToStr(conn, code, text, 255);
        error.assign(reinterpret_cast<const char*>(text + 1), text[0]);
    }
    if (error.empty()) GetModuleStdString(kMODULE_CM, 21, error);
    // Codes up to 13, negative ones included, are shown without their number, while 14 adds "
    // (14)".
    if (toolError > 13) error += " (" + std::to_string(toolError) + ")";

    char formatted[1024] = {};
    if (FormatModuleStringN(formatted, kMODULE_CM, 22, sizeof formatted, tool.c_str(), error.c_str()) < 0 &&
        formatted[0] == 0) {
        // An empty result is meaningful to cm_CPIErr2moduleError, which tests for it.
        out[0] = 0;
        return;
    }
    PStringFromText(out, formatted);
}

uint32_t cm_CPIErr2moduleError(tCPIPtr conn, int16_t toolError)
{
    Str255 text = {};
    p2p_NotifyError(conn, toolError, text);
    // Both conditions are needed: a nonzero error is kept in the ring even when its text is empty.
    if (toolError == 0 && text[0] == 0) return kCM_ERR_FAILURE_NO_REASON;
    if (debugLog_IsEnabled(kDebugModule, 2)) debugLog_PString(kDebugModule, 2, text);
    return kCM_TOOL_TEXT_BASE + save_module_error_string(toolError, text);
}

// Uses only the low half of the code: 0x50007 gives 7, 0x5FFFF gives 23, and 0x50014 (20) falls
// back to the general text 21, as do 0, 1 and values above 55 other than 0xFFFF.
int16_t CM_ModuleTextIndex(uint32_t code)
{
    int32_t low = static_cast<int32_t>(code & 0xFFFFu);
    if (low == 0xFFFF) return 23;
    // Every code with a text of its own gets it; 20 and 22 are only parts
    // of the tool message, 25 has none.
    if ((low >= 2 && low <= 19) || low == 24 || (low >= 26 && low <= 55)) return static_cast<int16_t>(low);
    return 21;
}

void cm_GetModuleErrorText(uint32_t code, int16_t& outCode, std::string& text)
{
    Trace(0, "cm_GetModuleErrorText");
    // Set before the branches, so it is valid for every module.
    outCode = CodeOfError(code);
    text.clear();
    // These codes name a text in the ring, not a fixed string, so they are resolved there.
    if (ModuleOfError(code) == 6) {
        char buffer[256] = {};
        ToolRingErrorString(code, buffer);
        text = buffer;
        return;
    }
    if (ModuleOfError(code) != kMODULE_CM) {
        // Callers hand over whatever ended their step (a thread start of
        // module 19, for one): every module's text is reachable here.
        char buffer[256] = {};
        request_module_error_string(code, buffer);
        text = buffer;
        return;
    }
    GetModuleStdString(kMODULE_CM, CM_ModuleTextIndex(code), text);
}
