// The settings store's load: a file that reads as an object is what the
// store holds, and saved and opened again gives the same values; any other
// file is kept aside byte for byte and the store starts empty.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_support.h"
#include "settings/store.h"

using qv::fuzz::check;
namespace fs = std::filesystem;

namespace {

fs::path work_dir() {
  // Saves flush to disk: a memory-backed folder keeps each run cheap.
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("qv-fuzz-store-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = work_dir();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  const fs::path path = dir / "store.json";
  const std::string input(qv::fuzz::text(data, size));
  { std::ofstream(path, std::ios::binary) << input; }

  qv::settings::reset_stores_for_tests();
  auto store = qv::settings::open_store(path.string());
  check(static_cast<bool>(store), "a readable file did not open");
  const qv::json values = (*store)->snapshot();
  check(values.is_object(), "the store is not an object");

  bool kept_aside = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("store.json.corrupt-", 0) != 0) continue;
    check(read_all(e.path()) == input, "the unreadable file was not kept as it was");
    kept_aside = true;
  }
  check(kept_aside == !fs::exists(path), "the file was neither kept nor moved aside");
  if (kept_aside) check(values.empty(), "an unreadable file left values");

  auto saved = (*store)->save();
  check(static_cast<bool>(saved), "save failed");
  qv::settings::reset_stores_for_tests();
  auto again = qv::settings::open_store(path.string());
  check(again && (*again)->snapshot() == values, "saved values read back differently");
  qv::settings::reset_stores_for_tests();
  return 0;
}
