// Decode throughput of a display's decoder thread (the routing, the channel
// and queue hand-off, the decode and the hand-over into the UI's RGBA slot)
// beside the bare variz decoder on the same clip in the same run: the gap is
// what the session's video path costs on top of decoding.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "client/video_router.hpp"
#include "tests/src/client/video_session_fake.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/video_encoder.hpp"

namespace marivolte::client {
namespace {

constexpr uint32_t kW = 1280, kH = 720;
constexpr int kClip = 60;

struct Clip {
  std::shared_ptr<variz::MemoryCodecOptions> options = std::make_shared<variz::MemoryCodecOptions>();
  std::shared_ptr<variz::testing::FakeHw> hw = std::make_shared<variz::testing::FakeHw>();
  variz::testing::FakeSystemInfo sys;
  variz::CodecContext ctx{options, hw, sys};
  std::vector<kmr::VideoFrame> frames;

  Clip() {
    auto enc = variz::VideoEncoder::create(
        variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, false, ctx);
    if (!enc.ok()) return;
    variz::testing::DesktopScene scene(kW, kH);
    std::vector<uint8_t> yuv, tmp;
    for (int i = 0; i < kClip; ++i) {
      if (!variz::convert_to_yuv(scene.frame(i), enc->encoder().yuvfmt(), yuv, tmp).ok()) return;
      auto vf = enc->encoder().encode_to_message(variz::EncodeInput{std::span<const uint8_t>(yuv)}, i * 33);
      if (!vf.ok()) return;
      frames.push_back(*vf);
    }
  }
};

Clip& clip() {
  static Clip c;
  return c;
}

void BM_BareDecoder(benchmark::State& state) {
  auto& c = clip();
  if (c.frames.size() != kClip) return state.SkipWithError("encoding the clip failed");
  variz::VideoDecoder dec(variz::CodecFormat::VP9, std::nullopt, *c.hw);
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;  // as the session's slot
  for (auto _ : state) {
    for (const auto& f : c.frames) {
      auto r = dec.handle_video_frame(f, rgb, nullptr);
      if (!r.ok()) return state.SkipWithError(r.error().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kClip);
}
BENCHMARK(BM_BareDecoder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecoderThreadToRgbaSlot(benchmark::State& state) {
  auto& c = clip();
  if (c.frames.size() != kClip) return state.SkipWithError("encoding the clip failed");
  auto session = std::make_shared<testing::FakeVideoSession>();
  int images = 0;
  VideoView view;
  view.displays = {0};
  view.events = [&](const VideoUiEvent&) {
    session->ui.consume_rgba(0, [](const variz::ImageRgb& img) { benchmark::DoNotOptimize(img.raw.data()); });
    {
      std::lock_guard lk(session->mu);
      ++images;
    }
    session->notify();
  };
  session->ui.add_view(std::move(view));
  VideoThreadDeps deps;
  deps.handler.local_option = [](std::string_view) { return std::string(); };
  deps.handler.make_decoder = [hw = c.hw](variz::CodecFormat f) {
    return std::make_unique<variz::VideoDecoder>(f, std::nullopt, *hw);
  };
  VideoRouter router(session, deps);
  int want = 0;
  for (auto _ : state) {
    for (const auto& f : c.frames) router.handle_video_frame(f);
    want += kClip;
    if (!session->wait_for([&] { return images >= want; }, std::chrono::seconds(60))) {
      return state.SkipWithError("the decoder thread stalled");
    }
  }
  state.SetItemsProcessed(state.iterations() * kClip);
}
BENCHMARK(BM_DecoderThreadToRgbaSlot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace marivolte::client
