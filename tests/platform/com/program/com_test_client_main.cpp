// vd_com_test_client: one client of the test class, as a browser-side proxy
// is one of the assistant: it activates the class (the server that runs, or
// one it starts), calls Echo and Pid on its object and prints one line,
//
//     create 0x00000000 echo 0x00000000 pid 4711
//
// the activation's and the call's HRESULTs and the pid the server answered
// (-1 when it answered none).
#include "platform/com/test_object.h"

#include <cstdio>

int main()
{
    using namespace com;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    comtest::RegisterTestInterfaces();
    HRESULT echoed = E_FAIL;
    int32_t pid = -1;
    ComPtr<comtest::ITestObject> object;
    const HRESULT created = CoCreateInstance(comtest::CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER,
                                             comtest::ITestObject::kIid, object.PutVoid());
    if (SUCCEEDED(created) && object) {
        Bstr answer;
        echoed = object->Echo(Bstr(u"x"), &answer);
        if (SUCCEEDED(echoed) && !(answer == Bstr(u"x"))) echoed = E_UNEXPECTED;
        Variant result;
        if (SUCCEEDED(InvokeMethod(object.Get(), comtest::kPid, {}, &result))) pid = result.AsI4().value_or(-1);
    }
    std::printf("create 0x%08X echo 0x%08X pid %d\n", static_cast<unsigned>(created), static_cast<unsigned>(echoed),
                static_cast<int>(pid));
    object.Reset();
    CoUninitialize();
    return 0;
}
