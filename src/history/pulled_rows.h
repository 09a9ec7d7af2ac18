// The rows of a cloud pull between its reading and its writing: the list is
// read to its end before anything is written, so its rows wait in a scratch
// file beside the database (unlinked from the start, owner-only) instead of
// in memory, where a large list would hold them all at once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "history/sqlite.h"

namespace qv::history {

class PulledRows {
 public:
  // The scratch file in `folder`, else in the system's temporary folder;
  // the error when neither can hold one.
  static Result<PulledRows> in_folder(const std::string& folder);

  // One row as it is kept (made wherever the row is, on any thread).
  static std::string encode(const std::vector<SqlValue>& row);
  // Appends one row as `encode` made it; a write that fails is kept and
  // answered by `finish`.
  void add(std::string_view encoded);
  // Ends the writing; the first write error, if any.
  Result<void> finish();
  // Reads the next row back, in the order added; false at the end.
  Result<bool> next(std::vector<SqlValue>& row);
  std::size_t size() const { return count_; }

 private:
  struct Close {
    void operator()(std::FILE* f) const;
  };
  explicit PulledRows(std::FILE* file);

  std::unique_ptr<std::FILE, Close> file_;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
  int write_errno_ = 0;
};

}  // namespace qv::history
