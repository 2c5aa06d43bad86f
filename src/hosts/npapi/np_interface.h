// The browser plug-in interface (NPAPI) as the plug-in and its test browser
// use it: the instance handle, variants, scriptable objects and their class,
// the window, and the two function tables the browser and the plug-in
// exchange at load time. The declarations follow the interface's binary
// layout field by field (C layout, 64-bit pointers), so a browser built
// against the interface and this plug-in read each other's tables.
//
//   NPPluginFuncs mine{};                  mine.size = sizeof mine;
//   NP_GetEntryPoints(&mine);              // the plug-in fills its entries
//   NP_Initialize(&browserFuncs);          // the plug-in copies the browser's
//   mine.newp(mimeType, &instance, ...);   // one call per embedded object
//
// Ownership across the interface:
// - memory a plug-in hands the browser inside a result (a string variant)
//   comes from the browser's memalloc; the browser frees it;
// - arguments are owned by the caller for the duration of the call;
// - a variant result the browser fills belongs to the plug-in, which gives
//   it back with releasevariantvalue;
// - objects are reference-counted; createobject returns one reference,
//   retainobject adds one, releaseobject drops one and deallocates at 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using NPError = int16_t;
using NPBool = unsigned char;
using NPUTF8 = char;
using NPIdentifier = void*;  // opaque, interned by the browser

inline constexpr NPError NPERR_NO_ERROR = 0;
inline constexpr NPError NPERR_GENERIC_ERROR = 1;
inline constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
inline constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
inline constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
inline constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;

// One embedded object: the plug-in keeps its own data in pdata.
struct NPP_t {
    void* pdata;  // the plug-in's
    void* ndata;  // the browser's
};
using NPP = NPP_t*;

struct NPString {
    const NPUTF8* UTF8Characters;  // not terminated
    uint32_t UTF8Length;           // in bytes
};

enum NPVariantType : uint32_t {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
};

struct NPObject;

struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, struct NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);

inline constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The header every scriptable object starts with; the browser keeps the count.
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

struct NPRect {
    uint16_t top, left, bottom, right;
};

enum NPWindowType : int32_t { NPWindowTypeWindow = 1, NPWindowTypeDrawable };

struct NPWindow {
    void* window;  // the native window handle
    int32_t x, y;
    uint32_t width, height;
    NPRect clipRect;
    void* ws_info;  // X11 display information (unused here)
    NPWindowType type;
};

struct NPSavedData {
    int32_t len;
    void* buf;
};

// NPP_GetValue's variables; only the scriptable object is answered.
enum NPPVariable : int32_t { NPPVpluginScriptableNPObject = 15 };
using NPNVariable = int32_t;

// ---- The plug-in's table (filled by NP_GetEntryPoints)

using NPP_NewProcPtr = NPError (*)(const char* pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                   char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, const char* type, void* stream, NPBool seekable,
                                         uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, void* stream, NPError reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, void* stream, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP instance, void* stream);
using NPP_WriteProcPtr = int32_t (*)(NPP instance, void* stream, int32_t offset, int32_t len, void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, void* platformPrint);
using NPP_HandleEventProcPtr = int16_t (*)(NPP instance, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPError reason, void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* ret_value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);

struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
};

// ---- The browser's table (handed to NP_Initialize)

using NPN_GenericProcPtr = void (*)();  // entries the plug-in never calls
using NPN_MemAllocProcPtr = void* (*)(uint32_t size);
using NPN_MemFreeProcPtr = void (*)(void* ptr);
using NPN_GetStringIdentifierProcPtr = NPIdentifier (*)(const NPUTF8* name);
using NPN_CreateObjectProcPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPN_RetainObjectProcPtr = NPObject* (*)(NPObject* obj);
using NPN_ReleaseObjectProcPtr = void (*)(NPObject* obj);
using NPN_InvokeDefaultProcPtr = bool (*)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                          NPVariant* result);
using NPN_ReleaseVariantValueProcPtr = void (*)(NPVariant* variant);

struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_GenericProcPtr geturl;
    NPN_GenericProcPtr posturl;
    NPN_GenericProcPtr requestread;
    NPN_GenericProcPtr newstream;
    NPN_GenericProcPtr write;
    NPN_GenericProcPtr destroystream;
    NPN_GenericProcPtr status;
    NPN_GenericProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_GenericProcPtr memflush;
    NPN_GenericProcPtr reloadplugins;
    NPN_GenericProcPtr getJavaEnv;
    NPN_GenericProcPtr getJavaPeer;
    NPN_GenericProcPtr geturlnotify;
    NPN_GenericProcPtr posturlnotify;
    NPN_GenericProcPtr getvalue;
    NPN_GenericProcPtr setvalue;
    NPN_GenericProcPtr invalidaterect;
    NPN_GenericProcPtr invalidateregion;
    NPN_GenericProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GenericProcPtr getstringidentifiers;
    NPN_GenericProcPtr getintidentifier;
    NPN_GenericProcPtr identifierisstring;
    NPN_GenericProcPtr utf8fromidentifier;
    NPN_GenericProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_GenericProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_GenericProcPtr evaluate;
    NPN_GenericProcPtr getproperty;
    NPN_GenericProcPtr setproperty;
    NPN_GenericProcPtr removeproperty;
    NPN_GenericProcPtr hasproperty;
    NPN_GenericProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_GenericProcPtr setexception;
};

// The exports of a plug-in library.
using NP_GetEntryPointsFunc = NPError (*)(NPPluginFuncs* pluginFuncs);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* browserFuncs);
using NP_ShutdownFunc = NPError (*)();
using NP_GetMIMEDescriptionFunc = const char* (*)();

}  // extern "C"

// ---- Variant helpers

inline void VOID_TO_NPVARIANT(NPVariant& v)
{
    v.type = NPVariantType_Void;
    v.value.objectValue = nullptr;
}
inline void BOOLEAN_TO_NPVARIANT(bool b, NPVariant& v)
{
    v.type = NPVariantType_Bool;
    v.value.boolValue = b;
}
inline void STRINGN_TO_NPVARIANT(const char* text, uint32_t length, NPVariant& v)
{
    v.type = NPVariantType_String;
    v.value.stringValue = NPString{text, length};
}
inline void OBJECT_TO_NPVARIANT(NPObject* object, NPVariant& v)
{
    v.type = NPVariantType_Object;
    v.value.objectValue = object;
}

// The version of the plug-in's table.
inline constexpr uint16_t kPluginFuncsVersion = 24;
// The smallest plug-in table the plug-in fills: up to and with setvalue.
inline constexpr size_t kPluginFuncsMinSize = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);
// The smallest browser table the plug-in works with: up to and with the last
// entry it calls, releasevariantvalue.
inline constexpr size_t kBrowserFuncsMinSize = offsetof(NPNetscapeFuncs, releasevariantvalue) + sizeof(void*);
