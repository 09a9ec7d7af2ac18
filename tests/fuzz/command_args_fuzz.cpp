// The command argument reader over every argument record the commands read:
// the first byte picks the record, the rest is the call's JSON payload. An
// argument is read or refused with the interface's error text, and an
// accepted record written back as JSON reads as the same record.
#include <functional>
#include <map>
#include <vector>

#include "backend/config.h"
#include "backend/instructions.h"
#include "bug_report/bundle.h"
#include "commands/args.h"
#include "fuzz_support.h"
#include "history/query.h"
#include "settings/profile_maps.h"
#include "settings/records.h"
#include "speechmike/manager.h"

using qv::json;
using qv::ordered_json;
using qv::commands::Args;
using qv::fuzz::check;

namespace {

template <class T>
json written(const T& value) {
  if constexpr (qv::jr::Record<T>) {
    return json(qv::jr::to_ordered_json(value));
  } else if constexpr (std::is_same_v<T, qv::settings::ProfileMapping>) {
    json out = json::object();
    for (const auto& [k, v] : value) out[k] = v ? json(*v) : json(nullptr);
    return out;
  } else {
    return json(value);
  }
}

// Reads `key` as the command does; what is accepted must survive a write
// and a second read (when the record has a writer).
template <class T, bool kWritten = true>
void read_as(const Args& args, const std::string& key) {
  auto required = args.required<T>(key);
  auto optional = args.optional<T>(key);
  for (const std::string* error :
       {required ? nullptr : &required.error(), optional ? nullptr : &optional.error()}) {
    if (error == nullptr) continue;
    const std::string head = "invalid args `" + key + "` for command `" + args.command() + "`: ";
    check(error->rfind(head, 0) == 0, "an error without the argument reader's form: " + *error);
  }
  check(!required || (optional && optional->has_value()),
        "required accepted what optional refused");
  if constexpr (kWritten) {
    if (!required) return;
    json first = written(*required);
    auto again = qv::jr::read<T>(first);
    check(static_cast<bool>(again), "a written record does not read back: " + qv::dump(first));
    check(written(*again) == first, "a record reads back differently: " + qv::dump(first));
  }
}

struct Reading {
  const char* command;
  const char* key;
  std::function<void(const Args&, const std::string&)> read;
};

const std::vector<Reading>& readings() {
  using namespace qv;
  static const std::vector<Reading> all = {
      {"get_history", "filters", read_as<history::HistoryFilters>},
      {"delete_history_entries", "ids", read_as<std::vector<std::int64_t>>},
      {"create_bug_report_bundle", "input", read_as<bug_report::CreateBugReportBundleInput, false>},
      {"set_advanced_settings", "settings", read_as<settings::AdvancedSettings>},
      {"set_recording_settings", "settings", read_as<settings::RecordingSettings>},
      {"set_history_settings", "settings", read_as<settings::HistorySettings>},
      {"set_sync_settings", "settings", read_as<settings::SyncSettings>},
      {"set_startup_settings", "settings", read_as<settings::StartupSettings>},
      {"set_update_settings", "settings", read_as<settings::UpdateSettings>},
      {"set_backend_config", "config", read_as<backend::BackendConfig>},
      {"set_instruction_settings", "settings", read_as<backend::InstructionSettings>},
      {"speechmike_set_action_map", "mapping", read_as<speechmike::ActionMap>},
      {"set_profile_mapping", "mapping", read_as<settings::ProfileMapping>},
      {"any_text", "text", read_as<std::string>},
      {"any_flag", "enabled", read_as<bool>},
      {"any_id", "profileId", read_as<std::uint64_t>},
      {"any_signed", "templateId", read_as<std::int64_t>},
      {"any_mask", "mask", read_as<std::uint16_t>},
      {"any_rate", "sampleRate", read_as<std::uint32_t>},
      {"any_value", "content", read_as<json>},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reading& r = readings()[data[0] % readings().size()];
  auto payload = qv::parse_json_text(qv::fuzz::text(data + 1, size - 1));
  if (!payload) return 0;
  r.read(Args(r.command, qv::commands::Payload{*payload, false}), r.key);
  // The same call made with a bytes payload is refused for every key.
  auto bytes = Args(r.command, qv::commands::Payload{json(), true}).optional<json>(r.key);
  check(!bytes, "a bytes payload gave a value");
  return 0;
}
