// Concurrent registration: several threads register and unregister the event source at once through
// the host library's exports; every call returns a result that racing calls can produce, and the
// registry ends consistent.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/reliability/library_copy.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

constexpr int kThreads = 8;
constexpr int kIterations = 300;

// Results that calls racing on the one source key may give, besides S_OK:
// - a register call writes its values through the handle of the key it created or opened; when another
//   call deletes that key in between (an unregister, or another register's ForceRemove), the write
//   fails with ERROR_KEY_DELETED. And a register call opens the key for writing, else for reading, else
//   creates it: when the key appears between the first open (not found) and the second, the call holds
//   a read-only handle and its writes fail with ERROR_ACCESS_DENIED. The parent keys are never
//   deleted, so the create itself cannot fail.
// - an unregister call deletes values through a handle of the key it opened: ERROR_KEY_DELETED when the
//   key was deleted after it was opened; and it deletes the key by name: ERROR_FILE_NOT_FOUND when
//   another call deleted it first. The key never has subkeys here, so no other refusal is possible.
bool AllowedRegisterResult(platform::HRESULT hr) {
    return hr == platform::S_OK || hr == platform::HResultFromWin32(platform::ERROR_KEY_DELETED) ||
           hr == platform::HResultFromWin32(platform::ERROR_ACCESS_DENIED);
}

bool AllowedUnregisterResult(platform::HRESULT hr) {
    return hr == platform::S_OK || hr == platform::HResultFromWin32(platform::ERROR_KEY_DELETED) ||
           hr == platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND);
}

struct ThreadResults {
    std::map<platform::HRESULT, int> registering;
    std::map<platform::HRESULT, int> unregistering;
};

TEST(Concurrency, RegisteringAndUnregisteringAtOnceGiveAllowedResultsAndAConsistentRegistry) {
    LoadRegistry(SourceState(false, 0, false, ""));
    const std::size_t liveBefore = host::LiveTaskAllocations();
    const LibraryCopy library;
    ASSERT_TRUE(library.Ready());

    std::array<ThreadResults, kThreads> results;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the calls overlap from the first one.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < kIterations; ++i) {
                // Half the threads mostly register, half mostly unregister, and each changes its mind.
                const bool registerMode = (t + i / 7) % 2 == 0;
                const platform::HRESULT hr = library.Run(registerMode);
                ++(registerMode ? results[t].registering : results[t].unregistering)[hr];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    int calls = 0;
    std::map<std::string, int> seen;
    for (const ThreadResults& thread : results) {
        for (const auto& [hr, count] : thread.registering) {
            EXPECT_TRUE(AllowedRegisterResult(hr)) << "register returned " << Hex(hr) << " " << count << " times";
            seen["register " + Hex(hr)] += count;
            calls += count;
        }
        for (const auto& [hr, count] : thread.unregistering) {
            EXPECT_TRUE(AllowedUnregisterResult(hr)) << "unregister returned " << Hex(hr) << " " << count << " times";
            seen["unregister " + Hex(hr)] += count;
            calls += count;
        }
    }
    std::cout << "[ results  ]";
    for (const auto& [what, count] : seen) std::cout << " " << what << ": " << count << ";";
    std::cout << "\n";
    EXPECT_EQ(calls, kThreads * kIterations);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
    EXPECT_EQ(host::OpenModuleCount(), 0u);
    EXPECT_EQ(host::LiveTaskAllocations(), liveBefore);

    // Alone again, each export leaves the one state it promises.
    EXPECT_EQ(library.Run(true), platform::S_OK);
    const std::string registered = host::ExportRegistryText();
    EXPECT_EQ(registered, Canonical(SourceState(true, 0xF, false, library.Path())));
    LoadRegistry(SourceState(true, 0xF, false, library.Path()));
    EXPECT_EQ(library.Run(false), platform::S_OK);
    const std::string unregistered = host::ExportRegistryText();
    EXPECT_EQ(unregistered, Canonical(SourceState(false, 0, false, "")));
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace reliability
