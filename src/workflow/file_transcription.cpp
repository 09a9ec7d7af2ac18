/*
 * Transcribes an audio file already on disk. The file is opened once as a regular file; when it
 * exists, its duration is probed and the file is refused past kMaxFileDurationSecs. An upload
 * carrying a fresh workflow id then goes to the mock or the real service, reading the same opened
 * file. Afterwards a history record is written with the service's duration when given, else a
 * probed one, and with the latency measured from the start of the request. The service's answer is
 * returned unchanged.
 */
#include "workflow/file_transcription.h"

#include <chrono>
#include <filesystem>

#include "audio/duration_probe.h"
#include "backend/client.h"
#include "backend/file_transcription.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/uuid.h"
#include "history/writes.h"
#include "state/app.h"
#include "state/app_state.h"
#include "workflow/recording_end.h"

namespace qv::workflow {

namespace {

using OpenedFile = Result<std::shared_ptr<const RegularFile>>;

// The duration of the file opened once, or the warning of why it is unknown.
std::optional<double> probe_or_warn(const OpenedFile& opened, const std::string& path) {
  // A failed open becomes a failed probe carrying the open's error, so both cases log one warning
  // and give none.
  auto probed =
      opened ? audio::probe_audio_duration(**opened, path) : Result<double>(Err(opened.error()));
  if (!probed) {
    log::warn(log::kCommandsTarget, "Failed to read audio duration for {}: {}", path,
              probed.error());
    return std::nullopt;
  }
  return *probed;
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // When the path cannot be made absolute, the path as given is kept.
  return ec ? path : abs.string();
}

// The service's answer for the file; the mock service answers without a
// request.
Result<ordered_json> file_answer(state::AppState& st, const OpenedFile& opened,
                                 backend::FileUpload upload,
                                 const std::optional<std::string>& filename) {
  // The mock answers without a client or the opened file, so an open failure does not stop a mock
  // transcription.
  if (st.mock_backend) {
    return backend::mock_file_transcription(upload.path, filename, upload.profile_id);
  }
  auto client = backend::copy_backend_client(st);
  if (!client) return std::move(client).take_error();
  auto file = backend::map_backend_transport_error(OpenedFile(opened));
  // A file that could not be opened ends the real request here, with the error's JSON text.
  if (!file) return Err(file.error().json_text());
  upload.file = *file;
  auto sent = backend::transcribe_file(*client, upload);
  if (!sent) return Err(sent.error().json_text());
  return std::move(sent).take();
}

}  // namespace

Result<ordered_json> backend_transcribe_file(state::App& app, const std::string& file_path,
                                             const std::optional<std::string>& filename,
                                             std::optional<std::uint64_t> profile_id) {
  const std::string workflow_id = uuid_v4();
  const auto began = std::chrono::steady_clock::now();

  const auto derived = backend::file_name_of_path(file_path);
  std::error_code ec;
  // An error while checking counts as not existing: ec is set and the result is false.
  const bool exists = std::filesystem::exists(file_path, ec);
  log::debug(log::kCommandsTarget,
             "backend_transcribe_file requested file_name={} exists={} profile_id={} "
             "workflow_id={}",
             derived.value_or("unknown"), exists, log::some_or_none(profile_id), workflow_id);

  // Opened once, without blocking on a FIFO or a device: the probe and the
  // upload read this very file.
  const OpenedFile opened = RegularFile::open(file_path);
  std::optional<double> probed;
  // A missing file is neither probed nor checked against the limit; only the real service path
  // then fails on the open.
  if (exists) {
    probed = probe_or_warn(opened, file_path);
    // For example, a probe of 1300 s is refused before the state is read or anything is sent. An
    // unknown duration is not refused.
    if (probed && *probed > kMaxFileDurationSecs) return Err("Audio duration exceeds 20 minutes");
  }

  auto st = app.state();
  if (!st) return Err("application state not ready");
  backend::FileUpload upload;
  upload.path = file_path;
  // The part name is the caller's filename, else the name taken from the path, else "audio.bin".
  // The history row below uses "unknown" as its last fallback instead.
  upload.part_name = filename ? *filename : derived.value_or("audio.bin");
  upload.profile_id = profile_id;
  upload.duration_secs = probed;
  upload.workflow_id = workflow_id;
  auto sent = file_answer(*st, opened, std::move(upload), filename);
  if (!sent) return sent;
  ordered_json answer = std::move(*sent);

  const auto fields = backend::read_file_answer(answer);
  double duration = 0;
  // For example, a service duration of 12.5 wins over a probe of 12.4. When every source fails,
  // the duration stays 0.
  if (fields.duration_secs) {
    duration = *fields.duration_secs;
  } else if (probed) {
    duration = *probed;
  } else if (auto again = probe_or_warn(opened, file_path)) {
    duration = *again;
  }

  StopRecord record;
  record.origin = history::TranscriptionOrigin::File;
  record.history = app_history_settings(app);
  record.texts = {fields.text, fields.primary, fields.secondary, fields.expected, fields.model};
  record.profile_id = profile_id;
  record.latency_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The row names the file where it lies (it is not copied), from any
  // working folder.
  if (record.history.save_audio) record.audio_path = absolute_path(file_path);
  record.file_name = filename ? *filename : derived.value_or("unknown");
  record.duration_secs = duration;
  record.stop = history::UtcInstant::now();
  // The start is derived by stepping back the duration from the stop instant.
  record.start = history::recording_start_time(record.stop, duration);
  if (auto r = history::finish_transcription(app, make_transcription_end(app, record)); !r) {
    return std::move(r).take_error();
  }
  return answer;
}

}  // namespace qv::workflow
