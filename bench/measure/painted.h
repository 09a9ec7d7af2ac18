// When a program's windows have painted, seen from the X server: what the
// launch figures of the desktop benchmarks end on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::bench {

// Waits until every window titled as in `titles` is on screen and shows
// more than one colour (a page has painted into it). The time from
// `start`, in milliseconds; none when `timeout` passes first or the display
// cannot be watched. Windows are looked at again only when the server
// reports drawing in them, so the watching itself keeps the server idle.
std::optional<double> wait_painted(const std::vector<std::string>& titles,
                                   std::chrono::steady_clock::time_point start,
                                   std::chrono::milliseconds timeout);

}  // namespace qv::bench
