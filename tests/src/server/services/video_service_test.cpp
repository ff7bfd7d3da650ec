#include "server/services/video_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>


#include "tests/fakes/platform/synthetic_camera.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "tests/variz/vp9_picture.hpp"
#include "variz/common/vpxcodec.hpp"
#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using namespace std::chrono_literals;
using testing::Viewer;

constexpr uint32_t kW = 160, kH = 96;

// Hands out one picture of the scene, then nothing new.
class StillCapturer final : public variz::Capturer {
 public:
  explicit StillCapturer(const variz::PixelFrame& f) : frame_(f) {}
  kmr_common::Result<variz::CaptureFrame> frame(std::chrono::milliseconds) override {
    if (given_++ == 0) return variz::CaptureFrame{frame_};
    return variz::would_block();
  }

 private:
  variz::PixelFrame frame_;
  int given_ = 0;
};

struct FakePrivacy final : platform::PrivacyMode {
  std::atomic<int32_t> holder = 0;
  std::optional<int32_t> privacy_mode_conn_id() override {
    const int32_t h = holder;
    return h ? std::optional<int32_t>(h) : std::nullopt;
  }
};

struct NoModes final : platform::DisplayModes {
  std::vector<kmr::Resolution> display_resolutions(const std::string&) override { return {}; }
  kmr_common::Status change_resolution(const std::string& name, uint32_t w, uint32_t h) override {
    restored.push_back(name + "=" + std::to_string(w) + "x" + std::to_string(h));
    return {};
  }
  std::vector<std::string> restored;
};

struct VideoService : ::testing::Test {
  VideoService() : scene(kW, kH), picture(scene.frame(3)) {
    deps.displays = &displays;
    deps.list_displays = [] {
      return variz::CaptureDisplay::all(std::vector<variz::MonitorDesc>{{7, 0, 0, kW, kH, 1.0, true, true}});
    };
    deps.new_display_capturer = [this](const variz::CaptureDisplay&) {
      ++passes;
      return kmr_common::Result<std::unique_ptr<variz::Capturer>>(std::make_unique<StillCapturer>(picture));
    };
    deps.modes = modes;
    deps.privacy = privacy;
    deps.qos = &qos;
    deps.acks = &acks;
    deps.screenshots = &screenshots;
    deps.codec = std::make_shared<variz::CodecContext>(options, hw, sys);
    deps.record_incoming = [] { return false; };
    deps.clock = &clock;
  }

  boost::asio::io_context io;
  ManualServiceClock clock;
  DisplayState displays;
  video_qos::SharedVideoQoS qos;
  FrameAckMaps acks;
  ScreenshotRequests screenshots;
  std::shared_ptr<FakePrivacy> privacy = std::make_shared<FakePrivacy>();
  std::shared_ptr<NoModes> modes = std::make_shared<NoModes>();
  std::shared_ptr<variz::MemoryCodecOptions> options = std::make_shared<variz::MemoryCodecOptions>();
  std::shared_ptr<variz::testing::FakeHw> hw = std::make_shared<variz::testing::FakeHw>();
  variz::testing::FakeSystemInfo sys;
  variz::testing::DesktopScene scene;
  variz::PixelFrame picture;
  std::atomic<int> passes = 0;
  VideoServiceDeps deps;
};

// What one viewer received, in order: "K" key frame, "f" other frame, "P" privacy notice, "S" display switch.
struct Received {
  std::string kinds;
  std::vector<kmr::VideoFrame> frames;
  void take(Viewer& v) {
    auto add = [this](const connection::QueuedMessage& q) {
      const auto& m = *q.second;
      if (m.has_video_frame()) {
        frames.push_back(m.video_frame());
        kinds += m.video_frame().vp9s().frames.at(0).key ? "K" : "f";
      } else if (m.has_misc() && m.misc().has_back_notification()) {
        kinds += m.misc().back_notification().privacy_mode_state() ==
                         kmr::BackNotification::PrivacyModeState::PrvOnByOther
                     ? "P"
                     : "?";
      } else if (m.has_misc() && m.misc().has_switch_display()) {
        kinds += "S";
      }
    };
    for (const auto& q : v.video_msgs()) add(q);
    for (const auto& q : v.main_msgs()) add(q);
  }
};

