// A library that breaks every rule the ABI checks enforce: it exports all of
// its functions (no export list) and links a library of the kit.
#include <ostrel/ostrel.h>

extern "C" int abi_fixture_declared(void) { return 1; }
extern "C" int abi_fixture_undeclared(void) { return 2; }
extern "C" int abi_fixture_close(CamHandle* handle) { return osl_CamClose(handle); }
