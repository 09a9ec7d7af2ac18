/*
 * Builds Ogg pages in memory: packets are split into lacing values and body bytes, and a page is
 * emitted when its segment table fills or when the caller ends the page or the stream. Each page
 * gets its header, segment table, body and a CRC computed over the whole page while the checksum
 * field is still zero.
 */
#include "audio/ogg_writer.h"

#include <array>

namespace qv::audio {

namespace {

constexpr std::size_t kMaxLacing = 255;
constexpr std::uint8_t kFlagContinued = 0x01;
constexpr std::uint8_t kFlagFirst = 0x02;
constexpr std::uint8_t kFlagLast = 0x04;
constexpr std::size_t kCrcOffset = 22;

// MSB-first table for CRC-32 with polynomial 0x04C11DB7; ogg_crc starts from zero and applies no
// final inversion.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

std::uint32_t ogg_crc(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

void OggPageWriter::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule,
                                 PacketEnd end) {
  // A packet of exactly 510 bytes gives three values, 255, 255 and 0; the trailing value below 255
  // marks where the packet ends.
  const std::size_t values = packet.size() / 255 + 1;
  bool written_at_end = false;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < values; ++i) {
    const bool packet_done = i + 1 == values;
    const std::size_t len = packet_done ? packet.size() % 255 : 255;
    lacing_.push_back(static_cast<std::uint8_t>(len));
    body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                 packet.begin() + static_cast<std::ptrdiff_t>(offset + len));
    offset += len;
    if (packet_done) page_granule_ = granule;
    if (lacing_.size() == kMaxLacing) {
      write_page(packet_done && end == PacketEnd::EndStream);
      // The rest of an unfinished packet continues on the next page.
      page_continued_ = !packet_done;
      written_at_end = packet_done;
    }
  }
  // Any end other than Normal writes the open page, unless the loop just wrote it together with
  // this packet's last value.
  if (end != PacketEnd::Normal && !written_at_end) write_page(end == PacketEnd::EndStream);
}

void OggPageWriter::write_page(bool last) {
  const std::size_t start = out_.size();
  out_.insert(out_.end(), {'O', 'g', 'g', 'S', 0});
  std::uint8_t flags = 0;
  if (page_continued_) flags |= kFlagContinued;
  if (sequence_ == 0) flags |= kFlagFirst;
  if (last) flags |= kFlagLast;
  out_.push_back(flags);
  put_le(out_, page_granule_, 8);
  put_le(out_, serial_, 4);
  put_le(out_, sequence_, 4);
  // The CRC field sits at byte 22: four magic bytes, version, flags, eight-byte granule, serial
  // and sequence.
  put_le(out_, 0, 4);  // CRC, filled in below
  out_.push_back(static_cast<std::uint8_t>(lacing_.size()));
  out_.insert(out_.end(), lacing_.begin(), lacing_.end());
  out_.insert(out_.end(), body_.begin(), body_.end());
  std::uint32_t crc = ogg_crc(std::span<const std::uint8_t>(out_).subspan(start));
  for (int i = 0; i < 4; ++i)
    out_[start + kCrcOffset + i] = static_cast<std::uint8_t>(crc >> (8 * i));

  ++sequence_;
  lacing_.clear();
  body_.clear();
  // All ones marks a page on which no packet finishes.
  page_granule_ = ~std::uint64_t{0};
  page_continued_ = false;
}

}  // namespace qv::audio
