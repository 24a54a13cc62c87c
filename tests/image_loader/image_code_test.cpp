// The loader's small test images run through it: C++ throws caught through frames with destructors,
// and the loader still usable after each call.
#include <gtest/gtest.h>

#include "tests/image_loader/image_files.h"

namespace image_loader_test {
namespace {

using test_support::ExecutedImage;
using test_support::TestImage;

struct CallRow {
    const char* exportName;
    platform::HRESULT result;  // what the call returns
};

platform::HRESULT CallExport(ExecutedImage& image, const char* name, std::string& ended) {
    platform::HRESULT result = platform::E_UNEXPECTED;
    ended.clear();
    if (!image.Image().CallHResultExport(name, result, ended)) return platform::E_UNEXPECTED;
    return result;
}

// A throw caught through 0 to 3 frames with destructors: the catch is reached (0x00C00000) after
// every destructor ran, innermost first (one hex digit each).
TEST(ImageCode, ACppThrowReachesItsCatchAfterEveryDestructorBetween) {
    const auto file = TestImage("cleanups.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const CallRow rows[] = {
        {"ThrowAtDepth0", 0x00C00000},
        {"ThrowAtDepth1", 0x00C00001},
        {"ThrowAtDepth2", 0x00C00012},
        {"ThrowAtDepth3", 0x00C00123},
    };
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    for (int round = 0; round < 2; ++round) {
        for (const CallRow& row : rows) {
            SCOPED_TRACE(row.exportName);
            std::string ended;
            EXPECT_EQ(CallExport(image, row.exportName, ended), row.result) << ended;
        }
    }
}

}  // namespace
}  // namespace image_loader_test