TEST_F(VideoService, EveryRestartGivesAllViewersTheNewEncodersKeyFrame) {
  Viewer a(io, 5), b(io, 7);
  Received got_a, got_b;
  std::promise<void> done;
  int step = 0;
  SteadyTime first_frame_seen{};
  std::optional<ConnService> svc;
  clock.on_sleep([&](auto) {  // runs on the service thread
    got_a.take(a);
    got_b.take(b);
    switch (step) {
      case 0:
        if (got_a.kinds.empty()) return;
        first_frame_seen = clock.now();
        svc->on_subscribe(b.conn);  // beside a live viewer: a new pass
        ++step;
        return;
      case 1:
        if (got_b.kinds.empty()) return;
        svc->set_option("refresh", "1");
        ++step;
        return;
      case 2:
        if (svc->get_option("refresh") != "0" || got_b.kinds.size() < 2) return;
        privacy->holder = 5;
        ++step;
        return;
      case 3:
        if (got_b.kinds.find('P') == std::string::npos || got_b.kinds.back() == 'P') return;
        svc->on_unsubscribe(5);
        svc->on_unsubscribe(7);
        ++step;
        done.set_value();
        return;
      default: return;
    }
  });
  auto made = new_video_service(VideoSource::kMonitor, 0, deps);
  ASSERT_TRUE(made) << made.error();
  svc = *made;
  EXPECT_EQ(svc->name(), "monitor0");
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();
  svc.reset();

  // Each pass: the new encoder's key frame, then the 20 refreshes of a still
  // VP9 screen at quality 0.67. Passes: first, newcomer, refresh, privacy.
  const std::string pass = "K" + std::string(20, 'f');
  EXPECT_EQ(got_a.kinds, pass + pass + pass + pass);
  EXPECT_EQ(got_b.kinds, pass + pass + "P" + pass);  // only the viewer without privacy mode is told
  EXPECT_EQ(passes, 4);
  // Nobody reported fetching: each frame held the loop for the full wait.
  EXPECT_GE(first_frame_seen - (SteadyTime{} + 1h), 3000ms);

  // The frames decode to the captured picture.
  const auto& packet = got_a.frames.at(0).vp9s().frames.at(0).data;
  auto shown = variz::testing::decode_vp9_argb(std::span<const uint8_t>(packet.data(), packet.size()));
  ASSERT_TRUE(shown);
  const variz::ImageRgb& rgb = *shown;
  EXPECT_GT(variz::testing::psnr_bgra(rgb.raw.data(), rgb.stride(), picture.data.data(), picture.stride, kW, kH), 30.0);
  EXPECT_EQ(got_a.frames.at(0).display, 0);
}

TEST_F(VideoService, ScreenshotComesFromTheNextCapturedFrame) {
  Viewer a(io, 5);
  screenshots.file(VideoSource::kMonitor, 0, 5, "sid-1", a.main);
  std::promise<void> done;
  bool answered = false;
  std::vector<connection::QueuedMessage> main_msgs;
  clock.on_sleep([&](auto) {
    if (answered) return;
    for (auto& q : a.main_msgs()) main_msgs.push_back(q);
    if (main_msgs.empty()) {
      screenshots.join_workers();  // the answer is on its way; wait for it on the next sleep
      return;
    }
    answered = true;
    done.set_value();
  });
  auto svc = new_video_service(VideoSource::kMonitor, 0, deps);
  ASSERT_TRUE(svc);
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();
  ASSERT_EQ(main_msgs.size(), 1u);
  const auto& resp = main_msgs[0].second->screenshot_response();
  EXPECT_EQ(resp.sid, "sid-1");
  EXPECT_EQ(resp.msg, "");
  const auto png = marivolte::testing::decode_png(resp.data.data(), resp.data.size(), PNG_FORMAT_BGRA);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->bytes, std::vector<uint8_t>(picture.data.begin(), picture.data.end()));
}

