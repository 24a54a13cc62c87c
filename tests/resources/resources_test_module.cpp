// Test-only shared object that carries the library's compiled resources, for host builds without the
// library target.
extern "C" int VorlenResourcesTestModule() { return 0; }
