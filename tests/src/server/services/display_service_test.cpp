#include "server/services/display_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using namespace std::chrono_literals;
using testing::Viewer;

variz::MonitorDesc monitor(uint32_t id, int32_t x, int32_t y, double scale = 1.0) {
  return variz::MonitorDesc{id, x, y, 800, 600, scale, id == 1, true};
}

std::vector<variz::CaptureDisplay> displays_of(const std::vector<variz::MonitorDesc>& ms) {
  return *variz::CaptureDisplay::all(ms);
}

class FakeModes final : public platform::DisplayModes {
 public:
  std::vector<kmr::Resolution> display_resolutions(const std::string& name) override {
    return name == "1" ? std::vector<kmr::Resolution>{res(1024, 768)} : std::vector<kmr::Resolution>{};
  }
  kmr_common::Status change_resolution(const std::string& name, uint32_t w, uint32_t h) override {
    changes.push_back(name + "=" + std::to_string(w) + "x" + std::to_string(h));
    if (name == "2") return kmr_common::make_error("busy");
    return {};
  }
  static kmr::Resolution res(int32_t w, int32_t h) {
    kmr::Resolution r;
    r.width = w;
    r.height = h;
    return r;
  }
  std::vector<std::string> changes;
};

// Display lists as the subscriber saw them: "name@x,y*scale" per display.
std::vector<std::string> seen(const std::vector<connection::QueuedMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& [t, m] : msgs) {
    if (!m->has_peer_info()) continue;
    std::string s;
    for (const auto& d : m->peer_info().displays) {
      s += d.name + "@" + std::to_string(d.x) + "," + std::to_string(d.y) + "*" + std::to_string(d.scale).substr(0, 3) +
           " ";
    }
    out.push_back(s);
  }
  return out;
}

TEST(DisplayService, ChangesAndNewcomersBringTheListToEveryone) {
  boost::asio::io_context io;
  ManualServiceClock clock;
  DisplayState state;
  Viewer a(io, 1), b(io, 2);
  std::mutex mu;
  std::vector<variz::MonitorDesc> monitors = {monitor(1, 0, 0), monitor(2, 800, 0)};
  auto svc = new_display_service(state, [&] {
    std::lock_guard lk(mu);
    return kmr_common::Result<std::vector<variz::CaptureDisplay>>(displays_of(monitors));
  }, clock);
  ASSERT_TRUE(svc);
  std::promise<void> done;
  int sleeps = 0;
  clock.on_sleep([&](auto) {
    std::lock_guard lk(mu);
    switch (++sleeps) {
      case 1: svc->on_subscribe(b.conn); break;
      case 4: monitors = {monitor(1, 800, 0), monitor(2, 0, 0)}; break;  // swapped
      case 5: monitors[1].backing_scale = 2.0; break;
      case 6: svc->on_unsubscribe(1), svc->on_unsubscribe(2); break;
      case 8: done.set_value(); break;
      default: break;
    }
  });
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();
  const std::vector<std::string> first = {"1@0,0*1.0 2@800,0*1.0 "};
  const std::vector<std::string> later = {"1@0,0*1.0 2@800,0*1.0 ", "1@800,0*1.0 2@0,0*1.0 ",
                                          "1@800,0*1.0 2@0,0*2.0 "};
  auto want_a = first;
  want_a.insert(want_a.end(), later.begin(), later.end());
  EXPECT_EQ(seen(a.main_msgs()), want_a);
  EXPECT_EQ(seen(b.main_msgs()), later);
  const auto s = clock.sleeps();
  ASSERT_GE(s.size(), 5u);
  // The list is polled every 300 ms; the newcomer's pass failed once ("new subscriber").
  EXPECT_EQ(std::vector(s.begin(), s.begin() + 5),
            (std::vector<std::chrono::nanoseconds>{300ms, 60ms, 30ms, 300ms, 300ms}));
  EXPECT_EQ(state.get_sync_displays()[1].original_resolution.get().width, 800);  // logical size
}

TEST(DisplayService, ResolutionRestoreGoesBackToTheFirstOriginal) {
  DisplayState state;
  FakeModes modes;
  state.set_last_changed_resolution("1", 1920, 1080, 1280, 720);
  state.set_last_changed_resolution("1", 1280, 720, 1024, 768);
  state.set_last_changed_resolution("2", 800, 600, 640, 480);
  const auto infos = state.check_update_displays(displays_of({monitor(1, 0, 0)}));
  EXPECT_EQ(infos[0].original_resolution.get().width, 1920);
  state.restore_resolutions(modes);
  EXPECT_EQ(modes.changes, (std::vector<std::string>{"1=1920x1080", "2=800x600"}));  // 2 failed, logged
  EXPECT_FALSE(state.changed_resolution("1"));
  EXPECT_FALSE(state.changed_resolution("2"));
}

