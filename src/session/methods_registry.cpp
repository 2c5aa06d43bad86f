// Divisions: creators and the method list; engine start and stop; calls and
// listens; listing and configuration; error texts.
#include "session/methods_registry.h"

#include <algorithm>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/toolbox_misc.h"
#include "session/cpi_glue.h"

namespace {

constexpr uint32_t kMethodsDebugModule = 19;

struct RegistryState {
    bool initialised = false;
    uint8_t defaultAutoFlag = 0;
    OpenCommCreatorFactory factory = nullptr;
};

RegistryState& State()
{
    // Built on first use, so a factory can be registered even while other static objects are still
    // being constructed.
    static RegistryState state;
    return state;
}

void Trace(const char* name)
{
    if (debugLog_IsEnabled(kMethodsDebugModule, 0)) debugLog(kMethodsDebugModule, 0, name);
}

// Makes the connection object; kOC_ERR_CONNECTION when the creator made
// none or threw something else than an error code, the thrown code as it is.
uint32_t MakeConnection(ConstStringPtr name, std::unique_ptr<OpenComm>& out)
{
    OpenCommCreator* creator = CM_FindMethod(name);
    // An unknown name gets its own code, which lets callers tell a missing tool from one that
    // failed to make a connection.
    if (!creator) return kOC_ERR_TOOL_NOT_INSTALLED;
    try {
        out = creator->Create();
    } catch (uint32_t code) {
        // A thrown 0 would read as success while `out` is still empty, so it is turned into an
        // error.
        return code != 0 ? code : kOC_ERR_CONNECTION;
    } catch (...) {
        return kOC_ERR_CONNECTION;
    }
    return out ? 0 : kOC_ERR_CONNECTION;
}

// A creator is offered for a direction (0 listen, else call) and restriction.
bool Offered(uint32_t flags, int32_t direction, bool restricted)
{
    // Flags 0x8 and 0x40 rule out listening, 0x10 rules out calling. A creator with 0x40 alone is
    // therefore still offered for calls, until the restriction below removes it as well.
    if (direction == 0 ? (flags & (0x8 | 0x40)) != 0 : (flags & 0x10) != 0) return false;
    if (restricted && (flags & (0x20 | 0x40)) != 0) return false;
    return true;
}

}  // namespace

// ---- creators and the method list

OpenCommCreator::OpenCommCreator(ConstStringPtr name, uint32_t flags) : mFlags(flags)
{
    PStrCopy(mName, name);
}

void OpenCommMethodList::Append(std::unique_ptr<OpenCommCreator> creator)
{
    // A null creator is dropped here, because the lookups and listings dereference every entry
    // without a check.
    if (creator) mCreators.push_back(std::move(creator));
}

void OpenCommMethodList::Clear()
{
    // Pointers handed out earlier by Find dangle after this, since the list owns the creators.
    mCreators.clear();
}

OpenCommCreator* OpenCommMethodList::Find(ConstStringPtr name) const
{
    // The first match in list order wins; the returned pointer stays owned by the list.
    for (const auto& creator : mCreators)
        if (PStrEqual(creator->Name(), name)) return creator.get();
    return nullptr;
}

OpenCommMethodList& OpenCommMethods()
{
    // The list is allocated once and never deleted, so it can still be used while static objects
    // are being destroyed at exit.
    static OpenCommMethodList* const list = new OpenCommMethodList();
    return *list;
}

OpenCommCreatorFactory RegisterOpenCommCreatorFactory(OpenCommCreatorFactory factory)
{
    // The previous factory is returned so that a caller can put it back. Creators already in the
    // list are not touched; the new factory is used from the next CM_init on.
    OpenCommCreatorFactory before = State().factory;
    State().factory = factory;
    return before;
}

// ---- engine start and stop

uint32_t CM_init()
{
    Trace("CM_init");
    RegistryState& state = State();
    if (!state.initialised) {
        state.initialised = true;
        state.defaultAutoFlag = 0;
    }
    // Registered before the glue starts, so that an error code from a failed start can already be
    // turned into text.
    CM_RegisterErrorTexts();
    if (uint32_t rc = CPIGlue_Init(); rc != 0) return rc;
    std::vector<PString255> names;
    CPIGlue_GetToolNames(names);
    // Having no factory is not an error: the start succeeds and the list stays as it was.
    if (!state.factory) return 0;
    for (const PString255& name : names) {
        if (OpenCommMethods().Find(name.Data())) continue;  // a second start adds nothing
        // When the factory returns null, nothing is added and the name is tried again at the next
        // start.
        OpenCommMethods().Append(state.factory(name.Data()));
    }
    return 0;
}

