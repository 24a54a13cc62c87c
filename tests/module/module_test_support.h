// Shared helpers of the module tests: temporary folders, copies of the host library loaded like the
// platform's registration tool loads it, and registry fixtures.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host_control.h"
#include "tests/support/library_copy.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/temp_folder.h"

namespace module_test {

using test_support::Canonical;
using test_support::CopyFileTo;
using test_support::kRegistryHeader;
using test_support::kSourceKey;
using test_support::LoadedLibrary;
using test_support::LoadRegistry;
using test_support::RegisteredSource;
using test_support::RegistryString;

// A fresh temporary folder for one module test, removed with everything in it.
class TempFolder : public test_support::TempFolder {
public:
    TempFolder() : test_support::TempFolder("vorlen-module") {}
};

// Nothing the engine opened is left behind: no key handle, no data-file module.
inline void ExpectNothingOpen() {
    EXPECT_EQ(host::OpenHandleCount(), 0u);
    EXPECT_EQ(host::OpenModuleCount(), 0u);
}

}  // namespace module_test
