// vd_com_plain_module: a library that is no object server (it has no
// DllRegisterServer); the tests copy it where a server could be planted.
extern "C" __attribute__((visibility("default"))) int vd_plain_module()
{
    return 1;
}