uint32_t OpenComm::shutdown()
{
    Trace("OpenComm::shutdown");
    return CPIGlue_Shutdown();
}

OpenCommCreator* CM_FindMethod(ConstStringPtr name)
{
    return OpenCommMethods().Find(name);
}

std::unique_ptr<OpenComm> CM_CreateConnection(ConstStringPtr name)
{
    // Unlike MakeConnection, this lets whatever Create throws reach the caller, and null stands
    // for both an unknown name and a creator that made nothing.
    OpenCommCreator* creator = CM_FindMethod(name);
    return creator ? creator->Create() : nullptr;
}

uint32_t CM_GetMethodFlags(ConstStringPtr name)
{
    OpenCommCreator* creator = CM_FindMethod(name);
    // 0 is also the answer for an unknown name, so it does not prove that the method exists.
    return creator ? creator->Flags() : 0;
}

// ---- calls and listens

uint32_t OpenComm::NewCall(ConstStringPtr methodName, const char* address, const TransferTask& request, uint64_t owner)
{
    Trace("OpenComm::NewCall");
    std::unique_ptr<OpenComm> connection;
    if (uint32_t rc = MakeConnection(methodName, connection); rc != 0) return rc;

    // All request fields are filled in before the thread starts, because from then on the object
    // belongs to that thread.
    OpenComm& c = *connection;
    c.mState = kOCStateCallRequested;
    c.mOwnerRefCon = owner;
    c.mCalledClient = static_cast<uint32_t>(request.contactId);
    c.mAutomatic = request.automatic;
    c.mIsCall = 1;
    // Without a `who` text, the token and the delete mark both keep the values the object was
    // created with.
    if (!request.who.empty()) {
        c.mRequestToken = request.who;
        c.mDeleteTempClient = 1;
    }
    c.mRequestText2 = request.whoPlus;
    c.mRequestText3 = request.fwdUser;
    c.mRequestWide = request.destPath;
    c.mRequestList = request.downloadItems;
    c.mRequestValue = static_cast<uint32_t>(request.jobTicketId);
    c.mBrowserClient = request.browserClient;
    c.mMetadataText = request.metadata;
    c.mRequestKey = request.hostAddr;
    c.mRequestText4 = request.hostPort;
    c.mRequestValue2 = static_cast<uint32_t>(request.direction);
    c.mRequestText5 = request.service;
    // The result is dropped, so metadata that is refused here does not stop the call.
    if (!c.mMetadataText.empty()) (void)c.SetMetadata(c.mMetadataText.c_str());  // checked again by the peer
    c.mSendFlags = static_cast<uint32_t>(request.sendFlags);
    // `mAutomatic` keeps the request's value while this flag is reduced to 0 or 1: a request value
    // of 3 is stored as 3 there and as 1 here.
    c.mAutoFlag = request.automatic != 0 ? 1 : 0;

    c.Notify(kOCEventCreated);
    // After a successful start the thread may already have deleted the object, so `c` must not be
    // used past this call; release() only touches the local pointer.
    uint32_t rc = c.StartCallThread(address ? address : "", static_cast<uint32_t>(request.contactId));
    if (rc == 0) {
        (void)connection.release();  // the call thread deletes it
        return 0;
    }
    // No thread runs the object: it ends here, and its owner lets it go.
    c.Notify(kOCEventEnding);
    return rc;
}

uint32_t OpenComm::NewListen(ConstStringPtr methodName, const char* address, uint64_t owner,
                             OpenCommNotifyProc notifyProc)
{
    Trace("OpenComm::NewListen");
    std::unique_ptr<OpenComm> connection;
    if (uint32_t rc = MakeConnection(methodName, connection); rc != 0) return rc;
    OpenComm& c = *connection;
    c.mState = kOCStateListenRequested;
    c.mOwnerRefCon = owner;
    // Set before the created event is sent. A null argument keeps the procedure the object was
    // made with.
    if (notifyProc) c.mNotifyProc = notifyProc;
    c.Notify(kOCEventCreated);
    uint32_t rc = c.StartListenThread(address ? address : "");
    if (rc == 0) {
        (void)connection.release();  // the listen thread deletes it
        return 0;
    }
    // Sent while the object still exists; the unique_ptr destroys it on return.
    c.Notify(kOCEventEnding);
    return rc;
}

