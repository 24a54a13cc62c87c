// AllocationProbe: watches the task allocator for one test, recording every request and refusing chosen ones.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/host/host_control.h"

class AllocationProbe {
public:
    // `refuse(index, size)` decides whether the request of 0-based number `index` fails.
    using Policy = std::function<bool(std::size_t index, std::size_t size)>;

    explicit AllocationProbe(Policy refuse = {}) : refuse(std::move(refuse)) {
        host::SetAllocationFaultHook([this](std::size_t size) {
            const std::size_t index = requests.size();
            requests.push_back(size);
            return !(this->refuse && this->refuse(index, size));
        });
    }
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;
    ~AllocationProbe() { host::SetAllocationFaultHook({}); }

    static Policy RefuseAll() {
        return [](std::size_t, std::size_t) { return true; };
    }
    static Policy RefuseRequest(std::size_t number) {
        return [number](std::size_t index, std::size_t) { return index == number; };
    }

    // The sizes in bytes of every request so far, refused ones included.
    [[nodiscard]] const std::vector<std::size_t>& Requests() const { return requests; }

private:
    Policy refuse;
    std::vector<std::size_t> requests;
};
