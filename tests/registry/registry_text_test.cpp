// Tests of the registry text format: import, export, errors with line numbers, round trips and diff.
#include "tests/registry/registry_test_support.h"

namespace registry_test {
namespace {

using TextTest = RegistryTest;

TEST_F(TextTest, ImportThenExport) {
    Import("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n\"s\"=\"a\\\\b\\\"c\"\n");
    EXPECT_EQ(Export(), std::string(kHeader) + "[HKEY_CURRENT_USER\\K]\n\"s\"=\"a\\\\b\\\"c\"\n\n");
}

}  // namespace
}  // namespace registry_test
