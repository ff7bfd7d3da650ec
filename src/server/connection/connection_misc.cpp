// The Misc requests of a logged-in peer that are neither display, audio nor
// privacy work: restarting the machine, switching sides, the quality inputs
// of the peer, cursor images, and the notices that need no action here.
#include <algorithm>
#include <utility>

#include "ipc/handler.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/version.hpp"
#include "server/connection/connection.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using protocol::SessionKind;
using MC = kmr::Misc::UnionCase;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

}  // namespace

bool switch_sides_peer_id_ok(std::string_view id) {
  // The id becomes an argument of a new process: a leading '-' would turn it
  // into an option of that command line.
  if (id.size() < 6 || id.size() > 16) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool Connection::switch_sides(const kmr_common::Bytes& uuid) {
  protocol::SwitchUuid u{};
  std::copy(uuid.begin(), uuid.end(), u.begin());
  const std::string peer_id = login_request_ ? login_request_->my_id : std::string();
  if (!env_.shared || !env_.shared->record_incoming_switch_sides(peer_id, u)) return false;
  if (!switch_sides_peer_id_ok(peer_id)) {
    KMR_LOG_WARN(logger, "#{} switch sides refused: the peer id is not a device id", args_.id);
    return false;
  }
  if (!env_.run_me) return false;
  // The uuid logs in to the peer without a password: it goes through the
  // child's standard input, never onto its command line ("-").
  auto child = env_.run_me({"--connect", peer_id, "--switch_uuid", "-"}, ipc::uuid_text(u));
  if (!child.ok()) {
    KMR_LOG_DEBUG(logger, "#{} switch sides: {}", args_.id, child.error());
    return false;
  }
  if (env_.cm.children) env_.cm.children->push(*child);
  return true;
}

asio::awaitable<bool> Connection::on_misc(kmr::Misc misc) {
  switch (misc.union_case()) {
    case MC::kRestartRemoteDevice: {
      if (!perms_.restart || !env_.restart_system) break;
      if (auto r = env_.restart_system(); r.ok()) {
        KMR_LOG_INFO(logger, "Restart by the peer");
      } else {
        KMR_LOG_ERROR(logger, "Failed to restart: {}", r.error());
      }
      break;
    }
    case MC::kSwitchSidesRequest: {
      const auto& uuid = misc.switch_sides_request().uuid;
      if (!protocol::valid_switch_uuid(uuid)) break;
      (void)switch_sides(uuid);
      // The sides switch whatever was started: never a screen lock here.
      on_close("switch sides", false);
      co_return false;
    }
    case MC::kAutoAdjustFps:
      if (env_.qos) {
        std::lock_guard lock(env_.qos->mu);
        env_.qos->qos.user_auto_adjust_fps(args_.id, misc.auto_adjust_fps());
      }
      break;
    case MC::kClientRecordStatus:
      if (env_.qos) {
        std::lock_guard lock(env_.qos->mu);
        env_.qos->qos.user_record(args_.id, misc.client_record_status());
      }
      break;
    case MC::kRequestCursorData: {
      const bool remote = kind_ == SessionKind::kRemoteDesktop;
      const bool keyboard = perms_.keyboard && !choices_.disable_keyboard;
      if (!remote || !(keyboard || choices_.show_remote_cursor) || !env_.cached_cursor) break;
      if (auto cursor = env_.cached_cursor(misc.request_cursor_data())) {
        kmr::Message m;
        m.set_cursor_data(std::move(*cursor));
        co_await send(m);
      }
      break;
    }
    case MC::kPermissionInfo:
    case MC::kBackNotification:
    case MC::kUac:
    case MC::kForegroundWindowElevated:
    case MC::kStopService:
    case MC::kElevationRequest:
    case MC::kElevationResponse:
    case MC::kPortableServiceRunning:
    case MC::kSwitchBack:
    case MC::kPluginRequest:
    case MC::kPluginFailure:
    case MC::kFullSpeedFps:
    case MC::kSupportedEncoding:
    case MC::kSelectedSid:
    case MC::kFollowCurrentDisplay:
    case MC::kNone:
      break;
    default:
      KMR_LOG_DEBUG(logger, "#{} misc {} not handled here", args_.id, static_cast<uint32_t>(misc.union_case()));
      break;
  }
  co_return true;
}

}  // namespace marivolte::server::connection
