/*
 * Tests how Args reads one keyed argument of a command from a JSON payload, through required<T>
 * and optional<T>. Each read returns a result holding either the typed value or an error text.
 * Every error shown starts with "invalid args `key` for command `cmd`: " and ends with a reason
 * naming the kind of fault, the value met and the type wanted. The cases cover scalars, unsigned
 * ranges, lists, maps, settings records, outside text that gets cut, and payloads sent as bytes.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

#include "commands/table.h"
#include "core/text.h"
#include "settings/records.h"

namespace qv::commands {
namespace {

// Wraps the JSON as a payload whose second field is false; the bytes-payload test below sets it to
// true to get the bytes error.
Args args(const char* cmd, json payload) {
  return Args(cmd, Payload{std::move(payload), false});
}

// Returns "<ok>" when the read succeeds, so a case that should fail shows up as a text mismatch
// instead of calling error() on a value.
template <class T>
std::string required_error(const char* cmd, const char* key, json payload) {
  auto r = args(cmd, std::move(payload)).required<T>(key);
  return r.ok() ? "<ok>" : r.error();
}

TEST(Args, ScalarErrorTexts) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {required_error<bool>("set_record_led", "enabled", json::object()),
       "invalid args `enabled` for command `set_record_led`: command set_record_led missing "
       "required key enabled"},
      {required_error<bool>("set_record_led", "enabled", {{"enabled", "yes"}}),
       "invalid args `enabled` for command `set_record_led`: invalid type: string \"yes\", "
       "expected a boolean"},
      {required_error<std::string>("inject_text", "text", {{"text", 5}}),
       "invalid args `text` for command `inject_text`: invalid type: integer `5`, expected a "
       "string"},
      {required_error<std::uint16_t>("mock_speechmike_press", "mask", {{"mask", 70000}}),
       "invalid args `mask` for command `mock_speechmike_press`: invalid value: integer `70000`, "
       "expected u16"},
      {required_error<std::uint64_t>("c", "id", {{"id", -1}}),
       "invalid args `id` for command `c`: invalid value: integer `-1`, expected u64"},
      {required_error<std::uint64_t>("c", "id", {{"id", 1.5}}),
       "invalid args `id` for command `c`: invalid type: floating point `1.5`, expected u64"},
      {required_error<std::uint32_t>("c", "n", {{"n", 4294967296ULL}}),
       "invalid args `n` for command `c`: invalid value: integer `4294967296`, expected u32"},
      {required_error<std::vector<std::int64_t>>("history_delete_records", "ids",
                                                 {{"ids", {1, "2"}}}),
       "invalid args `ids` for command `history_delete_records`: invalid type: string \"2\", "
       "expected i64"},
      {required_error<std::vector<std::int64_t>>("history_delete_records", "ids",
                                                 {{"ids", nullptr}}),
       "invalid args `ids` for command `history_delete_records`: invalid type: null, expected a "
       "sequence"},
      {required_error<std::map<std::string, std::string>>("configure_speechmike_actions", "mapping",
                                                          {{"mapping", {1, 2}}}),
       "invalid args `mapping` for command `configure_speechmike_actions`: invalid type: sequence, "
       "expected a map"},
  };
  // A float given for u64 is a wrong type, while -1, 70000 (above 65535) and 4294967296 (2^32) are
  // the right type out of range. Those last three are worded "invalid value".
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Outside text repeated in an error is cut at 4 KiB.
TEST(Args, LongOutsideTextIsCutInErrors) {
  // 50 << 20 is 50 MiB. Both the not-found text and the argument error keep only
  // kOutsideTextMaxBytes of it and add one ellipsis character.
  const std::string huge(50 << 20, 'x');
  const std::string cut = std::string(kOutsideTextMaxBytes, 'x') + "\u2026";
  EXPECT_EQ(not_found_text(huge), "Command " + cut + " not found");
  EXPECT_EQ(required_error<bool>("set_record_led", "enabled", {{"enabled", huge}}),
            "invalid args `enabled` for command `set_record_led`: invalid type: string \"" + cut +
                "\", expected a boolean");
}

// optional<T> gives nullopt both when the key is absent and when it is explicitly null. A present
// value of the wrong type is still an error, not nullopt.
TEST(Args, OptionalAbsentOrNull) {
  EXPECT_EQ(*args("set_voice_profile", json::object()).optional<std::uint64_t>("profileId"),
            std::nullopt);
  EXPECT_EQ(
      *args("set_voice_profile", {{"profileId", nullptr}}).optional<std::uint64_t>("profileId"),
      std::nullopt);
  EXPECT_EQ(*args("set_voice_profile", {{"profileId", 4}}).optional<std::uint64_t>("profileId"),
            4u);
  auto bad = args("set_voice_profile", {{"profileId", "4"}}).optional<std::uint64_t>("profileId");
  EXPECT_EQ(bad.error(),
            "invalid args `profileId` for command `set_voice_profile`: invalid type: string \"4\", "
            "expected u64");
}

TEST(Args, RecordsAsObjectOrArray) {
  using settings::AdvancedSettings;
  using settings::RecordingSettings;
  using settings::SyncSettings;
  // A record may come as a positional array: {true, 7} fills SyncSettings field by field, in
  // declaration order.
  auto sync =
      args("set_sync_settings", {{"settings", {true, 7}}}).required<SyncSettings>("settings");
  ASSERT_TRUE(sync.ok()) << sync.error();
  EXPECT_EQ(*sync, (SyncSettings{true, 7}));
  // An unknown key ("extra") is accepted, and fields left out take their defaults. That is why
  // max_recording_seconds reads 600 although only audio_format was given.
  auto rec = args("set_recording_settings", {{"settings", {{"audio_format", "ogg"}, {"extra", 1}}}})
                 .required<RecordingSettings>("settings");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->max_recording_seconds, 600u);

  const char* prefix = "invalid args `settings` for command `set_advanced_settings`: ";
  // The four faults are: an object missing a field, an array of 4 where 5 are wanted, a value that
  // is neither object nor array, and a negative delay.
  struct Case {
    json value;
    std::string reason;
  } cases[] = {
      {{{"paste_delay_ms", 1}}, "missing field `insert_delay_ms`"},
      {{1, 2, 3, "ctrl_v"}, "invalid length 4, expected struct AdvancedSettings with 5 elements"},
      {"x", "invalid type: string \"x\", expected struct AdvancedSettings"},
      {{{"paste_delay_ms", -1}}, "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = args("set_advanced_settings", {{"settings", c.value}})
                 .required<AdvancedSettings>("settings");
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), prefix + c.reason);
  }
  // Writing a record lists its fields in declaration order, and an empty optional is written as
  // null.
  EXPECT_EQ(jr::to_json_text(AdvancedSettings{120, 250, 150, "ctrl_v", "auto"}),
            "{\"paste_delay_ms\":120,\"insert_delay_ms\":250,\"copy_delay_ms\":150,"
            "\"paste_shortcut\":\"ctrl_v\",\"inject_method\":\"auto\"}");
  EXPECT_EQ(jr::to_json_text(settings::HistorySettings{true, false, std::nullopt}),
            "{\"enabled\":true,\"save_audio\":false,\"retention_days\":null}");
}

// With a bytes payload, every key lookup fails and names the bytes payload. This holds even for
// optional<T>, which here returns an error instead of nullopt.
TEST(Args, BytesPayloadFailsEveryArgument) {
  Args a("set_record_led", Payload{json::object(), true});
  EXPECT_EQ(
      a.required<bool>("enabled").error(),
      "invalid args `enabled` for command `set_record_led`: command set_record_led expected a "
      "value for key enabled but the IPC call used a bytes payload");
  EXPECT_FALSE(a.optional<bool>("enabled").ok());
}

}  // namespace
}  // namespace qv::commands
