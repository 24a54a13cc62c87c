// Forwarded exports: bound at load to the function they name when the loader serves it, else the
// load is refused naming the forwarder before the image's entry point runs.
#include <gtest/gtest.h>

#include "platform/host/host_control.h"
#include "image_loader/image_adapters.h"
#include "tests/image_loader/image_files.h"

namespace image_loader_test {
namespace {

using test_support::TestImage;

TEST(ForwardedExports, AreBoundToWhatTheyNameOrRefusedBeforeTheEntryPointRuns) {
    const auto file = TestImage("forwarder.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const Bytes original = ReadBytes(*file);
    const struct {
        const char* what;
        const char* from;  // replaced in the image's bytes by `to`
        const char* to;
        const char* refusal;  // empty: loads, LastError bound to the GetLastError adapter
    } rows[] = {
        {"served", "", "", ""},
        {"an unserved function", "KERNEL32.GetLastError", "KERNEL32.GetLastErrox",
         "unserved forwarded export LastError (forwarded to KERNEL32.GetLastErrox)"},
        {"an unserved DLL", "KERNEL32.GetLastError", "KERNELXX.GetLastError",
         "unserved forwarded export LastError (forwarded to KERNELXX.GetLastError)"},
        {"an ordinal", "KERNEL32.GetLastError", "KERNEL32.#12345678901",
         "unserved forwarded export LastError (forwarded to KERNEL32.#12345678901)"},
    };
    const TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes = original;
        if (*row.from != '\0') {
            ASSERT_TRUE(RenameString(bytes, row.from, row.to));
        }
        const auto copy = folder.Path() / "forwarder.dll";
        ASSERT_TRUE(WriteBytes(copy, bytes));
        host::ResetRegistry();
        test_support::ExecutedImage image(copy);
        const bool attached = host::ExportRegistryText().find("VorlenForwarder") != std::string::npos;
        if (*row.refusal == '\0') {
            ASSERT_TRUE(image.Ready()) << image.Error();
            EXPECT_TRUE(attached);
            EXPECT_EQ(image.Image().Export("LastError"), image_loader::detail::FindAdapter("KERNEL32.dll", "GetLastError"));
            EXPECT_NE(image.Image().Export("Fine"), nullptr);
            continue;
        }
        EXPECT_FALSE(image.Ready());
        EXPECT_EQ(image.Refusal().code, platform::ERROR_PROC_NOT_FOUND);
        EXPECT_EQ(image.Error(), row.refusal);
        EXPECT_FALSE(attached) << "the entry point ran before the refusal";
    }
}

}  // namespace
}  // namespace image_loader_test
