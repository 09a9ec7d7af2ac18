// Opus in Ogg: our page writer's layout, the packets and granules of the
// encoder, and the real decoders' view of the files.
#include "audio/opus_ogg.h"

#include <gtest/gtest.h>

#include "audio/audio_error.h"
#include "audio/ogg_writer.h"
#include "audio_support.h"
#include "core/text.h"
#include "fakes/fake_audio_host.h"

namespace qv::audio {
namespace {

using test::TempDir;

// One parsed Ogg page: its header fields, the lacing table, the body that table sizes, and whether
// the stored CRC matched.
struct Page {
  std::uint8_t flags = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> lacing;
  std::vector<std::uint8_t> body;
  bool crc_ok = false;
};

// Reads `bytes` bytes at `at` as a little-endian integer, the byte order of Ogg header fields.
std::uint64_t le(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

// Walks the buffer page by page through the fixed 27-byte Ogg header. The fields are the capture
// pattern at 0, version at 4, flags at 5, granule at 6, serial at 14, sequence at 18, CRC at 22
// and segment count at 26, followed by the lacing table. The body length is the sum of the lacing
// values, which also gives the offset of the next page.
std::vector<Page> parse_pages(const std::vector<std::uint8_t>& d) {
  std::vector<Page> pages;
  std::size_t at = 0;
  while (at < d.size()) {
    // These are EXPECTs, so a short or misframed buffer is reported while parsing goes on.
    EXPECT_GE(d.size() - at, 27u);
    EXPECT_EQ(std::string(d.begin() + at, d.begin() + at + 4), "OggS");
    EXPECT_EQ(d[at + 4], 0);
    Page p;
    p.flags = d[at + 5];
    p.granule = le(d, at + 6, 8);
    p.serial = static_cast<std::uint32_t>(le(d, at + 14, 4));
    p.sequence = static_cast<std::uint32_t>(le(d, at + 18, 4));
    auto crc = static_cast<std::uint32_t>(le(d, at + 22, 4));
    std::size_t segs = d[at + 26];
    p.lacing.assign(d.begin() + at + 27, d.begin() + at + 27 + segs);
    std::size_t len = 0;
    for (auto l : p.lacing) len += l;
    std::size_t end = at + 27 + segs + len;
    p.body.assign(d.begin() + at + 27 + segs, d.begin() + end);
    std::vector<std::uint8_t> copy(d.begin() + at, d.begin() + end);
    // The Ogg CRC is computed over the page with its own CRC field zeroed, so the copy clears
    // bytes 22 to 25 before recomputing.
    std::fill(copy.begin() + 22, copy.begin() + 26, 0);
    p.crc_ok = ogg_crc(copy) == crc;
    pages.push_back(std::move(p));
    at = end;
  }
  return pages;
}

// Packets with the granule of the page each one ends on.
std::vector<std::pair<std::size_t, std::uint64_t>> packets_of(const std::vector<Page>& pages) {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  // Starts at page 2 to skip the OpusHead and OpusTags pages. A lacing value below 255 closes a
  // packet whose length is the running sum. For example, 255, 255 and 90 make one 600-byte packet.
  for (std::size_t p = 2; p < pages.size(); ++p) {
    std::size_t len = 0;
    for (auto l : pages[p].lacing) {
      len += l;
      if (l < 255) {
        out.emplace_back(len, pages[p].granule);
        len = 0;
      }
    }
  }
  return out;
}

// Encodes `samples` interleaved values at the given rate and returns the Ogg bytes. Along the way
// it checks that the reported count is per channel.
std::vector<std::uint8_t> encode(std::uint32_t rate, std::uint16_t channels, std::size_t samples,
                                 std::uint32_t* lookahead = nullptr) {
  auto e = init_opus_ogg_encoder(rate, channels);
  EXPECT_TRUE(e.ok()) << e.error();
  if (lookahead) *lookahead = e->lookahead;
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // Dividing i by channels gives the interleaved channels of one frame the same value.
    pcm[i] = static_cast<std::int16_t>(
        8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / channels) / rate));
  }
  // Fed in uneven pieces, as the encoder thread does.
  const std::size_t step = 777 * channels;
  // Pieces of 777 frames do not divide the 320-sample packets at 16 kHz, so the encoder must carry
  // partial packets from one call to the next.
  for (std::size_t at = 0; at < samples; at += step) {
    auto piece = std::span<const std::int16_t>(pcm).subspan(at, std::min(step, samples - at));
    EXPECT_TRUE(encode_opus_frames(*e, piece).ok());
  }
  auto done = finish_opus_ogg_encoder(std::move(*e));
  EXPECT_TRUE(done.ok()) << done.error();
  // sample_count counts frames, not interleaved values. For example, 5760 stereo values give 2880.
  EXPECT_EQ(done->sample_count, samples / channels);
  EXPECT_FALSE(done->mp3);
  return done->bytes;
}

