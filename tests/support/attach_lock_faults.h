// The module's attach with one of its critical sections refused, through whichever front door loads it
// (the host library or the executed Windows DLL): attach builds the base module first, so only that
// refusal is reported, and the module registers whichever one fails.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace test_support {

// How many critical sections the module's attach initialises.
inline constexpr int kAttachCriticalSections = 3;

// Loads a `Module` (LoadedLibrary or ExecutedImage) from `file` with the `failing`th critical-section
// initialisation of its attach refused, while a debugger is present; checks what the debugger is told
// and that registering and unregistering still succeed. Call it in ASSERT_NO_FATAL_FAILURE.
template <typename Module>
void ExpectAttachSurvivesFailedLock(const std::filesystem::path& file, int failing) {
    int calls = 0;
    host::SetCriticalSectionFaultHook([&calls, failing]() -> platform::DWORD {
        return ++calls == failing ? platform::ERROR_NOT_ENOUGH_MEMORY : 0;
    });
    host::SetDebuggerPresent(true);
    static_cast<void>(host::TakeDebugOutput());
    {
        Module loaded(file);
        host::SetCriticalSectionFaultHook({});
        ASSERT_TRUE(loaded.Ready()) << loaded.Error();
        EXPECT_EQ(calls, kAttachCriticalSections);
        EXPECT_EQ(host::TakeDebugOutput(),
                  failing == 1 ? "ERROR : Unable to initialize critical section in CBaseModule\n" : "");
        EXPECT_EQ(loaded.Register(), platform::S_OK);
        EXPECT_EQ(loaded.Unregister(), platform::S_OK);
    }
    host::SetDebuggerPresent(false);
}

}  // namespace test_support
