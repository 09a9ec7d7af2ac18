// The history commands of the interface: list, open a recording, delete
// chosen rows, preview and perform a full purge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/table.h"
#include "core/result.h"
#include "storage/storage_paths.h"

namespace qv::history {

struct HistoryPurgePreview {
  static constexpr const char* kName = "HistoryPurgePreview";
  std::int64_t transcription_count = 0;
  std::int64_t audio_count = 0;
  std::vector<std::string> audio_paths;
  template <class V>
  void visit(V& v) {
    v.field("transcription_count", transcription_count);
    v.field("audio_count", audio_count);
    v.field("audio_paths", audio_paths);
  }
};

// Each works on the history of `files`.

// Deletes the transcriptions with these ids, then the recordings (rows and
// files inside the recordings folder) no row uses any more.
Result<void> delete_history_records(const storage::HistoryFiles& files,
                                    const std::vector<std::int64_t>& ids);
Result<HistoryPurgePreview> history_purge_preview(const storage::HistoryFiles& files);
// Deletes every row of the three tables, then the recording files inside
// the recordings folder.
Result<void> purge_all_history(const storage::HistoryFiles& files);

// True when `path` may be handed to the system opener: an absolute path,
// not an option, naming an existing regular file that a history row uses.
Result<bool> audio_path_in_history(const storage::HistoryFiles& files, const std::string& path);

// The five history commands and the four sync commands.
void register_history_commands(commands::CommandTable& table);

}  // namespace qv::history