TEST(OggCrc, IsTheUnreflectedZeroInitialisedCrc) {
  const std::string check = "123456789";
  // 0x89A1897F is the expected result for the check string "123456789" under a zero-initialised,
  // unreflected CRC.
  EXPECT_EQ(ogg_crc(std::vector<std::uint8_t>(check.begin(), check.end())), 0x89A1897Fu);
  // With a zero initial value and nothing XORed in at the end, empty input yields 0.
  EXPECT_EQ(ogg_crc({}), 0u);
}

TEST(OggPageWriter, LacesAndSplitsPacketsAcrossPages) {
  struct Case {
    std::size_t packet;  // size of the one packet, which ends the stream
    std::vector<std::vector<std::uint8_t>> lacing_per_page;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint64_t> granules;
  };
  // A granule of all ones marks a page on which no packet ends.
  const std::uint64_t none = ~std::uint64_t{0};
  auto values = [](std::size_t n255, std::optional<std::uint8_t> last) {
    std::vector<std::uint8_t> v(n255, 255);
    if (last) v.push_back(*last);
    return v;
  };
  // A 255-byte packet needs a trailing 0 lacing value, because 255 alone means the packet
  // continues. 600 laces as 255, 255, 90. Flag 0x02 begins the stream, 0x04 ends it and 0x01
  // continues a packet from the previous page, so a lone page carries 0x06 and the second page of
  // the split case carries 0x05.
  const std::vector<Case> cases = {
      {0, {{0}}, {0x06}, {5}},
      {255, {{255, 0}}, {0x06}, {5}},
      {600, {{255, 255, 90}}, {0x06}, {5}},
      // 300 values of 255 and a final 0: the first page fills up before the
      // packet ends, so it has no granule and the next page continues it.
      {300 * 255, {values(255, std::nullopt), values(45, 0)}, {0x02, 0x05}, {none, 5}},
  };
  for (const auto& c : cases) {
    OggPageWriter w(7);
    // Writes one packet of 0xAB bytes with granule 5, marked as the last of the stream.
    w.write_packet(std::vector<std::uint8_t>(c.packet, 0xAB), 5,
                   OggPageWriter::PacketEnd::EndStream);
    auto pages = parse_pages(w.bytes());
    ASSERT_EQ(pages.size(), c.lacing_per_page.size()) << c.packet;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      EXPECT_EQ(pages[p].lacing, c.lacing_per_page[p]) << c.packet << " page " << p;
      EXPECT_EQ(pages[p].flags, c.flags[p]) << c.packet << " page " << p;
      EXPECT_EQ(pages[p].granule, c.granules[p]) << c.packet << " page " << p;
      EXPECT_EQ(pages[p].sequence, p);
      EXPECT_EQ(pages[p].serial, 7u);
      EXPECT_TRUE(pages[p].crc_ok);
    }
  }
}

