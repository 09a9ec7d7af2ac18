// hidapi's hidraw backend behind the HidApi seam.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>

#include "speechmike/device.h"

namespace qv::speechmike {

namespace {

// Converts hidapi's wide strings using the current C locale. A character that cannot be encoded
// becomes '?' and the shift state is reset, so the rest still converts. A null pointer yields no
// value.
std::optional<std::string> narrow(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    std::size_t n = std::wcrtomb(buffer, *p, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out += '?';
      state = std::mbstate_t{};
    } else {
      out.append(buffer, n);
    }
  }
  return out;
}

std::string error_text(hid_device* device) {
  auto text = narrow(hid_error(device));
  // An empty or null message is replaced, so error texts are never blank.
  return text && !text->empty() ? *text : std::string("unknown HID error");
}

class SystemHidHandle : public HidHandle {
 public:
  explicit SystemHidHandle(hid_device* device) : device_(device) {}
  // Each handle owns its hid_device and closes it exactly once, which is why copying is deleted.
  ~SystemHidHandle() override { hid_close(device_); }
  SystemHidHandle(const SystemHidHandle&) = delete;
  SystemHidHandle& operator=(const SystemHidHandle&) = delete;

  int read_timeout(std::uint8_t* buffer, std::size_t length, int timeout_ms) override {
    return hid_read_timeout(device_, buffer, length, timeout_ms);
  }
  int write(const std::uint8_t* data, std::size_t length) override {
    return hid_write(device_, data, length);
  }
  std::string error() override { return error_text(device_); }

 private:
  hid_device* device_;
};

// The ids of a hidraw node from its uevent ("HID_ID=0003:00000911:00000C1C").
std::optional<std::pair<std::uint16_t, std::uint16_t>> node_ids(const std::filesystem::path& node) {
  std::ifstream in(node / "device" / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    unsigned bus = 0;
    unsigned long vid = 0, pid = 0;
    // Three hex fields are required. The bus is read and dropped, and vendor and product are cut
    // to 16 bits: HID_ID=0003:00000911:00000C1C gives 0x0911 and 0x0C1C.
    if (std::sscanf(line.c_str(), "HID_ID=%x:%lx:%lx", &bus, &vid, &pid) == 3) {
      return std::pair{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
    }
  }
  // A missing or unreadable uevent gives no ids.
  return std::nullopt;
}

class SystemHidApi : public HidApi {
 public:
  std::optional<std::vector<HidNode>> list_nodes() override {
    namespace fs = std::filesystem;
    std::vector<HidNode> out;
    std::error_code ec;
    const fs::path dir("/sys/class/hidraw");
    if (!fs::exists(dir, ec)) return out;  // no hidraw driver: no HID device to open
    // An iteration error ends the loop and is turned into no list below.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto ids = node_ids(it->path());
      if (!ids) return std::nullopt;  // a node we cannot read: let the enumeration decide
      out.push_back(HidNode{it->path().filename().string(), ids->first, ids->second});
    }
    if (ec) return std::nullopt;
    // Sorted by node name, so two listings of the same nodes compare equal whatever order the
    // directory yields them in.
    std::sort(out.begin(), out.end(),
              [](const HidNode& a, const HidNode& b) { return a.name < b.name; });
    return out;
  }

  Result<void> init() override {
    if (initialised_) return Ok();
    if (hid_init() != 0) return Err(error_text(nullptr));
    initialised_ = true;
    return Ok();
  }

  Result<std::vector<HidDeviceInfo>> enumerate() override {
    // Zero vendor and product ask hidapi for every device; a null list simply yields an empty
    // vector.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<HidDeviceInfo> out;
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
      HidDeviceInfo i;
      i.vendor_id = d->vendor_id;
      i.product_id = d->product_id;
      i.usage_page = d->usage_page;
      i.usage = d->usage;
      i.interface_number = d->interface_number;
      // A null path becomes an empty string.
      i.path = d->path != nullptr ? d->path : "";
      i.product = narrow(d->product_string);
      i.manufacturer = narrow(d->manufacturer_string);
      out.push_back(std::move(i));
    }
    hid_free_enumeration(list);
    return out;
  }

  std::unique_ptr<HidHandle> open_path(const std::string& path) override {
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) return nullptr;
    return std::make_unique<SystemHidHandle>(device);
  }

 private:
  bool initialised_ = false;  // guarded by the open's enumeration lock
};

}  // namespace

HidApi& system_hidapi() {
  static SystemHidApi api;
  return api;
}

}  // namespace qv::speechmike
