// vd_com_test_server: serves the test class as a local server until SIGTERM
// or SIGINT, the way the assistant serves its class.
#include "platform/com/test_object.h"

#include "platform/win32/message_loop.h"

#include <cstdio>

// Exit codes tell the failed step: 2 for COM start-up, 3 for the quit handler, 4 for the class
// registration. The handler is installed before the class is registered, so a server that clients
// can reach already has its way to end.
int main()
{
    (void)plat::BlockQuitSignals();

    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) return 2;
    comtest::RegisterTestInterfaces();
    comtest::AllowHoldingDescriptors();
    auto loop = plat::MessageLoop::ForCurrentThread();
    if (!loop->HandleQuitSignals([&](int) { (void)loop->PostQuit(0); })) return 3;
    com::ComPtr<com::IClassFactory> factory = comtest::NewTestClassFactory();
    uint32_t registration = 0;
    const com::HRESULT hr = com::CoRegisterClassObject(comtest::CLSID_TestObject, factory.Get(),
                                                       com::CLSCTX_LOCAL_SERVER, com::REGCLS_MULTIPLEUSE, &registration);
    if (com::FAILED(hr)) {
        std::fprintf(stderr, "vd_com_test_server: registration failed 0x%08X\n", static_cast<unsigned>(hr));
        return 4;
    }
    // Blocks until the quit handler posts 0, which becomes the exit code. The registration is
    // revoked while COM is still initialized.
    const int code = loop->Run();
    (void)com::CoRevokeClassObject(registration);
    com::CoUninitialize();
    return code;
}
