// The connection methods registry: connection objects are made by method
// name. Each connection tool (TCP/IP, TCP/IP Secure, UDT) is registered at
// engine start as a named creator; a call or a listen names its method, and
// OpenComm::NewCall / OpenComm::NewListen find the creator, make the
// connection object, load the call's data into it and start its thread.
//
//   RegisterOpenCommCreatorFactory(&MakeStateMachineCreator);  // the state machine's
//   (void)CM_init();                 // one creator per installed tool
//   uint32_t rc = OpenComm::NewCall(name, "127.0.0.1#5000", task, owner);
//
// The same module gives the texts of the connection modules' error codes
// (5, 6 and 19): CM_RequestErrorString, registered by CM_init.
//
// Names compare as Pascal strings: length and bytes, case matters.
//
// Threads: CM_init and OpenComm::shutdown run on the main thread at engine
// start and stop; the lookups run under the cooperative baton. The method
// list has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/pascal_strings.h"
#include "session/open_comm.h"

// A named maker of connection objects.
class OpenCommCreator {
public:
    // Flags of the method listing (CM_CountMethods): 0x8 and 0x40 not for
    // direction 0, 0x10 not for other directions, 0x20 not when restricted.
    explicit OpenCommCreator(ConstStringPtr name, uint32_t flags = 0);
    OpenCommCreator(const OpenCommCreator&) = delete;
    OpenCommCreator& operator=(const OpenCommCreator&) = delete;

    // Slot 0: a new connection object whose mMethodName is this creator's
    // name, or null. May throw a bare error code (uint32_t), which the
    // registry returns as its result.
    virtual std::unique_ptr<OpenComm> Create() = 0;
    // Slot 1.
    virtual ~OpenCommCreator() = default;

    ConstStringPtr Name() const { return mName; }
    uint32_t Flags() const { return mFlags; }

protected:
    Str255 mName = {};
    uint32_t mFlags = 0;
};

// The method list: creators in registration order; it owns them.
class OpenCommMethodList {
public:
    void Append(std::unique_ptr<OpenCommCreator> creator);
    // Deletes every creator.
    void Clear();
    // The first creator with the name, or null.
    OpenCommCreator* Find(ConstStringPtr name) const;
    int32_t Count() const { return static_cast<int32_t>(mCreators.size()); }
    const std::vector<std::unique_ptr<OpenCommCreator>>& Creators() const { return mCreators; }

private:
    std::vector<std::unique_ptr<OpenCommCreator>> mCreators;
};

// The process's method list (made on first use, lives until exit).
OpenCommMethodList& OpenCommMethods();

// How CM_init makes the creator of one installed tool: the state machine
// registers its maker once, before CM_init. Without one, CM_init registers
// nothing. Returns the maker registered before.
using OpenCommCreatorFactory = std::unique_ptr<OpenCommCreator> (*)(ConstStringPtr methodName);
OpenCommCreatorFactory RegisterOpenCommCreatorFactory(OpenCommCreatorFactory factory);

// Engine start: loads the tool list, registers one creator per tool not yet
// registered (through the registered factory) and the error-text functions of
// modules 5 and 19. Returns 0 or the tool list's error.
[[nodiscard]] uint32_t CM_init();

// The first creator with that name, or null.
OpenCommCreator* CM_FindMethod(ConstStringPtr name);
// The found creator's Create, or null when no creator has the name.
std::unique_ptr<OpenComm> CM_CreateConnection(ConstStringPtr name);
uint32_t CM_GetMethodFlags(ConstStringPtr name);
// The methods offered for a direction (0 listen, else call); restricted
// leaves out the administrative ones.
int32_t CM_CountMethods(int32_t direction, bool restricted);
// Their names, sorted by the locale's string comparison.
uint32_t CM_GetMethodNames(int32_t direction, bool restricted, std::vector<PString255>& out);
// Make a connection object of the method, call its ConfigureCall or
// ConfigureListen, delete it. kOC_ERR_CONNECTION or
// kOC_ERR_TOOL_NOT_INSTALLED when none can be made.
[[nodiscard]] uint32_t CM_ConfigureCall(ConstStringPtr name, uint32_t unused, std::string& configuration,
                                        bool useDefault);
[[nodiscard]] uint32_t CM_ConfigureListen(ConstStringPtr name, std::string& configuration, bool useDefault);
inline uint32_t CM_NotImplemented(uint32_t, uint32_t)
{
    return kOC_ERR_NOT_IMPLEMENTED;
}

// The text of an error of module 5, 6 or 19 into `text` (256 bytes,
// NUL-terminated); codes up to 0x4FFFF and other modules leave it as it was.
void CM_RequestErrorString(uint32_t code, char* text);

// Registers CM_RequestErrorString for modules 5, 6 and 19 (CM_init does it).
void CM_RegisterErrorTexts();