// ---- listing and configuration

int32_t CM_CountMethods(int32_t direction, bool restricted)
{
    int32_t count = 0;
    // Uses the same filter as CM_GetMethodNames, so equal arguments give a count that matches the
    // size of that list as long as no creator is added or removed in between.
    for (const auto& creator : OpenCommMethods().Creators())
        if (Offered(creator->Flags(), direction, restricted)) ++count;
    return count;
}

uint32_t CM_GetMethodNames(int32_t direction, bool restricted, std::vector<PString255>& out)
{
    out.clear();
    for (const auto& creator : OpenCommMethods().Creators())
        if (Offered(creator->Flags(), direction, restricted)) out.emplace_back(creator->Name());
    // The sort is stable: names that compare as equal in the locale keep the order in which their
    // creators were added.
    std::stable_sort(out.begin(), out.end(), [](const PString255& a, const PString255& b) {
        return ComparePStringsLocale(a.Data(), b.Data()) < 0;
    });
    return 0;
}

uint32_t CM_ConfigureCall(ConstStringPtr name, uint32_t unused, std::string& configuration, bool useDefault)
{
    std::unique_ptr<OpenComm> connection;
    if (uint32_t rc = MakeConnection(name, connection); rc != 0) return rc;
    // The connection exists just for this question: no thread is started, no event is sent from
    // here, and it is destroyed on return. What remains is the text in `configuration`.
    return connection->ConfigureCall(unused, configuration, useDefault);
}

uint32_t CM_ConfigureListen(ConstStringPtr name, std::string& configuration, bool useDefault)
{
    std::unique_ptr<OpenComm> connection;
    if (uint32_t rc = MakeConnection(name, connection); rc != 0) return rc;
    return connection->ConfigureListen(configuration, useDefault);
}

// ---- error texts

namespace {

// Module-19 codes with a text of their own, and their string index.
int16_t OpenCommTextIndex(int16_t code)
{
    // 0 means that the code has no text of its own and makes CM_RequestErrorString fall back to
    // the general one. Code 7, for example, gives string 11, while code 5 gives 0.
    switch (code) {
        case 1:
            return 2;
        case 2:
            return 3;
        case 3:
            return 4;
        case 4:
            return 5;
        case 7:
            return 11;
        case 8:
            return 44;
        case 9:
            return 45;
        case 10:
            return 51;
        case 11:
            return 52;
        default:
            return 0;
    }
}

void CopyText(char* text, const std::string& value)
{
    // `text` must hold 256 bytes: a value of 300 bytes is cut to 255, and the closing zero goes to
    // index 255.
    size_t length = std::min<size_t>(value.size(), 255);
    std::memcpy(text, value.data(), length);
    text[length] = 0;
}

}  // namespace

void CM_RequestErrorString(uint32_t code, char* text)
{
    // Codes up to 0x4FFFF, like those of modules without a case below, leave `text` unchanged, so
    // the caller should fill it beforehand.
    if (code <= 0x4FFFF) return;
    switch (ModuleOfError(code)) {
        case 6:
            ToolRingErrorString(code, text);
            return;
        case kMODULE_CM: {
            int16_t ignored = 0;
            std::string value;
            cm_GetModuleErrorText(code, ignored, value);
            CopyText(text, value);
            return;
        }
        case kMODULE_OPENCOMM: {
            int16_t index = OpenCommTextIndex(CodeOfError(code));
            if (index != 0) {
                CopyText(text, GetModuleStdString(kMODULE_OPENCOMM, index));
                return;
            }
            // String 1 is the format and the code its number. The buffer starts zeroed, so a
            // formatting call that writes nothing yields an empty text, not stray bytes.
            char formatted[256] = {};
            (void)FormatModuleStringN(formatted, kMODULE_OPENCOMM, 1, sizeof formatted,
                                      static_cast<int>(CodeOfError(code)));
            CopyText(text, formatted);
            return;
        }
        default:
            return;
    }
}

// One function serves three modules and picks the text by the module in the code, so a module
// registered here also needs a case in CM_RequestErrorString. CM_init calls this on every start,
// before anything that can fail.
void CM_RegisterErrorTexts()
{
    (void)RegisterModuleTextFunction(kMODULE_CM, CM_RequestErrorString);
    (void)RegisterModuleTextFunction(6, CM_RequestErrorString);
    (void)RegisterModuleTextFunction(kMODULE_OPENCOMM, CM_RequestErrorString);
}
