// A copy of the host library in a folder of its own, loaded with dlopen as the registration tool
// loads the library, and its two exports.
#pragma once

#include "tests/support/library_copy.h"

namespace reliability {

// The copy lies below a folder whose name holds an apostrophe, which the script must carry doubled.
class LibraryCopy : public test_support::LibraryCopy {
public:
    LibraryCopy()
        : test_support::LibraryCopy(VORLEN_HOST_LIBRARY, "vorlen-reliability",
                                    std::filesystem::path("it's here") / "VorlenEventLogMessages.so") {}
};

}  // namespace reliability
