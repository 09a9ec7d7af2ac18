// Requests to the release host: plain GETs without any service header,
// http and https only, with a byte cap and the exit flag as a cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::updates {

struct FetchOptions {
  std::string url;
  std::string accept = "*/*";
  long connect_timeout_secs = 30;
  // A transfer that moves no byte for this long is abandoned.
  long stall_timeout_secs = 60;
  // No limit when absent.
  std::optional<long> total_timeout_secs;
  std::uint64_t max_bytes = 0;
};

// Called once the head of a 2xx answer arrived, with the announced length.
using OnHead = std::function<void(std::optional<std::uint64_t> content_length)>;
// Called with every block of the body; false aborts the transfer.
using OnBlock = std::function<bool(const char* data, std::size_t size)>;

// Runs the GET. A status outside 200..299, an announced or actual body above
// the cap, a stall, a cut-off body and the exit flag are errors.
Result<void> fetch(const FetchOptions& options, const OnHead& on_head, const OnBlock& on_block);

// The whole body in memory.
Result<std::string> fetch_text(const FetchOptions& options);

}  // namespace qv::updates
