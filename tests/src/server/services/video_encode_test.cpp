#include "server/services/video_encode.hpp"

#include <gtest/gtest.h>

#include "fake_encoder.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using testing::FakeEncoder;
using testing::Viewer;
using variz::CodecFormat;

struct EncoderSetUp : ::testing::Test {
  std::shared_ptr<variz::MemoryCodecOptions> options = std::make_shared<variz::MemoryCodecOptions>();
  std::shared_ptr<variz::testing::FakeHw> hw = std::make_shared<variz::testing::FakeHw>();
  variz::testing::FakeSystemInfo sys;
  variz::CodecContext ctx{options, hw, sys};
  video_qos::SharedVideoQoS qos;
};

TEST_F(EncoderSetUp, ConfigurationFollowsTheNegotiatedCodecAndTheRecordingWish) {
  hw->encoders = {CodecFormat::H265};
  struct Case {
    CodecFormat negotiated;
    bool client_record, record_incoming;
    size_t kind;  // index in EncoderCfg
    CodecFormat format_after;
    std::optional<uint64_t> keyframes;
  };
  const Case cases[] = {
      {CodecFormat::VP8, false, false, 0, CodecFormat::VP8, std::nullopt},
      {CodecFormat::AV1, true, false, 1, CodecFormat::AV1, 240},
      {CodecFormat::H265, false, true, 2, CodecFormat::H265, 240},
      {CodecFormat::H264, false, false, 0, CodecFormat::VP9, std::nullopt},  // no H.264 encoder here
  };
  for (const auto& c : cases) {
    ctx.negotiation().set_negotiated_codec(c.negotiated);
    EncoderRequest r{64, 48, "monitor0", c.client_record, c.record_incoming, VideoSource::kMonitor, 0, 0.67f};
    const auto cfg = encoder_cfg_for(r, c.negotiated, ctx);
    EXPECT_EQ(cfg.index(), c.kind);
    std::visit([&](const auto& v) { EXPECT_EQ(v.keyframe_interval, c.keyframes); }, cfg);
    if (c.kind == 2) continue;  // the fake hardware encoder is not for set-up
    auto setup = setup_encoder(r, ctx, {}, {});
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->codec_format, c.format_after);
    EXPECT_EQ(ctx.negotiation().negotiated_codec(), c.format_after);
  }
}

// Without a hardware encoder H.265 falls back to VP9 and says so; only an
// incoming-recording wish creates the recorder, with the recording keyframes.
TEST_F(EncoderSetUp, HevcWithoutHardwareIsVp9AndOnlyRecordingMakesARecorder) {
  hw->encoders = {};
  int made = 0;
  RecorderFactory recorders = [&made](uint32_t, bool, std::optional<variz::record::RecordEventSender>) {
    ++made;
    return std::unique_ptr<variz::record::Recorder>();
  };
  for (bool record_incoming : {false, true}) {
    SCOPED_TRACE(record_incoming);
    ctx.negotiation().set_negotiated_codec(CodecFormat::H265);
    EncoderRequest r{64, 48, "monitor0", false, record_incoming, VideoSource::kMonitor, 0, 0.67f};
    auto setup = setup_encoder(r, ctx, recorders, {});
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->codec_format, CodecFormat::VP9);
    EXPECT_EQ(ctx.negotiation().negotiated_codec(), CodecFormat::VP9);
    ASSERT_EQ(setup->cfg.index(), 0u);
    EXPECT_EQ(std::get<0>(setup->cfg).keyframe_interval,
              record_incoming ? std::optional<uint64_t>(240) : std::nullopt);
    EXPECT_EQ(made, record_incoming ? 1 : 0);
  }
}

TEST_F(EncoderSetUp, FallbackReportsTheEncoderToTheQualityControl) {
  ctx.negotiation().set_negotiated_codec(CodecFormat::H264);
  qos.qos.new_display("monitor0");
  EncoderRequest r{64, 48, "monitor0", false, false, VideoSource::kMonitor, 0, 0.67f};
  auto setup = setup_encoder_with_fallback(r, ctx, {}, {}, qos);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->codec_format, CodecFormat::VP9);
  EXPECT_GT(qos.qos.bitrate(), 0u);
  EXPECT_TRUE(qos.qos.display("monitor0")->support_changing_quality);
  EXPECT_FALSE(setup->recorder->recorder);
}

struct OneFrameTest : ::testing::Test {
  boost::asio::io_context io;
  ManualServiceClock clock;
  ConnService svc = ConnService::create("monitor2", true, clock);
  FakeEncoder enc;
  FrameCounters counters;
  kmr_common::Result<OneFrame> encode() {
    const std::vector<uint8_t> yuv(16);
    return handle_one_frame(2, svc, variz::EncodeInput{std::span<const uint8_t>(yuv)}, 40, enc, nullptr, counters,
                            64, 48);
  }
};

TEST_F(OneFrameTest, NewcomersAloneGetTheFrameBesideLiveOnesThePassStartsOver) {
  Viewer a(io, 1), b(io, 2);
  svc.on_subscribe(a.conn);
  auto r = encode();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent_to, std::set<int32_t>{1});
  auto got = a.video_msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second->video_frame().display, 2);

  svc.on_subscribe(b.conn);
  r = encode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SWITCH");
  EXPECT_EQ(enc.encodes, 1);
  EXPECT_EQ(encode()->sent_to, (std::set<int32_t>{1, 2}));  // both live now
}

TEST_F(OneFrameTest, FailuresCountTowardsDisablingAHardwareEncoder) {
  Viewer a(io, 1);
  svc.on_subscribe(a.conn);
  struct Case {
    const char* name;
    bool hardware, latency_free;
    int failures;      // in a row, from the first frame on
    bool switched;     // the last failure ends the pass
    uint32_t counter;  // afterwards
  };
  const Case cases[] = {
      {"latency-free hardware, first frame", true, true, 1, true, 0},
      {"latency-free software, first frame", false, true, 1, false, 0},
      {"software, three in a row", false, false, 3, false, 0},
      {"hardware, three in a row", true, false, 3, true, 0},
      {"hardware, two", true, false, 2, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enc = FakeEncoder{};
    enc.hardware = c.hardware;
    enc.latency = c.latency_free;
    counters = FrameCounters{};
    for (int i = 0; i < c.failures; ++i) enc.script.push_back(kmr_common::make_error("device lost"));
    kmr_common::Result<OneFrame> r = OneFrame{};
    for (int i = 0; i < c.failures; ++i) r = encode();
    EXPECT_EQ(!r, c.switched);
    EXPECT_EQ(enc.disabled, c.switched ? 1 : 0);
    EXPECT_EQ(counters.encode_fail_counter, c.counter);
    EXPECT_FALSE(counters.produced_output);
  }
  // A success in between starts the count again.
  enc = FakeEncoder{};
  enc.hardware = true;
  counters = FrameCounters{};
  for (int i = 0; i < 6; ++i) {
    enc.script.push_back(kmr_common::make_error("busy"));
    enc.script.push_back(kmr_common::make_error("busy"));
    enc.script.push_back(testing::vp9_frame());
  }
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(encode());
  EXPECT_EQ(enc.disabled, 0);
  EXPECT_TRUE(counters.produced_output);
  a.video_msgs();

  enc.script.push_back(testing::no_output());
  auto r = encode();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->no_output);
  EXPECT_TRUE(r->sent_to.empty());
  EXPECT_TRUE(a.video_msgs().empty());
}

}  // namespace
}  // namespace marivolte::server::services
