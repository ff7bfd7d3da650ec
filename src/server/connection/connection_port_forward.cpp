// A port-forward connection: the target opened at logon, the multiplexed
// tunnel's frames, and the byte relay of a direct (one-target) forward. Also
// the login's connection record.
//
// The relay keeps the session cipher: every chunk travels as one sealed
// frame, as everything else on a keyed stream does.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "protocol/port_forward.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/hand_off.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using protocol::SessionKind;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

// A multiplexed tunnel carries data records of at most 64 KiB.
constexpr size_t kTunnelFrameLimit = 131072;
constexpr size_t kRelayChunk = 65536;
constexpr uint64_t kRelayTickMs = 30000;
// Closed at the first relay tick with this much passed in silence.
constexpr std::chrono::seconds kRelayIdleLimit{3600};
constexpr uint64_t kRelayWriteTimeoutMs = 120000;

}  // namespace

audit::SessionKind audit_kind(std::optional<SessionKind> k) {
  if (!k) return audit::SessionKind::kUnknown;
  switch (*k) {
    case SessionKind::kRemoteDesktop: return audit::SessionKind::kRemote;
    case SessionKind::kFileTransfer: return audit::SessionKind::kFileTransfer;
    case SessionKind::kPortForward: return audit::SessionKind::kPortForward;
    case SessionKind::kCameraView: return audit::SessionKind::kViewCamera;
    case SessionKind::kTerminal: return audit::SessionKind::kTerminal;
  }
  return audit::SessionKind::kUnknown;
}

void Connection::post_open_audit() {
  audit_->init_urls();
  audit_->post_conn(nlohmann::json{{"ip", args_.peer_ip.to_string()}, {"action", "new"}});
}

void Connection::post_close_audit() { audit_->post_conn(nlohmann::json{{"action", "close"}}); }

void Connection::post_login_audit() {
  auto& peer = audit_->peer();
  peer.id = login_request_->my_id;
  peer.name = login_request_->my_name;
  peer.session_id = login_request_->session_id;
  nlohmann::json rec{{"peer", nlohmann::json::array({peer.id, peer.name})},
                     {"type", static_cast<int>(audit_kind(kind_))}};
  if (primary_method_ != 0) rec["primary_auth"] = primary_method_;
  const int two_factor = (primary_method_ == 1 || primary_method_ == 4) ? 0 : two_factor_method_;
  if (two_factor != 0) rec["two_factor"] = two_factor;
  audit_->post_conn(std::move(rec));
}

asio::awaitable<bool> Connection::logon_port_forward() {
  const auto& pf = login_request_->port_forward();
  const protocol::PortForwardTarget target = protocol::normalize_target(pf.host, pf.port);
  port_forward_target_ = target.text();
  auto ex = main_q_->get_executor();
  if (pf.multiplex) {
    if (stream_.tcp() != nullptr) stream_.set_packet_limit(kTunnelFrameLimit);
    port_forward_mux::PortForwardMux::Options o;
    o.target = target;
    o.tunnel_allowed = [control = args_.control_permissions, option = env_.option] {
      return permission("enable-tunnel", control, option("access-mode"), option("enable-tunnel"));
    };
    o.sink = [inner = *inner_](kmr::Message m) { inner.send(std::move(m)); };
    o.connector = env_.port_forward_connector;
    o.timers = timers_;
    mux_ = port_forward_mux::PortForwardMux::create(ex, std::move(o));
    co_return true;
  }
  // No ?: with temporaries here: GCC 12 destroys them twice in coroutines.
  port_forward_mux::Connector connector = port_forward_mux::connect_target;
  if (env_.port_forward_connector) connector = env_.port_forward_connector;
  auto s = co_await kmr_common::timeout(*timers_, protocol::kConnectTimeoutMs,
                                        connector(ex, target.host, static_cast<uint16_t>(target.port)));
  if (!s.ok()) {
    if (s.error() == kmr_common::kDeadlineElapsed) {
      KMR_LOG_WARN(logger, "Port forward connect timed out for {}: {}", port_forward_target_, s.error());
    } else {
      KMR_LOG_WARN(logger, "Port forward connect failed for {}: {}", port_forward_target_, s.error());
    }
    co_await send_login_error(protocol::access_failure_text(target));
    co_return false;
  }
  port_forward_socket_ = std::make_shared<tcp::socket>(std::move(s).value());
  boost::system::error_code ignored;
  port_forward_socket_->set_option(tcp::no_delay(true), ignored);
  co_return true;
}

void Connection::handle_port_forward_channel(kmr::PortForwardChannel frame) {
  if (!mux_) {
    KMR_LOG_DEBUG(logger, "port forward channel frame on a non-multiplexed connection");
    return;
  }
  mux_->handle_channel_message(std::move(frame));
}

