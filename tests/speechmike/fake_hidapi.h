// A scripted HID layer: interfaces with the answers of their probe and
// reads, and a record of what was written to them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speechmike/device.h"

namespace qv::test {

struct FakeInterface {
  speechmike::HidDeviceInfo info;
  bool opens = true;
  // Answers of read_timeout in order: bytes, or an empty list for a timeout;
  // a read past the end times out. `fail_read_at` answers -1 at that read.
  std::vector<speechmike::Report> reads;
  int fail_read_at = -1;
  bool fail_writes = false;
  // Shared with the handle, so it outlives it.
  std::shared_ptr<std::vector<speechmike::Report>> written =
      std::make_shared<std::vector<speechmike::Report>>();
  std::shared_ptr<int> closed = std::make_shared<int>(0);
};

class FakeHidHandle : public speechmike::HidHandle {
 public:
  explicit FakeHidHandle(FakeInterface iface) : iface_(std::move(iface)) {}
  ~FakeHidHandle() override { ++*iface_.closed; }
  int read_timeout(std::uint8_t* buffer, std::size_t length, int) override {
    int index = reads_++;
    if (index == iface_.fail_read_at) return -1;
    if (index >= static_cast<int>(iface_.reads.size())) return 0;
    const auto& r = iface_.reads[static_cast<std::size_t>(index)];
    std::size_t n = std::min(length, r.size());
    std::copy(r.begin(), r.begin() + static_cast<long>(n), buffer);
    return static_cast<int>(n);
  }
  int write(const std::uint8_t* data, std::size_t length) override {
    if (iface_.fail_writes) return -1;
    iface_.written->emplace_back(data, data + length);
    return static_cast<int>(length);
  }
  std::string error() override { return "scripted failure"; }

 private:
  FakeInterface iface_;
  int reads_ = 0;
};

class FakeHidApi : public speechmike::HidApi {
 public:
  std::vector<FakeInterface> interfaces;
  bool fail_init = false;
  // Whether list_nodes answers (one node per interface, named by its path).
  bool lists_nodes = false;
  int enumerations = 0;
  std::vector<std::string> opened;

  std::optional<std::vector<speechmike::HidNode>> list_nodes() override {
    if (!lists_nodes) return std::nullopt;
    std::vector<speechmike::HidNode> out;
    for (const auto& i : interfaces)
      out.push_back({i.info.path, i.info.vendor_id, i.info.product_id});
    return out;
  }

  Result<void> init() override {
    if (fail_init) return Err("no HID");
    return Ok();
  }
  Result<std::vector<speechmike::HidDeviceInfo>> enumerate() override {
    ++enumerations;
    std::vector<speechmike::HidDeviceInfo> out;
    for (const auto& i : interfaces) out.push_back(i.info);
    return out;
  }
  std::unique_ptr<speechmike::HidHandle> open_path(const std::string& path) override {
    for (const auto& i : interfaces) {
      if (i.info.path != path) continue;
      if (!i.opens) return nullptr;
      opened.push_back(path);
      return std::make_unique<FakeHidHandle>(i);
    }
    return nullptr;
  }
};

inline FakeInterface hid_interface(std::string path, std::uint16_t vid, std::uint16_t pid,
                                   std::uint16_t usage_page, int interface_number,
                                   std::vector<speechmike::Report> reads = {}) {
  FakeInterface f;
  f.info.vendor_id = vid;
  f.info.product_id = pid;
  f.info.usage_page = usage_page;
  f.info.usage = 1;
  f.info.interface_number = interface_number;
  f.info.path = std::move(path);
  f.info.product = "SpeechMike";
  f.reads = std::move(reads);
  return f;
}

}  // namespace qv::test
