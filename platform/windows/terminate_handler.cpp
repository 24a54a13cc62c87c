// The DLL's terminate handler: it ends the process at once and prints nothing.
//
// The runtime's default handler names the uncaught exception's type, which links a name demangler and
// formatted printing into the DLL (most of its code). No exception leaves the library's calls, so the
// handler only runs on a fault; defining the default handler here keeps the runtime's one out.
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() { __builtin_trap(); }

}  // namespace __gnu_cxx