asio::awaitable<void> Connection::run_port_forward_relay() {
  using namespace asio::experimental::awaitable_operators;
  auto socket = std::move(port_forward_socket_);
  KMR_LOG_INFO(logger, "Running port forwarding loop");
  SteadyTime last_activity = now();
  SteadyTime next_tick = now();  // the first tick passes at once
  std::vector<uint8_t> buf(kRelayChunk);
  std::minstd_rand rng(static_cast<uint32_t>(args_.id) * 2246822519u);
  std::string reason;
  while (reason.empty()) {
    std::optional<std::pair<boost::system::error_code, size_t>> tcp_read;
    std::optional<kmr_common::NextFrame> frame;
    std::optional<std::optional<ipc::Data>> cm;
    std::optional<kmrs_http::DisconnectList> disconnect;
    bool tick = false;
    auto read_tcp = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      tcp_read.emplace(ec, n);
    };
    auto read_peer = [&]() -> asio::awaitable<void> { frame.emplace(co_await stream_.next()); };
    auto read_cm = [&]() -> asio::awaitable<void> {
      if (!cm_ho_ || cm_ended_) {
        co_await timers_->wait(UINT64_MAX);
        co_return;
      }
      auto [ec, v] = co_await cm_ho_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) cm.emplace(std::move(v));
      if (ec == asio::experimental::error::channel_closed) cm.emplace(std::nullopt);
    };
    auto read_disconnect = [&]() -> asio::awaitable<void> {
      if (!disconnect_ho_ || disconnect_ended_) {
        co_await timers_->wait(UINT64_MAX);
        co_return;
      }
      auto [ec, v] = co_await disconnect_ho_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) disconnect.emplace(std::move(v));
      if (ec == asio::experimental::error::channel_closed) disconnect_ended_ = true;
    };
    auto wait_tick = [&]() -> asio::awaitable<void> {
      const auto t = now();
      if (next_tick > t) {
        co_await timers_->wait(static_cast<uint64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(next_tick - t).count()));
      }
      tick = true;
    };
    auto won = co_await (read_tcp() || read_peer() || read_cm() || read_disconnect() || wait_tick());
    if (frame && !frame->ok() && won.index() != 1) frame.reset();
    if (tcp_read && tcp_read->first == asio::error::operation_aborted && won.index() != 0) tcp_read.reset();
    // Several may be ready at once; a random first one keeps none ahead.
    const int first = static_cast<int>(rng() % 5);
    for (int k = 0; k < 5 && reason.empty(); ++k) {
      switch ((first + k) % 5) {
        case 0:
          if (cm && *cm) {
            if (std::holds_alternative<ipc::data::Close>(**cm)) {
              reason = "Close requested from connection manager";
            } else if (auto* err = std::get_if<ipc::data::CmErr>(&**cm)) {
              KMR_LOG_ERROR(logger, "Connection manager error: {}", err->value);
              reason = err->value;
              if (reason.empty()) reason = "connection manager error";
            }
          } else if (cm) {
            cm_ended_ = true;
          }
          break;
        case 1:
          if (!tcp_read) break;
          if (tcp_read->first == asio::error::eof) {
            reason = "Forward reset by the peer";
          } else if (tcp_read->first) {
            reason = tcp_read->first.message();
          } else {
            last_activity = now();
            auto sent = co_await stream_.send_raw(kmr_common::Bytes(buf.data(), tcp_read->second));
            if (!sent.ok()) reason = sent.error();
          }
          break;
        case 2:
          if (!frame) break;
          if (!frame->ok()) {
            reason = frame->error();
          } else if (!**frame) {
            reason = "Stream reset by the peer";
          } else {
            last_activity = now();
            const kmr_common::Bytes& b = ***frame;
            auto write = [&]() -> asio::awaitable<kmr_common::Status> {
              auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(b.data(), b.size()),
                                                        asio::as_tuple(asio::use_awaitable));
              if (ec) co_return kmr_common::Error{ec.message()};
              co_return kmr_common::Status{};
            };
            auto w = co_await kmr_common::timeout(*timers_, kRelayWriteTimeoutMs, write());
            if (!w.ok()) reason = w.error();
          }
          break;
        case 3:
          if (!tick) break;
          next_tick = now() + std::chrono::milliseconds(kRelayTickMs);
          if (now() - last_activity >= kRelayIdleLimit) reason = "Timeout";
          break;
        case 4:
          if (disconnect && std::find(disconnect->begin(), disconnect->end(), args_.id) != disconnect->end()) {
            reason = "Closed manually by the web console";
          }
          break;
      }
    }
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  on_close(reason, false);
  if (login_request_ && env_.shared) env_.shared->check_remove_session(args_.id, session_key());
}

}  // namespace marivolte::server::connection
