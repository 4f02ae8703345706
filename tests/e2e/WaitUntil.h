#pragma once
// Polls a condition of the system under test, every 50 ms, until it holds or the time is up.
#include <chrono>
#include <functional>
#include <thread>

namespace e2e {

// Whether `condition` held within `timeoutMs` (it is asked once more at the end).
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

} // namespace e2e