TEST(DisplayService, SwitchMessageCarriesTheDisplayAndItsModes) {
  DisplayState state;
  FakeModes modes;
  auto got = get_displays(state, [] {
    return kmr_common::Result<std::vector<variz::CaptureDisplay>>(displays_of({monitor(3, 0, 0), monitor(1, 800, 0)}));
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1u);  // the primary
  auto msg = make_display_changed_msg(state, &modes, 1, std::nullopt, false);
  ASSERT_TRUE(msg);
  const auto& sd = msg->misc().switch_display();
  EXPECT_EQ(sd.display, 1);
  EXPECT_EQ(sd.x, 800);
  EXPECT_EQ(sd.width, 800);
  ASSERT_EQ(sd.resolutions.get().resolutions.size(), 1u);
  EXPECT_EQ(sd.original_resolution.get().height, 600);
  EXPECT_FALSE(make_display_changed_msg(state, &modes, 2, std::nullopt, false));
  EXPECT_FALSE(make_display_changed_msg(state, &modes, 0, std::nullopt, true));  // no cameras
  auto none = get_displays(state, [] {
    return kmr_common::Result<std::vector<variz::CaptureDisplay>>(kmr_common::make_error("no X server"));
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no X server");
}

TEST(DisplayService, PeerResolutionChangesMustBeAModeAndZeroRestores) {
  DisplayState state;
  FakeModes modes;  // display "1" offers 1024x768 only
  const DisplayLister list = [] {
    return kmr_common::Result<std::vector<variz::CaptureDisplay>>(displays_of({monitor(1, 0, 0), monitor(2, 800, 0)}));
  };
  struct Case {
    int32_t index, width, height;
    bool ok;
    const char* change;  // what reached the modes, "" for nothing
  };
  const std::vector<Case> cases{
      {0, 1280, 720, false, ""},  // not one of the modes
      {0, 0, 0, false, ""},       // nothing recorded to restore
      {0, -1024, 768, false, ""},
      {5, 1024, 768, false, ""},  // no such display
      {0, 1024, 768, true, "1=1024x768"},
      {0, 1024, 768, true, "1=1024x768"},  // a second change keeps the first original
      {0, 0, 0, true, "1=800x600"},        // back to the recorded size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    modes.changes.clear();
    const auto st = change_display_resolution(state, list, &modes, c.index, c.width, c.height);
    EXPECT_EQ(st.ok(), c.ok);
    EXPECT_EQ(modes.changes, std::string(c.change).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.change});
  }
  const auto rec = state.changed_resolution("1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::pair(rec->original_width, rec->original_height), std::pair(800, 600));
  EXPECT_FALSE(change_display_resolution(state, list, nullptr, 0, 0, 0).ok());
}

}  // namespace
}  // namespace marivolte::server::services

namespace marivolte::server::services {
namespace {

// Answers from a script, one entry per call; runs `on_call` with the call number.
struct ScriptedFocus final : platform::FocusLocator {
  std::vector<size_t> answers;
  std::function<void(size_t)> on_call;
  std::atomic<size_t> calls = 0;
  std::optional<size_t> main_display_id(const std::vector<kmr::DisplayInfo>&) override {
    const size_t n = calls++;
    if (on_call) on_call(n + 1);
    return n < answers.size() ? std::optional<size_t>(answers[n]) : std::nullopt;
  }
};

std::vector<int32_t> follows(const std::vector<connection::QueuedMessage>& msgs) {
  std::vector<int32_t> out;
  for (const auto& [t, m] : msgs) {
    if (m->has_misc() && m->misc().has_follow_current_display()) out.push_back(m->misc().follow_current_display());
  }
  return out;
}

TEST(WindowFocus, ReportsMovesButOnlyRecordsTheFirstPassAfterSubscribersLeft) {
  boost::asio::io_context io;
  ManualServiceClock clock;
  DisplayState state;
  state.check_update_displays(displays_of({monitor(1, 0, 0), monitor(2, 800, 0)}));
  Viewer a(io, 1);
  auto focus = std::make_shared<ScriptedFocus>();
  focus->answers = {0, 1, 1, 0, 1};
  std::optional<ConnService> svc;
  std::promise<void> done;
  std::atomic<int> after_leave = -1;
  focus->on_call = [&](size_t n) {
    if (n == 3) {
      svc->on_unsubscribe(1);
      after_leave = 0;
    }
    if (n == 5) done.set_value();  // this pass still reports
  };
  clock.on_sleep([&](auto) {
    if (after_leave >= 0 && ++after_leave == 2) svc->on_subscribe(a.conn);  // after one pass without anyone
  });
  auto made = new_window_focus_service(state, focus, clock);
  ASSERT_TRUE(made);
  svc = *made;
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();
  // 0 at start is not news; 1 is; after the gap, 0 is only recorded, then 1 is news again.
  EXPECT_EQ(follows(a.main_msgs()), (std::vector<int32_t>{1, 1}));
}

TEST(WindowFocus, SingleDisplayAsksNothing) {
  boost::asio::io_context io;
  ManualServiceClock clock;
  DisplayState state;
  state.check_update_displays(displays_of({monitor(1, 0, 0)}));
  Viewer a(io, 1);
  auto focus = std::make_shared<ScriptedFocus>();
  std::promise<void> done;
  int sleeps = 0;
  std::optional<ConnService> svc;
  clock.on_sleep([&](auto) {
    if (++sleeps == 20) done.set_value();
  });
  auto made = new_window_focus_service(state, focus, clock);
  ASSERT_TRUE(made);
  svc = *made;
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();
  EXPECT_EQ(focus->calls, 0u);
  EXPECT_TRUE(a.main_msgs().empty());
}

}  // namespace
}  // namespace marivolte::server::services
