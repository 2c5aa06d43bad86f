// The glue between the connection state machine and the connection tools:
// the cached tool list, finding a tool by its method name, handles for a
// connection or for one request, the requests a method answers without a
// connection, and tool errors turned into module errors with texts.
//
// Error codes are 32-bit: module in the high half, code in the low half.
//   module 5 (0x5xxxx)   the connection module's own errors (texts 5000 + code)
//   module 6 (0x60000 + serial)  a tool's error text kept in the ring of the
//                        last ten (save_module_error_string)
//   0x5FFFF              a tool handle could not be made
// Tool results are signed 16-bit: 0 success, -2 and -1 failure, 3 cancelled,
// 7 not offered, others tool-specific.
//
// Method names are Pascal strings: the tools' display names ("TCP/IP",
// "TCP/IP Secure", "UDT").
//
// Threads: under the cooperative baton; the tool list cache is written only
// at the module's start and end.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cpi/cpi.h"
#include "runtime/pascal_strings.h"

// ---- module-5 codes of the glue

inline constexpr uint32_t kCM_ERR_METHOD_NOT_PRESENT = 0x50002;
inline constexpr uint32_t kCM_ERR_USER_CANCELLED = 0x50003;
inline constexpr uint32_t kCM_ERR_API_NOT_AVAILABLE = 0x50004;
inline constexpr uint32_t kCM_ERR_NOT_OFFERED = 0x50007;
inline constexpr uint32_t kCM_ERR_CONFIGURE_FAILED = 0x5000A;
inline constexpr uint32_t kCM_ERR_INFO_UNKNOWN = 0x5000C;
inline constexpr uint32_t kCM_ERR_INFO_NOT_YET = 0x5000D;
inline constexpr uint32_t kCM_ERR_CONNECT_NO_REASON = 0x50010;
inline constexpr uint32_t kCM_ERR_LISTEN_NO_REASON = 0x50011;
inline constexpr uint32_t kCM_ERR_FAILURE_NO_REASON = 0x50012;
inline constexpr uint32_t kCM_ERR_TOOL_NOT_CREATED = 0x5FFFF;
inline constexpr uint32_t kCM_TOOL_TEXT_BASE = 0x60000;

// ---- the tool list cache

// Loads the tool table once (CPI_GetToolList); 0 or the tool layer's error
// as a module-5 code.
[[nodiscard]] uint32_t CPIGlue_Init();
// Releases the table when it was loaded. 0.
uint32_t CPIGlue_Shutdown();
// The kept count and table (0 and null before CPIGlue_Init).
uint32_t CPIGlue_GetToolList(int16_t& count, const CPIToolEntry*& table);
int16_t CPIGlue_GetToolCount();
// Each tool's descriptive name, in table order.
void CPIGlue_GetToolNames(std::vector<PString255>& out);
// The index of the first tool whose method name equals `name`; false when none.
bool CPIGlue_GetToolID(ConstStringPtr name, int16_t& toolId);

// A handle of the named tool. Unknown method: kCM_ERR_METHOD_NOT_PRESENT
// with its text in `errorText` (Str255, may be null). The tool makes none:
// kCM_ERR_TOOL_NOT_CREATED with the tool's text in `errorText`.
[[nodiscard]] uint32_t CPIGlue_New(ConstStringPtr name, CPINotifyProc callback, CPIContext data, StringPtr errorText,
                                   tCPIPtr& out);

// ---- tool flags of a handle (false for null)

bool CPIGlue_AcceptsConcurrentCalls(tCPIPtr conn);  // 0x10
bool CPIGlue_SupportsThrottle(tCPIPtr conn);        // 0x80
bool CPIGlue_SupportsGetInfo(tCPIPtr conn);         // 0x400
bool CPIGlue_IsSecureTool(tCPIPtr conn);            // 0x800
bool CPIGlue_IsUDT(tCPIPtr conn);                   // 0x1000

// ---- tool results as module-5 codes

// CPI_SetConfigFromStream: 3, 7, -2/-1; anything else 0.
uint32_t CPIGlue_MapConfigResult(CPIErr result);
// CPI_GetInfo: 3, 7, 12, 13, -2/-1; anything else 0.
uint32_t CPIGlue_MapInfoResult(CPIErr result);
// CPIBlondie: -2/-1, 3; anything else 0.
uint32_t CPIGlue_MapBlondieResult(CPIErr result);

// ---- one-off requests of a method (the state machine's CM_* slots)
//
// Each uses the connection's own handle `own` when there is one, else a
// temporary handle of the method that is disposed before returning; a failing
// CPIGlue_New gives its error.

[[nodiscard]] uint32_t CPIGlue_SetConfigFromStream(ConstStringPtr name, tCPIPtr own, std::istream& in);
// A temporary handle is configured with `address` first; a tool error of
// that is returned unchanged.
[[nodiscard]] uint32_t CPIGlue_GetInfo(ConstStringPtr name, tCPIPtr own, const char* address, const char* property,
                                       std::string& value);
// Before the connection's module is set up (`moduleReady` false) the text
// is `size` zero bytes and the result 0.
[[nodiscard]] uint32_t CPIGlue_Blondie(ConstStringPtr name, tCPIPtr own, bool moduleReady, char* text, uint16_t size);
// The method's chooser: sets the configuration (or the default), runs the
// call or listen chooser and hands back the chosen configuration (at most
// 767 bytes). 0, kCM_ERR_CONFIGURE_FAILED (reported as an error event with
// the tool's text), kCM_ERR_USER_CANCELLED, or CPIGlue_New's error.
[[nodiscard]] uint32_t CPIGlue_ConfigureMethod(ConstStringPtr name, std::string& configuration, int16_t& toolId,
                                               bool listen, bool useDefault, StringPtr errorText);

// The descriptive name of the method's tool; kCM_ERR_METHOD_NOT_PRESENT
// when no tool has the name.
[[nodiscard]] uint32_t CM_getDescriptiveMethodName(ConstStringPtr name, StringPtr out);

// ---- tool errors

// A handle could not be made: "<method> reports: <text> (<error>)" kept in
// the ring; the module-6 code.
uint32_t CM_buildNewFailureMessage(ConstStringPtr name, ConstStringPtr toolText, uint16_t toolError);
// "<tool> reports: <text>" for a tool error (the number appended above 13),
// as a Pascal string.
void p2p_NotifyError(tCPIPtr conn, int16_t toolError, StringPtr out);
// The tool error's text kept in the ring: its module-6 code, or
// kCM_ERR_FAILURE_NO_REASON when there is no text.
uint32_t cm_CPIErr2moduleError(tCPIPtr conn, int16_t toolError);
// The text of a module-5 or module-6 code (other modules: their registered
// text); `outCode` is the low 16 bits.
void cm_GetModuleErrorText(uint32_t code, int16_t& outCode, std::string& text);
// Index of the module-5 string (5000 + index) for a module-5 code.
int16_t CM_ModuleTextIndex(uint32_t code);
