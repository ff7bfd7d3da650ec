// A logged-in peer's requests about what it watches: the display or camera
// it sees, a fresh picture, a screenshot, a display's resolution; and the
// connection's own display following and encoding updates.
#include <cmath>

#include "kmr_common/log/log.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/version.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using protocol::SessionKind;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

std::string_view source_kind(bool camera) { return camera ? "Camera" : "Monitor"; }

using protocol::misc_message;

}  // namespace

std::optional<size_t> display_at(const std::vector<kmr::DisplayInfo>& displays, int32_t x, int32_t y) {
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (x < d.x || y < d.y) continue;
    const double dx = (static_cast<double>(x) - d.x) * d.scale;
    const double dy = (static_cast<double>(y) - d.y) * d.scale;
    if (dx < d.width && dy < d.height) return i;
  }
  return std::nullopt;
}

void scale_pointer_position(const std::vector<kmr::DisplayInfo>& displays, kmr::MouseEvent& event, size_t index) {
  const int type = event.mask & 7;
  // Wheel, trackpad and back/forward events carry deltas, not positions.
  if (type == 3 || type == 4 || type == 5 || index >= displays.size()) return;
  const auto& d = displays[index];
  const double s = d.scale;
  if (!(s > 1.0)) return;
  const int64_t x = event.x, y = event.y;
  if (x < d.x || x >= int64_t{d.x} + d.width || y < d.y || y >= int64_t{d.y} + d.height) return;
  event.x = static_cast<int32_t>(d.x + std::trunc(static_cast<double>(x - d.x) / s));
  event.y = static_cast<int32_t>(d.y + std::trunc(static_cast<double>(y - d.y) / s));
}

asio::awaitable<std::optional<bool>> Connection::on_display_request(const kmr::Message& msg) {
  const bool watching = kind_ == SessionKind::kRemoteDesktop || kind_ == SessionKind::kCameraView;
  auto activity = [this] {
    if (auto_disconnect_) auto_disconnect_->first = now();
  };
  if (msg.has_screenshot_request()) {
    const auto& r = msg.screenshot_request();
    if (auto server = args_.server.lock(); server && main_q_) {
      server->take_screenshot(camera_view(), r.display, args_.id, r.sid, main_q_);
      refresh_video(r.display);
    }
    co_return true;
  }
  if (!msg.has_misc()) co_return std::nullopt;
  const auto& misc = msg.misc();
  using M = kmr::Misc::UnionCase;
  switch (misc.union_case()) {
    case M::kSwitchDisplay:
      co_await on_switch_display(misc.switch_display());
      co_return true;
    case M::kRefreshVideo:
      if (watching) {
        if (misc.refresh_video()) refresh_video(std::nullopt);
        activity();
      }
      co_return true;
    case M::kRefreshVideoDisplay:
      if (watching) {
        refresh_video(misc.refresh_video_display());
        activity();
      }
      co_return true;
    case M::kChangeResolution:
      if (!camera_view()) {
        change_resolution(std::nullopt, misc.change_resolution().width, misc.change_resolution().height);
      }
      co_return true;
    case M::kChangeDisplayResolution:
      if (!camera_view()) {
        const auto& dr = misc.change_display_resolution();
        const kmr::Resolution r = dr.resolution.has() ? dr.resolution.get() : kmr::Resolution();
        change_resolution(dr.display, r.width, r.height);
      }
      co_return true;
    case M::kVideoReceived:
      if (auto server = args_.server.lock()) server->on_video_frame_fetched_by_conn(args_.id, now());
      co_return true;
    case M::kCaptureDisplays:
      on_capture_displays(misc.capture_displays());
      co_return true;
    case M::kMessageQuery:
      if (auto server = args_.server.lock()) {
        if (auto notice = server->display_switch_notice(camera_view(), misc.message_query().switch_display)) {
          co_await send(*notice);
        }
      }
      co_return true;
    default:
      co_return std::nullopt;
  }
}

asio::awaitable<void> Connection::on_switch_display(const kmr::SwitchDisplay& sd) {
  auto server = args_.server.lock();
  if (!server) co_return;
  if (sd.display == current_display_) {
    if (auto notice = server->display_switch_notice(camera_view(), current_display_)) co_await send(*notice);
    co_return;
  }
  if (switch_display_to(sd.display) && !camera_view() && sd.width != 0 && sd.height != 0) {
    change_resolution(sd.display, sd.width, sd.height);
  }
}

