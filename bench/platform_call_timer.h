// Time spent inside the platform functions that platform_call_marks.cpp marks, split into registry
// functions and the rest (modules, resources, text conversion, task allocator). Off unless a timing
// window is open, so that the other benchmarks pay one flag test per platform call.
#pragma once

namespace bench {

enum class PlatformTimeKind { Registry, Other };

struct PlatformTime {
    double registrySeconds = 0;
    double otherSeconds = 0;
};

// Accumulates the time of the outermost marked call of each thread while it lives; one at a time.
class PlatformTimingWindow {
public:
    PlatformTimingWindow();
    PlatformTimingWindow(const PlatformTimingWindow&) = delete;
    PlatformTimingWindow& operator=(const PlatformTimingWindow&) = delete;
    ~PlatformTimingWindow();
    [[nodiscard]] PlatformTime Take() const;
};

}  // namespace bench