TEST(OggPageWriter, AFullPageEndingOnTheLastPacketIsTheLastPage) {
  OggPageWriter w(1);
  // 255 one-byte packets fill the lacing table exactly at the end of the last.
  for (int i = 0; i < 255; ++i) {
    std::vector<std::uint8_t> packet{static_cast<std::uint8_t>(i)};
    w.write_packet(
        packet, 10 + i,
        i == 254 ? OggPageWriter::PacketEnd::EndStream : OggPageWriter::PacketEnd::Normal);
  }
  auto pages = parse_pages(w.bytes());
  ASSERT_EQ(pages.size(), 1u);
  // Both begin and end flags sit on the one full page, so no empty page follows to close the
  // stream.
  EXPECT_EQ(pages[0].flags, 0x06);
  // A page's granule is that of the last packet ending on it: 10 + 254.
  EXPECT_EQ(pages[0].granule, 264u);
  EXPECT_EQ(pages[0].lacing.size(), 255u);
}

TEST(OpusOgg, EmptyRecordingIsThreePagesWithHeadersAndOneSilentPacket) {
  std::uint32_t lookahead = 0;
  auto bytes = encode(16000, 1, 0, &lookahead);
  auto pages = parse_pages(bytes);
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].sequence, i);
    EXPECT_EQ(pages[i].serial, pages[0].serial);
    EXPECT_TRUE(pages[i].crc_ok) << i;
  }
  // Pre-skip counts in 48 kHz units, so the 16 kHz lookahead is tripled. For example, 104 becomes
  // 312.
  const std::uint64_t pre_skip = std::uint64_t{lookahead} * 3;
  EXPECT_EQ(pages[0].flags, 0x02);
  EXPECT_EQ(pages[0].granule, 0u);
  // OpusHead is 19 bytes: 8 of magic, version, channels, 2 of pre-skip, 4 of input rate, 2 of
  // output gain and 1 of mapping family.
  EXPECT_EQ(pages[0].lacing, std::vector<std::uint8_t>{19});
  EXPECT_EQ(pages[0].body, opus_head(1, static_cast<std::uint16_t>(pre_skip), 16000));
  // The input rate 16000 is 0x3E80, stored little-endian as 0x80, 0x3E, 0, 0. Gain and mapping
  // family are zero.
  const std::vector<std::uint8_t> head = {'O',
                                          'p',
                                          'u',
                                          's',
                                          'H',
                                          'e',
                                          'a',
                                          'd',
                                          1,
                                          1,
                                          static_cast<std::uint8_t>(pre_skip & 0xFF),
                                          static_cast<std::uint8_t>(pre_skip >> 8),
                                          0x80,
                                          0x3E,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0};
  EXPECT_EQ(pages[0].body, head);

  EXPECT_EQ(pages[1].flags, 0x00);
  EXPECT_EQ(pages[1].granule, 0u);
  EXPECT_EQ(pages[1].lacing, std::vector<std::uint8_t>{30});
  // OpusTags holds the magic, a vendor length of 14 in little-endian, the 14-byte vendor string
  // and a zero comment count, 30 bytes in all.
  const std::string tags("OpusTags\x0e\0\0\0quillovox-opus\0\0\0\0", 30);
  EXPECT_EQ(std::string(pages[1].body.begin(), pages[1].body.end()), tags);

  // The last page ends the stream with a single packet, and its granule equals the pre-skip, so
  // decoders trim the whole packet and yield no samples.
  EXPECT_EQ(pages[2].flags, 0x04);
  EXPECT_EQ(pages[2].granule, pre_skip);
  EXPECT_EQ(pages[2].lacing.size(), 1u);
}

