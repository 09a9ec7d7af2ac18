// A small Ogg page writer (one logical stream, pages kept in memory). The
// page layout of our recordings is fixed exactly, so we write it ourselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::audio {

// The Ogg CRC: polynomial 0x04C11DB7, initial value 0, not reflected.
std::uint32_t ogg_crc(std::span<const std::uint8_t> data);

// Appends the low `bytes` bytes of `value`, least significant first, as Ogg
// and Opus headers store their numbers.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

class OggPageWriter {
 public:
  enum class PacketEnd {
    Normal,     // stays on the current page until it fills up
    EndPage,    // the page is written once the packet is on it
    EndStream,  // as EndPage, and that page is the last of the stream
  };

  explicit OggPageWriter(std::uint32_t serial) : serial_(serial) {}

  void write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule, PacketEnd end);

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take_bytes() { return std::move(out_); }

 private:
  void write_page(bool last);

  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> body_;
  // Granule of the last packet that ends on the current page; all bits set
  // while none does.
  std::uint64_t page_granule_ = ~std::uint64_t{0};
  bool page_continued_ = false;
};

}  // namespace qv::audio