// With auto-recording on, each pass's recorder gets the sending end of a
// worker started for it when uploads are on, and none when they are off;
// the worker sees the file's life and stops with the pass.
TEST_F(VideoService, RecordingsOfEachPassGoToAnUploadWorkerOfItsOwnWhenUploadsAreOn) {
  using Kind = variz::record::RecordEvent::Kind;
  for (const bool uploads : {true, false}) {
    SCOPED_TRACE(uploads ? "uploads on" : "uploads off");
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("video-record-" + std::to_string(::getpid()) + (uploads ? "-on" : "-off"));
    std::filesystem::remove_all(dir);
    std::mutex mu;
    std::vector<variz::record::RecordEvent> events;
    int workers = 0, stopped = 0, recorders_with_tx = 0;
    deps.record_incoming = [] { return true; };
    deps.recorders = [&](uint32_t index, bool camera, std::optional<variz::record::RecordEventSender> tx) {
      variz::record::RecordingContext ctx;
      if (tx) ++recorders_with_tx;
      ctx.tx = std::move(tx);
      ctx.id = "123456789";
      ctx.dir = dir.string();
      ctx.display = index;
      ctx.server = true;
      ctx.camera = camera;
      // Every reading a second later: each file lives long enough to be kept.
      ctx.steady = [t = std::make_shared<std::chrono::steady_clock::time_point>()] { return *t += 1s; };
      return std::make_unique<variz::record::Recorder>(std::move(ctx));
    };
    deps.uploads.enabled = [uploads] { return uploads; };
    deps.uploads.start_worker = [&] {
      ++workers;
      return RecordUploadWorker::start(
          [&](const variz::record::RecordEvent& e) {
            std::lock_guard lk(mu);
            events.push_back(e);
          },
          [&] {
            std::lock_guard lk(mu);
            ++stopped;
          });
    };
    passes = 0;
    Viewer a(io, 5);
    Received got;
    std::promise<void> done;
    int step = 0;
    std::optional<ConnService> svc;
    clock.on_sleep([&](auto) {
      got.take(a);
      if (step == 0 && !got.kinds.empty()) {
        svc->set_option("refresh", "1");  // a second pass, with a recorder of its own
        ++step;
      } else if (step == 1 && passes == 2 && std::count(got.kinds.begin(), got.kinds.end(), 'K') == 2) {
        svc->on_unsubscribe(5);
        ++step;
        done.set_value();
      }
    });
    auto made = new_video_service(VideoSource::kMonitor, 0, deps);
    ASSERT_TRUE(made) << made.error();
    svc = *made;
    svc->on_subscribe(a.conn);
    done.get_future().wait();
    svc->join();
    svc.reset();

    std::lock_guard lk(mu);
    if (!uploads) {
      EXPECT_EQ(workers, 0);
      EXPECT_EQ(recorders_with_tx, 0);
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(workers, 2);
      EXPECT_EQ(recorders_with_tx, 2);
      EXPECT_EQ(stopped, 2);  // each channel closed with its pass, and its worker ended
      // Per pass: the file started, grew, and was kept.
      std::string life;
      std::vector<std::string> paths;
      for (const auto& e : events) {
        const char c = e.kind == Kind::FileStarted     ? 'S'
                       : e.kind == Kind::FramesWritten ? 'w'
                       : e.kind == Kind::FileFinished  ? 'F'
                                                       : 'R';
        if (c != 'w' || life.empty() || life.back() != 'w') life += c;  // a run of growth as one
        if (e.kind == Kind::FileStarted) paths.push_back(e.path);
      }
      EXPECT_EQ(life, "SwFSwF");
      ASSERT_EQ(paths.size(), 2u);
      for (const auto& p : paths) {
        EXPECT_EQ(std::filesystem::path(p).parent_path(), dir);
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
      }
    }
    // Either way the recordings were written.
    size_t files = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);
    std::filesystem::remove_all(dir);
  }
}

TEST_F(VideoService, CameraPassListsTheCamerasThenSendsTheOneAsked) {
  fakes::SyntheticCameraSource source;
  source.cameras = {{.name = "front", .width = 64, .height = 48, .still = true},
                    {.name = "back", .width = 96, .height = 64, .still = true}};
  use_cameras(deps, std::make_shared<variz::camera::Cameras>(source));
  Viewer a(io, 5);
  Received got;
  std::promise<void> done;
  bool finished = false;
  std::optional<ConnService> svc;
  clock.on_sleep([&](auto) {
    got.take(a);
    if (!finished && !got.frames.empty()) {
      finished = true;
      svc->on_unsubscribe(5);
      done.set_value();
    }
  });
  auto made = new_video_service(VideoSource::kCamera, 1, deps);
  ASSERT_TRUE(made) << made.error();
  svc = *made;
  EXPECT_EQ(svc->name(), "camera1");
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();
  const auto& first = got.frames.at(0).vp9s().frames.at(0);
  EXPECT_TRUE(first.key);
  auto shown = variz::testing::decode_vp9_argb(std::span<const uint8_t>(first.data.data(), first.data.size()));
  ASSERT_TRUE(shown);
  const variz::ImageRgb& rgb = *shown;
  EXPECT_EQ(rgb.w, 96);  // the second camera's picture
  EXPECT_EQ(rgb.h, 64);
}