TEST(OpusOgg, GranulesCountSamplesAndTheLastOneTrimsThePadding) {
  // At 16 kHz a packet holds 320 samples and granules count at 48 kHz. The
  // stream runs on until the lookahead has come out of the encoder, so 960
  // samples take four packets; a full page holds 255 packets.
  struct Case {
    std::size_t samples;
    std::size_t packets;
  };
  // With a lookahead of 104, 960 + 104 = 1064 samples need ceil(1064 / 320) = 4 packets, and 1000
  // + 104 also need 4. For 160000 + 104, the result is 501 packets, which fill two pages and start
  // a third.
  for (const auto& c : std::vector<Case>{{960, 4}, {1000, 4}, {160000, 501}}) {
    std::uint32_t lookahead = 0;
    auto pages = parse_pages(encode(16000, 1, c.samples, &lookahead));
    ASSERT_EQ(lookahead, 104u);
    EXPECT_EQ(packets_of(pages).size(), c.packets) << c.samples;
    std::size_t packets_so_far = 0;
    // Each page between the headers and the last is full at 255 packets, so its granule is the
    // packets so far × 320 × 3. For example, the first full page has 244800.
    for (std::size_t p = 2; p + 1 < pages.size(); ++p) {
      packets_so_far += pages[p].lacing.size();
      EXPECT_EQ(pages[p].granule, packets_so_far * 320 * 3) << c.samples << " page " << p;
      EXPECT_EQ(pages[p].flags, 0);
    }
    // The final granule is the real samples plus the lookahead in 48 kHz units, for example (960 +
    // 104) × 3 = 3192. This lets decoders drop the padding of the last packet.
    EXPECT_EQ(pages.back().granule, (c.samples + lookahead) * 3) << c.samples;
    EXPECT_EQ(pages.back().flags, 0x04);
  }
}

TEST(OpusOgg, RefusesRatesOpusDoesNotTake) {
  for (std::uint32_t rate : {44100u, 0u}) {
    auto e = init_opus_ogg_encoder(rate, 1);
    ASSERT_FALSE(e.ok());
    // The message carries the refused rate, so 44100 and 0 produce distinct texts.
    EXPECT_EQ(e.error(), "opus error: Invalid Sample Rate: " + std::to_string(rate));
  }
}

TEST(OpusOgg, StereoAt48kHasTwoChannelsAndCountsFrames) {
  auto bytes = encode(48000, 2, 1920 * 3);
  auto pages = parse_pages(bytes);
  ASSERT_GE(pages.size(), 3u);
  // Byte 9 of OpusHead is the channel count, and bytes 12 to 15 hold the input rate.
  EXPECT_EQ(pages[0].body[9], 2);
  EXPECT_EQ(le(pages[0].body, 12, 4), 48000u);
}

TEST(OpusOgg, RealDecodersAcceptOurFilesAndReturnEverySample) {
  TempDir dir;
  for (std::size_t n : {std::size_t{0}, std::size_t{960}, std::size_t{1000}, std::size_t{160000}}) {
    auto path = dir / ("rec-" + std::to_string(n) + ".ogg");
    test::write_bytes(path, encode(16000, 1, n));

    // Our pages hold 255 packets (5.1 s), which opusinfo flags as a high
    // muxing delay (and exits 1 for); anything else it reports is a fault.
    auto info = test::run_tool({"opusinfo", path.string()});
    std::string remarks;
    for (const auto& line : split(info.out + info.err, '\n')) {
      if ((line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos) &&
          line.find("high muxing delay") == std::string::npos) {
        remarks += line + "\n";
      }
    }
    EXPECT_EQ(remarks, "") << info.out;
    // An exit code of 1 is accepted only alongside the filter above, which lets through no remark
    // other than the muxing-delay one.
    EXPECT_TRUE(info.exit_code == 0 || info.exit_code == 1) << info.status_text();
    EXPECT_NE(info.out.find("quillovox-opus"), std::string::npos) << info.out;

    auto probe =
        test::run_tool({"ffprobe", "-v", "error", "-err_detect", "crccheck", "-show_entries",
                        "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path.string()});
    EXPECT_TRUE(probe.success()) << probe.err;
    EXPECT_EQ(probe.err, "");
    // ffprobe reports 48000 because Opus streams decode at that rate, whatever input rate the
    // header records.
    EXPECT_EQ(probe.out, "opus,48000,1\n");

    auto wav = dir / ("dec-" + std::to_string(n) + ".wav");
    // Asking opusdec for 16 kHz output makes the decoded count directly comparable to the samples
    // fed in. An exact match shows that the pre-skip and the final granule trim precisely.
    auto dec =
        test::run_tool({"opusdec", "--quiet", "--rate", "16000", path.string(), wav.string()});
    ASSERT_TRUE(dec.success()) << dec.err;
    auto decoded = read_wav_file(wav.string());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->samples.size(), n) << "decoded sample count of " << n;
  }
}

}  // namespace
}  // namespace qv::audio
