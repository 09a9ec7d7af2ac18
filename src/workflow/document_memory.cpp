/*
 * Keeps one timestamped entry per window key. reserve_document_refresh prunes aged entries and
 * grants a refresh only when the key is neither pending nor recently failed, then marks it
 * pending. The entry stays pending until track_document_refresh records the outcome or the entry
 * ages out.
 */
#include "workflow/document_memory.h"

namespace qv::workflow {

namespace {

std::uint64_t age(const DocumentMemoryEntry& e, std::uint64_t now_ms) {
  // A clock that reads earlier than the entry gives age 0 instead of wrapping around.
  return now_ms > e.at_ms ? now_ms - e.at_ms : 0;
}

std::uint64_t limit(const DocumentMemoryEntry& e) {
  return e.status == kRefreshFailed ? kFailedEntryMs : kOtherEntryMs;
}

}  // namespace

bool reserve_document_refresh(DocumentMemoryCache& cache, const std::string& key,
                              std::uint64_t now_ms) {
  std::erase_if(cache, [&](const auto& kv) { return age(kv.second, now_ms) > limit(kv.second); });
  if (auto it = cache.find(key); it != cache.end()) {
    if (it->second.status == kRefreshPending) return false;
    // For example, a failure at 1000 ms and a reserve at 301000 ms give an age of 300000 ms. That
    // entry survives pruning, but it is not below the limit, so the refresh is allowed.
    if (it->second.status == kRefreshFailed && age(it->second, now_ms) < kFailedEntryMs) {
      return false;
    }
  }
  cache[key] = {kRefreshPending, now_ms};
  return true;
}

void track_document_refresh(DocumentMemoryCache& cache, const std::string& key, bool succeeded,
                            std::uint64_t now_ms) {
  if (succeeded) {
    cache.erase(key);
  } else {
    cache[key] = {kRefreshFailed, now_ms};
  }
}

}  // namespace qv::workflow
