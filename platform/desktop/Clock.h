#pragma once
// The one clock every wait of the accessibility helper goes through: monotonic uptime, wall
// time, sleep and run-until. Against a scene desktop time is virtual: a sleep advances it at once
// and fires the changes the scene schedules on the way, so waits cost no real time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace desktop::Clock {

std::uint64_t uptimeNanoseconds();
std::chrono::system_clock::time_point now();
void sleep(std::chrono::nanoseconds duration);
// Checks `condition` now and then every `interval` until it holds (true) or `timeout` has passed
// (false); the condition is checked once more at the deadline.
bool runUntil(const std::function<bool()>& condition, std::chrono::nanoseconds timeout,
              std::chrono::nanoseconds interval = std::chrono::milliseconds(10));

}  // namespace desktop::Clock
