// Tests of the host registry's controls: handle accounting, fault injection and tracing.
#include "tests/registry/registry_test_support.h"

namespace registry_test {
namespace {

using ControlTest = RegistryTest;

TEST_F(ControlTest, CountsOpenHandles) {
    ScopedKey a;
    ScopedKey b;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"A", a), 0);
    ASSERT_EQ(Open(a.get(), nullptr, b), 0);
    EXPECT_EQ(host::OpenHandleCount(), 2u);
}

}  // namespace
}  // namespace registry_test
