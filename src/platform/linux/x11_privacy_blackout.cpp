// The X11 screen blackout: RandR CRTC gamma ramps, the input blocker's
// "Device Enabled" switch, and RandR change notifications read on the
// blackout's own thread, which also runs the monitor's ticks; and its keeper
// (platform/restore_keeper.hpp), which puts the ramps and devices back when
// the blackout's process died with privacy mode on.
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "platform/input_block.hpp"
#include "platform/linux/xcb_ptr.hpp"
#include "platform/privacy_blackout.hpp"
#include "platform/restore_keeper.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;
using kmr_common::make_error;

const kmr_common::log::Logger logger{"vuzadozedid::platform::privacy_blackout"};

using x11::XcbPtr;
using XcbConn = x11::ConnectionPtr;

kmr_common::Result<std::pair<XcbConn, xcb_window_t>> connect(const std::string& display) {
  int n = 0;
  XcbConn c(xcb_connect(display.empty() ? nullptr : display.c_str(), &n));
  if (xcb_connection_has_error(c.get()) != 0) return make_error("privacy mode: not available on this machine (no X server)");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return make_error("privacy mode: not available on this machine (no RandR)");
  XcbPtr<xcb_randr_query_version_reply_t> ver(
      xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 3), nullptr));
  if (!ver) return make_error("privacy mode: not available on this machine (RandR did not answer)");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
  if (it.data == nullptr) return make_error("privacy mode: not available on this machine (no X screen)");
  const xcb_window_t root = it.data->root;
  return std::pair{std::move(c), root};
}

class X11GammaDisplays final : public GammaDisplays {
 public:
  X11GammaDisplays(XcbConn c, xcb_window_t root, std::unique_ptr<InputBlocker> blocker)
      : c_(std::move(c)), root_(root), blocker_(std::move(blocker)) {}

  std::vector<GammaDisplay> online() override {
    std::vector<GammaDisplay> out;
    for (auto& [d, layout] : online_with_layout()) out.push_back(std::move(d));
    return out;
  }

  // Each online display with its mode and place: a gamma change alone also
  // sends a CRTC notification, and must not count as a mode change.
  std::vector<std::pair<GammaDisplay, std::string>> online_with_layout() {
    std::vector<std::pair<GammaDisplay, std::string>> out;
    auto* c = c_.get();
    XcbPtr<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root_), nullptr));
    if (!res) return out;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
      XcbPtr<xcb_randr_get_crtc_info_reply_t> ci(
          xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
      if (!ci || ci->mode == 0) continue;
      GammaDisplay d{crtcs[i], {}};
      if (xcb_randr_get_crtc_info_outputs_length(ci.get()) > 0) {
        const xcb_randr_output_t o = xcb_randr_get_crtc_info_outputs(ci.get())[0];
        XcbPtr<xcb_randr_get_output_info_reply_t> oi(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, o, res->config_timestamp), nullptr));
        if (oi) {
          const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(oi.get()));
          d.key.assign(name, static_cast<size_t>(xcb_randr_get_output_info_name_length(oi.get())));
        }
      }
      std::string layout = std::to_string(ci->mode) + ":" + std::to_string(ci->x) + "," + std::to_string(ci->y) + "," +
                           std::to_string(ci->width) + "x" + std::to_string(ci->height) + "/" +
                           std::to_string(ci->rotation);
      out.emplace_back(std::move(d), std::move(layout));
    }
    return out;
  }

  kmr_common::Result<uint32_t> ramp_size(uint32_t id) override {
    XcbPtr<xcb_randr_get_crtc_gamma_size_reply_t> r(
        xcb_randr_get_crtc_gamma_size_reply(c_.get(), xcb_randr_get_crtc_gamma_size(c_.get(), id), nullptr));
    if (!r) return make_error("RandR GetCrtcGammaSize failed for CRTC " + std::to_string(id));
    return uint32_t{r->size};
  }

  kmr_common::Result<GammaRamp> read_ramp(uint32_t id) override {
    XcbPtr<xcb_randr_get_crtc_gamma_reply_t> r(
        xcb_randr_get_crtc_gamma_reply(c_.get(), xcb_randr_get_crtc_gamma(c_.get(), id), nullptr));
    if (!r) return make_error("RandR GetCrtcGamma failed for CRTC " + std::to_string(id));
    const size_t n = r->size;
    if (static_cast<size_t>(xcb_randr_get_crtc_gamma_red_length(r.get())) < n ||
        static_cast<size_t>(xcb_randr_get_crtc_gamma_green_length(r.get())) < n ||
        static_cast<size_t>(xcb_randr_get_crtc_gamma_blue_length(r.get())) < n) {
      return make_error("RandR GetCrtcGamma gave a short ramp");
    }
    GammaRamp out;
    out.reserve(n * 3);
    for (const uint16_t* part : {xcb_randr_get_crtc_gamma_red(r.get()), xcb_randr_get_crtc_gamma_green(r.get()),
                                 xcb_randr_get_crtc_gamma_blue(r.get())}) {
      out.insert(out.end(), part, part + n);
    }
    return out;
  }

  kmr_common::Status write_ramp(uint32_t id, const GammaRamp& ramp) override {
    const size_t n = ramp.size() / 3;
    if (n == 0 || n > 0xFFFF) return make_error("a gamma ramp of no or too many samples");
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        c_.get(), xcb_randr_set_crtc_gamma_checked(c_.get(), id, static_cast<uint16_t>(n), ramp.data(),
                                                   ramp.data() + n, ramp.data() + 2 * n)));
    if (err) return make_error("RandR SetCrtcGamma failed for CRTC " + std::to_string(id));
    return {};
  }

  kmr_common::Status set_local_input(bool enabled) override {
    if (!blocker_) return make_error("no input blocker");
    return enabled ? blocker_->unblock() : blocker_->block();
  }

 private:
  XcbConn c_;
  xcb_window_t root_;
  std::unique_ptr<InputBlocker> blocker_;
};

