// The first connection to an idle server: a real `veltrano --server` (a child
// on a 1920x1080 Xvfb, temporary home, past its start-up and the return of
// its start-up heap) and a session in this process that logs in by address.
// Timed per fresh server: from the session's start to its login (peer_info)
// and to its first decoded picture, which is where the codecs, the capture
// and the other parts an idle server leaves unloaded come in. The server runs
// the stock AV1 self-test of a fresh installation while it idles. Medians of
// the iterations are printed. VELTRANO_BENCH_SERVER names another build's
// veltrano to serve instead of this build's, for a before and after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "bench/client/server_rig.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "ui_session_interface/session.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Rig : public marivolte::bench::ServerRig {
 public:
  // The AV1 self-test of a fresh installation runs, as on a desktop.
  void stock_av1_test() { options_.erase("av1-test"); }
  // Another build's program, for a before and after in one run.
  void use_program(std::string exe) { exe_ = std::move(exe); }
};

struct FirstPicture {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  void saw() {
    std::lock_guard lk(mu);
    if (!at) at = Clock::now();
    cv.notify_all();
  }
};

struct Times {
  double login_ms = 0, picture_ms = 0;
};

// One fresh server and its first session; the empty text on success.
std::string first_connection(fakes::XvfbServer& screen, Times& t) {
  Rig rig;
  rig.SetUp();
  if (rig.IsSkipped() || ::testing::Test::HasFailure()) return "no server rig (needs root)";
  rig.set_display(screen.display());
  rig.stock_av1_test();
  if (const char* other = std::getenv("VELTRANO_BENCH_SERVER"); other != nullptr && *other != 0) {
    rig.use_program(other);
  }
  rig.start_server();
  rig.set_password("first-Bench-1");
  // Past the start-up checks and the return of the start-up heap: idle.
  std::this_thread::sleep_for(4s);
  rig.enter_controller_home();
  marivolte::ui_session_interface::SessionEnv env;
  rig.use_fake_rendezvous(env.loop.reach);
  env.server_key = [k = rig.rz_->key_base64()] { return k; };
  env.audio = false;
  auto ui = std::make_shared<marivolte::ui_session_interface::testing::Collector>();
  marivolte::ui_session_interface::SessionArgs args;
  args.peer_id = "127.0.0.1:" + std::to_string(rig.port_);
  args.password = "first-Bench-1";
  auto session = marivolte::ui_session_interface::Session::make(std::move(args), ui, env);
  FirstPicture picture;
  session->video_ui().add_view({[&](const marivolte::client::VideoUiEvent& e) {
                                  session->video_ui().consume_rgba(e.display,
                                                                   [&](const variz::ImageRgb&) { picture.saw(); });
                                },
                                {0},
                                nullptr});
  const auto t0 = Clock::now();
  std::string error;
  if (!session->start() || !ui->wait_for("peer_info", {}, {}, 30s)) {
    error = "the session did not log in";
  } else {
    t.login_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::unique_lock lk(picture.mu);
    if (!picture.cv.wait_for(lk, 30s, [&] { return picture.at.has_value(); })) {
      error = "no picture within 30 s";
    } else {
      t.picture_ms = std::chrono::duration<double, std::milli>(*picture.at - t0).count();
    }
  }
  session.reset();
  rig.TearDown();
  return error;
}

void BM_FirstConnection(benchmark::State& state) {
  // The rig's private /tmp first: the screen's socket must be in it.
  if (!marivolte::testing::private_tmp().empty()) return state.SkipWithError("needs a private /tmp (root)");
  auto x = fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = true});
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  // Else the root-owned active terminal reads as a login window holding the
  // console, and the server waits for a user instead of taking the session.
  Rig::hide_virtual_terminals();
  if (::testing::Test::HasFailure()) return state.SkipWithError("cannot hide the virtual terminals");
  std::vector<double> login, picture;
  for (auto _ : state) {
    Times t;
    const std::string error = first_connection(**x, t);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    state.SetIterationTime(t.picture_ms / 1000.0);
    login.push_back(t.login_ms);
    picture.push_back(t.picture_ms);
  }
  state.counters["login_median_ms"] = median(login);
  state.counters["first_picture_median_ms"] = median(picture);
}
BENCHMARK(BM_FirstConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