bool Connection::switch_display_to(int32_t index) {
  auto server = args_.server.lock();
  if (!server) return false;
  const bool camera = camera_view();
  if (!protocol::valid_display_switch(index, server->cached_sources(camera).size(), camera)) return false;
  // Peers before 1.2.4 show one display at a time.
  const std::string version = login_request_ ? login_request_->version : std::string();
  const bool drop_old = protocol::version_number(version) < protocol::version_number("1.2.4");
  server->switch_video_source(*inner_, camera, current_display_, static_cast<int32_t>(index), drop_old);
  current_display_ = static_cast<int32_t>(index);
  return true;
}

void Connection::on_capture_displays(const kmr::CaptureDisplays& cd) {
  auto server = args_.server.lock();
  const bool camera = camera_view();
  const size_t count = server ? server->cached_sources(camera).size() : 0;
  size_t dropped = 0;
  auto valid = [&](const std::vector<int32_t>& list) {
    std::vector<int32_t> out;
    for (int32_t i : list) {
      if (i >= 0 && static_cast<size_t>(i) < count) {
        out.push_back(i);
      } else {
        ++dropped;
      }
    }
    return out;
  };
  const auto add = valid(cd.add), sub = valid(cd.sub), set = valid(cd.set);
  if (dropped > 0) {
    KMR_LOG_WARN(logger, "Ignore {} invalid {} indices, available source count: {}", dropped, source_kind(camera),
                 count);
  }
  if (!server) return;
  // The first list the peer filled decides; all empty means "set nothing".
  const std::vector<int32_t>* chosen = &set;
  bool subscribe_listed = true, unsubscribe_others = true;
  if (!cd.add.empty()) {
    chosen = &add;
    unsubscribe_others = false;
  } else if (!cd.sub.empty()) {
    chosen = &sub;
    subscribe_listed = false;
  }
  const bool all_empty = cd.add.empty() && cd.sub.empty() && cd.set.empty();
  if (chosen->empty() && !all_empty) return;
  for (const auto* list : {&add, &set}) {
    for (int32_t i : *list) server->add_video_service(camera, i);
  }
  server->select_video_sources(*inner_, camera, *chosen, subscribe_listed, unsubscribe_others);
  const size_t subscribed = server->subscribed_displays(args_.id);
  more_than_one_display_ = subscribed >= 2;
  if (choices_.follow_remote_window) server->subscribe("window_focus", *inner_, subscribed < 2);
}

void Connection::refresh_video(std::optional<int32_t> index) {
  auto server = args_.server.lock();
  if (!server) return;
  if (index) {
    server->refresh_video(std::pair{camera_view(), *index});
  } else {
    server->refresh_video(std::nullopt);
  }
}

void Connection::change_resolution(std::optional<int32_t> index, int32_t width, int32_t height) {
  if (!perms_.keyboard) return;
  auto server = args_.server.lock();
  if (!server) return;
  // The services log the refusal or failure.
  (void)server->change_resolution(index.value_or(current_display_), width, height);
}

void Connection::subscribe_camera() {
  auto server = args_.server.lock();
  if (server) server->subscribe_camera(*inner_);
}

asio::awaitable<void> Connection::follow_cursor_display(int32_t x, int32_t y) {
  if (more_than_one_display_) co_return;
  auto server = args_.server.lock();
  if (!server) co_return;
  const auto index = display_at(server->cached_sources(false), x, y);
  if (!index || static_cast<int64_t>(*index) == current_display_) co_return;
  kmr::Misc misc;
  misc.set_follow_current_display(static_cast<int32_t>(*index));
  co_await send(misc_message(std::move(misc)));
}

void Connection::update_supported_encoding() {
  if (!last_supported_encoding_) return;
  auto server = args_.server.lock();
  if (!server) return;
  auto usable = server->usable_encoding();
  if (!usable) return;
  const auto& last = *last_supported_encoding_;
  // The 4:4:4 ability alone is no reason to tell the peer again.
  if (usable->h264 == last.h264 && usable->h265 == last.h265 && usable->vp8 == last.vp8 && usable->av1 == last.av1) {
    return;
  }
  KMR_LOG_INFO(logger, "update supported encoding: {}", usable->text_format());
  last_supported_encoding_ = *usable;
  kmr::Misc misc;
  misc.set_supported_encoding(std::move(*usable));
  inner_->send(misc_message(std::move(misc)));
}

}  // namespace marivolte::server::connection
