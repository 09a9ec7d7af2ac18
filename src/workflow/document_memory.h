// The document-memory registry: which window's document is being refreshed
// at the service, and which refresh failed lately, so refreshes of one
// window neither pile up nor retry at once after a failure.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv::workflow {

inline constexpr const char* kRefreshPending = "pending";
inline constexpr const char* kRefreshFailed = "failed";
// How long an entry counts: a failure holds back new attempts for 5 minutes;
// a stuck "pending" is forgotten after 2.
inline constexpr std::uint64_t kFailedEntryMs = 300000;
inline constexpr std::uint64_t kOtherEntryMs = 120000;

struct DocumentMemoryEntry {
  std::string status;
  std::uint64_t at_ms = 0;
};
// Window key to its entry.
using DocumentMemoryCache = std::map<std::string, DocumentMemoryEntry>;

// Drops expired entries, then decides whether a refresh of `key` may run
// now; if so the key is marked "pending".
bool reserve_document_refresh(DocumentMemoryCache& cache, const std::string& key,
                              std::uint64_t now_ms);
// A success forgets the key; a failure marks it "failed" now.
void track_document_refresh(DocumentMemoryCache& cache, const std::string& key, bool succeeded,
                            std::uint64_t now_ms);

}  // namespace qv::workflow