class AsioRunner final : public TaskRunner {
 public:
  explicit AsioRunner(asio::io_context& io) : io_(io) {}
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto t = std::make_shared<asio::steady_timer>(io_, delay);
    t->async_wait([t, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  }

 private:
  asio::io_context& io_;
};

class X11Blackout final : public marivolte::privacy_mode::Blackout {
 public:
  X11Blackout(std::unique_ptr<X11GammaDisplays> displays, XcbConn events, const kmr_common::config::Clock& clock,
              std::string display, std::vector<std::string> keeper)
      : display_(std::move(display)),
        keeper_argv_(std::move(keeper)),
        displays_(std::move(displays)),
        events_(std::move(events)),
        runner_(io_),
        logic_(*displays_, runner_, clock),
        fd_(io_, xcb_get_file_descriptor(events_.get())) {
    known_ = ids(displays_->online_with_layout());
    wait_events();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~X11Blackout() override {
    (void)set_privacy_mode(false);
    work_.reset();
    io_.stop();
    thread_.join();
    fd_.release();  // the xcb connection closes its own descriptor
  }

  kmr_common::Status set_privacy_mode(bool on) override {
    std::lock_guard lk(keeper_mu_);
    if (!on) {
      auto st = logic_.set_privacy_mode(false);
      // What could not be put back here, the keeper tries.
      if (keeper_ && st.ok()) keeper_->release();
      keeper_.reset();
      return st;
    }
    if (logic_.is_on()) return {};
    if (keeper_) keeper_->release();  // of a blackout that ended by itself
    keeper_.reset();
    if (!keeper_argv_.empty()) {
      KMR_TRY_ASSIGN(keeper_, RestoreKeeper::start(keeper_argv_, display_, "privacy mode"));
    }
    auto st = logic_.set_privacy_mode(true);
    if (!st.ok() && keeper_) {
      keeper_->release();
      keeper_.reset();
    }
    return st;
  }
  void on_forced_off(std::function<void()> handler) override {
    logic_.on_forced_off([this, handler = std::move(handler)] {
      {
        std::lock_guard lk(keeper_mu_);
        // A turn-on since then has a keeper of its own, which stays.
        if (keeper_ && !logic_.is_on()) {
          keeper_->release();
          keeper_.reset();
        }
      }
      if (handler) handler();
    });
  }

 private:
  static std::map<uint32_t, std::string> ids(const std::vector<std::pair<GammaDisplay, std::string>>& ds) {
    std::map<uint32_t, std::string> out;
    for (const auto& [d, layout] : ds) out[d.id] = d.key + "@" + layout;
    return out;
  }

  void wait_events() {
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      bool changed = false;
      while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(events_.get())}) changed = true;
      if (xcb_connection_has_error(events_.get()) != 0) {
        KMR_LOG_WARN(logger, "the X connection for display changes broke; added displays stay visible");
        return;
      }
      if (changed) on_change();
      wait_events();
    });
  }

  // RandR tells that something changed; which display and how comes from a
  // comparison with what was online before.
  void on_change() {
    const auto now = ids(displays_->online_with_layout());
    for (const auto& [id, layout] : now) {
      auto was = known_.find(id);
      if (was == known_.end()) {
        logic_.display_changed(id, DisplayChange::kAdded);
      } else if (was->second != layout) {
        logic_.display_changed(id, DisplayChange::kModeChanged);
      }
    }
    for (const auto& [id, layout] : known_) {
      if (!now.contains(id)) logic_.display_changed(id, DisplayChange::kRemoved);
    }
    known_ = now;
  }

  const std::string display_;
  const std::vector<std::string> keeper_argv_;
  std::mutex keeper_mu_;  // taken before the blackout's own lock, never after it
  std::unique_ptr<RestoreKeeper> keeper_;
  std::unique_ptr<X11GammaDisplays> displays_;
  XcbConn events_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  AsioRunner runner_;
  ScreenBlackout logic_;
  asio::posix::stream_descriptor fd_;
  std::map<uint32_t, std::string> known_;  // id -> name@layout; touched on the thread only (after construction)
  std::thread thread_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<marivolte::privacy_mode::Blackout>> make_privacy_blackout(
    const std::string& display, const kmr_common::config::Clock& clock, std::vector<std::string> keeper) {
  KMR_TRY_ASSIGN(auto req, connect(display));
  KMR_TRY_ASSIGN(auto ev, connect(display));
  KMR_TRY_ASSIGN(auto blocker, make_input_blocker(display));
  xcb_randr_select_input(ev.first.get(), ev.second,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  xcb_flush(ev.first.get());
  auto displays = std::make_unique<X11GammaDisplays>(std::move(req.first), req.second, std::move(blocker));
  return std::unique_ptr<marivolte::privacy_mode::Blackout>(
      std::make_unique<X11Blackout>(std::move(displays), std::move(ev.first), clock, display, std::move(keeper)));
}

namespace {

kmr_common::Result<std::unique_ptr<X11GammaDisplays>> gamma_of(const std::string& display) {
  KMR_TRY_ASSIGN(auto c, connect(display));
  return std::make_unique<X11GammaDisplays>(std::move(c.first), c.second, nullptr);
}

GammaRamp plain_ramp(uint32_t n) {
  GammaRamp r(size_t{n} * 3);
  for (uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint16_t>(n > 1 ? uint64_t{i} * 0xFFFF / (n - 1) : 0xFFFF);
    r[i] = r[n + i] = r[2 * size_t{n} + i] = v;
  }
  return r;
}

kmr_common::Status restore(const std::string& display, const std::map<std::string, GammaRamp>& ramps,
                           const std::vector<uint16_t>& devices) {
  kmr_common::Status out = enable_input_devices(display, devices);
  KMR_TRY_ASSIGN(auto g, gamma_of(display));
  for (const auto& d : g->online()) {
    auto saved = ramps.find(d.key);
    if (saved != ramps.end() && !d.key.empty()) {
      if (auto st = g->write_ramp(d.id, saved->second); !st.ok() && out.ok()) out = st;
      continue;
    }
    // Added while privacy mode was on: a black one gets a plain ramp.
    auto ramp = g->read_ramp(d.id);
    if (!ramp.ok() || ramp->empty() || std::any_of(ramp->begin(), ramp->end(), [](uint16_t v) { return v != 0; })) {
      continue;
    }
    if (auto st = g->write_ramp(d.id, plain_ramp(static_cast<uint32_t>(ramp->size() / 3))); !st.ok() && out.ok()) {
      out = st;
    }
  }
  return out;
}

}  // namespace

kmr_common::Status run_privacy_keeper() {
  const auto display = keeper_hello();
  if (!display) return make_error("privacy mode keeper: no display from its owner");
  std::map<std::string, GammaRamp> ramps;
  auto g = gamma_of(*display);
  if (!g.ok()) {
    keeper_answer(g.error());
    return make_error(g.error());
  }
  for (const auto& d : (*g)->online()) {
    auto ramp = (*g)->read_ramp(d.id);
    if (!d.key.empty() && ramp.ok() && !ramp->empty()) ramps[d.key] = std::move(ramp).value();
  }
  g->reset();  // no X connection held while it waits
  auto devices = local_input_devices(*display);
  if (!devices.ok()) {
    keeper_answer(devices.error());
    return make_error(devices.error());
  }
  keeper_answer("ready");
  if (!keeper_owner_died()) return {};
  KMR_LOG_WARN(logger, "privacy mode keeper: its owner ended with privacy mode on; restoring {} displays and {} devices",
               ramps.size(), devices->size());
  return restore(*display, ramps, *devices);
}

}  // namespace platform
