// Our RFC 6184 payloads checked by a depayloader that is not ours: GStreamer's
// rtph264depay rebuilds each access unit, which must equal the NAL units we gave
// it; real x264 frames must then decode with ffmpeg.
#include "h264_source.h"

#include "fixtures.h"
#include "requirements.h"
#include "platform/rtc/h264_payloader.h"
#include "platform/rtc/rtp.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace pexolan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A NAL unit of `size` bytes: header byte (F 0, NRI 3, the type), then a pattern
// that holds no start code.
Bytes nal(std::uint8_t type, std::size_t size) {
  Bytes out(size);
  out[0] = static_cast<std::uint8_t>(0x60 | type);
  for (std::size_t i = 1; i < size; ++i) out[i] = static_cast<std::uint8_t>(1 + (i * 13) % 250);
  return out;
}

Bytes annex_b(const std::vector<Bytes>& units, bool long_codes = true) {
  Bytes out;
  bool first = true;
  for (const Bytes& u : units) {
    if (long_codes || first) out.push_back(0);
    first = false;
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// What rtph264depay writes for an access unit: every unit after 00 00 00 01.
Bytes depay_form(const std::vector<Bytes>& units) { return annex_b(units, true); }

// Pushes RTP packets through rtph264depay and returns one buffer per access unit.
std::vector<Bytes> depayload(const std::vector<Bytes>& packets) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=102 "
      "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false",
      &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (!pipeline) return {};
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::uint64_t pts = 0;
  for (const Bytes& p : packets) {
    GstBuffer* b = gst_buffer_new_memdup(p.data(), p.size());
    GST_BUFFER_PTS(b) = pts;
    pts += GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<Bytes> out;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* b = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    out.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(b, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

// RTP packets of consecutive access units: one timestamp per unit, marker on its last packet.
std::vector<Bytes> rtp_of(const std::vector<std::vector<Bytes>>& payloads_per_au) {
  std::vector<Bytes> packets;
  std::uint16_t seq = 65533;  // wraps inside the larger cases
  std::uint32_t ts = 1000;
  for (const auto& payloads : payloads_per_au) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      RtpHeader h{102, seq++, ts, 0x11223344, i + 1 == payloads.size(), {}};
      packets.push_back(*serialize_rtp(h, payloads[i]));
    }
    ts += 3000;
  }
  return packets;
}

struct Case {
  const char* name;
  std::vector<std::size_t> sizes;  // NAL unit sizes of one access unit
  std::size_t singles, staps, fragments;  // expected payload kinds
};

class PayloaderDepayTest : public ::testing::TestWithParam<Case> {};

TEST_P(PayloaderDepayTest, DepayloaderRebuildsTheAccessUnit) {
  const Case& c = GetParam();
  std::vector<Bytes> units;
  std::uint8_t types[] = {7, 8, 5, 1};
  for (std::size_t i = 0; i < c.sizes.size(); ++i) units.push_back(nal(types[std::min<std::size_t>(i, 3)], c.sizes[i]));
  auto payloads = H264Payloader(1188).payload(annex_b(units, c.sizes.size() % 2 == 0));
  ASSERT_TRUE(payloads);
  std::size_t singles = 0, staps = 0, fragments = 0;
  for (const Bytes& p : *payloads) {
    EXPECT_LE(p.size(), 1188u);
    const std::uint8_t type = p[0] & 0x1F;
    if (type == kStapA) ++staps;
    else if (type == kFuA) ++fragments;
    else ++singles;
  }
  EXPECT_EQ(singles, c.singles);
  EXPECT_EQ(staps, c.staps);
  EXPECT_EQ(fragments, c.fragments);
  // Two access units in a row, so the first one is ended by its marker bit.
  auto out = depayload(rtp_of({*payloads, *payloads}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], depay_form(units));
  EXPECT_EQ(out[1], depay_form(units));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PayloaderDepayTest,
    ::testing::Values(Case{"one_small_unit", {100}, 1, 0, 0}, Case{"unit_at_the_limit", {1188}, 1, 0, 0},
                      Case{"unit_one_past_the_limit", {1189}, 0, 0, 2},
                      Case{"unit_of_three_fragments", {3000}, 0, 0, 3},
                      Case{"large_unit_of_exact_fragments", {1 + 1186 * 4}, 0, 0, 4},
                      Case{"small_units_aggregate", {10, 20, 30}, 0, 1, 0},
                      Case{"aggregate_exactly_at_the_limit", {600, 583}, 0, 1, 0},
                      Case{"aggregate_one_past_the_limit", {600, 584}, 2, 0, 0},
                      Case{"parameter_sets_then_a_large_slice", {12, 4, 5000}, 0, 1, 5},
                      Case{"parameter_sets_then_a_slice_that_fits_alone", {12, 4, 1170}, 1, 1, 0},
                      Case{"parameter_sets_and_a_slice_aggregate", {12, 4, 1100}, 0, 1, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PayloaderTest, EdgeStreams) {
  H264Payloader payloader(1188);
  EXPECT_TRUE(payloader.payload(Bytes{})->empty());
  EXPECT_TRUE(payloader.payload(Bytes{0, 0, 0, 1})->empty()) << "a start code alone holds no unit";
  auto bare = payloader.payload(Bytes{0x65, 1, 2});
  ASSERT_EQ(bare->size(), 1u) << "bytes without a start code are one unit";
  EXPECT_EQ((*bare)[0], (Bytes{0x65, 1, 2}));
  EXPECT_FALSE(H264Payloader(2).payload(Bytes{0, 0, 1, 0x65}));
  // FU-A headers: start bit on the first, end bit on the last, type kept, NRI kept.
  auto fu = payloader.payload(annex_b({nal(5, 2500)}));
  ASSERT_EQ(fu->size(), 3u);
  EXPECT_EQ((*fu)[0][0], 0x60 | kFuA);
  EXPECT_EQ((*fu)[0][1], 0x80 | 5);
  EXPECT_EQ((*fu)[1][1], 5);
  EXPECT_EQ((*fu)[2][1], 0x40 | 5);
}

TEST(PayloaderTest, RealFramesDecodeAfterDepayloading) {
  if (::access("/usr/bin/ffprobe", X_OK) != 0) PEXOLAN_SKIP_OR_FAIL("ffprobe is not installed");
  testing::H264Source source(1280, 720, 30, 4000);
  std::vector<std::vector<Bytes>> frames;
  for (int i = 0; i < 12; ++i) {
    auto frame = source.next(i == 0);
    auto payloads = H264Payloader(1188).payload(frame.annex_b);
    ASSERT_TRUE(payloads);
    frames.push_back(*payloads);
  }
  auto out = depayload(rtp_of(frames));
  ASSERT_EQ(out.size(), 12u);
  testing::TempDir dir;
  std::ofstream file(dir / "out.h264", std::ios::binary);
  for (const Bytes& au : out) file.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  file.close();
  auto probe = testing::run_process("/usr/bin/ffprobe",
                                    {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height,nb_read_frames", "-of", "csv=p=0", (dir / "out.h264").string()});
  EXPECT_EQ(probe.out, "1280,720,12\n") << probe.err;
}

}  // namespace
}  // namespace pexolan::rtc