TEST_F(VideoService, MissingDisplayEndsThePassWithItsIndexAndTheCount) {
  deps.list_displays = [] { return variz::CaptureDisplay::all(std::vector<variz::MonitorDesc>{}); };
  auto svc = ConnService::create("monitor0", true, clock);
  Viewer a(io, 1);
  svc.on_subscribe(a.conn);
  auto st = run_video_pass(svc, deps, VideoSource::kMonitor, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to get display 0, displays len: 0");
  st = run_video_pass(svc, deps, VideoSource::kCamera, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to get camera 2, cameras len: 0");
  std::lock_guard lk(qos.mu);
  EXPECT_EQ(qos.qos.display("monitor0"), nullptr);  // the pass's registration is gone
}

// Each capture takes the time of its row; the viewer takes every frame at once.
class TimedCapturer final : public variz::Capturer {
 public:
  TimedCapturer(std::vector<std::chrono::milliseconds> work, ManualServiceClock& clock, FrameAckMaps& acks,
                variz::testing::DesktopScene& scene, std::function<void()> done)
      : work_(std::move(work)), clock_(clock), acks_(acks), scene_(scene), done_(std::move(done)) {}
  kmr_common::Result<variz::CaptureFrame> frame(std::chrono::milliseconds) override {
    if (next_ == work_.size()) {
      done_();
      return variz::would_block();
    }
    clock_.advance(work_[next_]);
    acks_.on_video_frame_fetched(0, 5, std::nullopt);
    return variz::CaptureFrame{scene_.frame(static_cast<uint32_t>(next_++))};
  }

 private:
  std::vector<std::chrono::milliseconds> work_;
  ManualServiceClock& clock_;
  FrameAckMaps& acks_;
  variz::testing::DesktopScene& scene_;
  std::function<void()> done_;
  size_t next_ = 0;
};

// Frames are due on a grid of periods: an iteration that overran is made up
// by shorter sleeps after it, never by more than one period. The last sleep
// is the iteration that found nothing new.
TEST_F(VideoService, SlowIterationsAreMadeUpSoTheFrameRateHolds) {
  using ms = std::chrono::milliseconds;
  double spf = 0;
  {
    std::lock_guard lk(qos.mu);
    spf = std::chrono::duration<double, std::milli>(qos.qos.spf()).count();
  }
  struct Case {
    std::vector<ms> work;
    std::vector<double> sleeps_ms;
  };
  const Case cases[] = {
      {{ms(10), ms(10)}, {spf - 10, spf - 10, spf}},
      {{ms(10), ms(50), ms(10), ms(10)}, {spf - 10, spf - 10 - (50 - spf), spf - 10, spf}},
      {{ms(100), ms(10), ms(10)}, {spf - 10 - 10, spf}},  // 67 ms late: one period is made up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sleeps_ms));
    ManualServiceClock own;
    deps.clock = &own;
    acks.ensure_notifier(0);
    auto svc = ConnService::create("monitor0", true, own);
    Viewer a(io, 5);
    svc.on_subscribe(a.conn);
    deps.new_display_capturer = [&](const variz::CaptureDisplay&) {
      return kmr_common::Result<std::unique_ptr<variz::Capturer>>(
          std::make_unique<TimedCapturer>(c.work, own, acks, scene, [&] { svc.on_unsubscribe(5); }));
    };
    ASSERT_TRUE(run_video_pass(svc, deps, VideoSource::kMonitor, 0));
    std::vector<double> slept;
    for (auto d : own.sleeps()) slept.push_back(std::chrono::duration<double, std::milli>(d).count());
    ASSERT_EQ(slept.size(), c.sleeps_ms.size()) << ::testing::PrintToString(slept);
    for (size_t i = 0; i < slept.size(); ++i) EXPECT_NEAR(slept[i], c.sleeps_ms[i], 0.01) << i;
  }
}

TEST_F(VideoService, EndOfLastRemoteControlConnectionRestoresResolutions) {
  const SteadyTime t = SteadyTime{} + 1h;
  {
    std::lock_guard lk(qos.mu);
    qos.qos.on_connection_open(4, t, "");
    qos.qos.on_connection_open(6, t, "");
  }
  displays.set_last_changed_resolution("7", 1920, 1080, 1280, 720);
  on_authenticated_connection_end(deps, 4, true, true, t);
  {
    std::lock_guard lk(qos.mu);
    EXPECT_EQ(qos.qos.record(4), nullptr);
    EXPECT_NE(qos.qos.record(6), nullptr);
  }
  EXPECT_TRUE(modes->restored.empty());  // a remote-control connection is still there
  on_authenticated_connection_end(deps, 9, false, false, t);
  EXPECT_EQ(modes->restored, std::vector<std::string>{"7=1920x1080"});
  EXPECT_FALSE(displays.changed_resolution("7"));
}

}  // namespace
}  // namespace marivolte::server::services
