#include "rendezvous_mediator/registration.hpp"

#include <algorithm>
#include <limits>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdlib>
#include <memory>

#include "common/api_url.hpp"
#include "common/server_addr.hpp"
#include "ipc/copy_owner.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/ws_addr.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "rendezvous_link/secure_link.hpp"
#include "kmr_common/transport/close_on_exec.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};
kmr_common::config::LogThrottle no_id_gate{std::chrono::seconds(60)};
namespace asio = boost::asio;
using Config = kmr_common::config::Config;
using PkResult = kmr::RegisterPkResponse::Result;

int64_t ms_between(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
}  // namespace

bool custom_server_in_effect() {
  return !common::or_default_setting(Config::get_option("custom-rendezvous-server")).empty();
}

UdpSchedule::Tick UdpSchedule::on_tick(SteadyTime now, bool custom_server) {
  Tick t;
  const bool expired = !last_answer_ || ms_between(*last_answer_, now) >= register_interval_ms_;
  const bool timed_out = last_registration_ && ms_between(*last_registration_, now) >= reply_timeout_ms_;
  if (timed_out) {
    if (!custom_server && reply_timeout_ms_ < kReplyTimeoutMaxMs) reply_timeout_ms_ += kReplyTimeoutStepMs;
    ++misses_;
    if (misses_ >= 4) {
      t.latency = -1;
      reported_latency_ = 0;
      if (ms_between(last_addr_check_, now) > kRebuildAfterMs) {
        t.rebuild = true;
        last_addr_check_ = now;
      }
    } else if (misses_ >= 2) {
      t.latency = 0;
      reported_latency_ = 0;
    }
  }
  if (timed_out || (!last_registration_ && expired)) {
    t.send = true;
    last_registration_ = now;
  }
  return t;
}

std::optional<int64_t> UdpSchedule::on_answer(SteadyTime now) {
  last_answer_ = now;
  misses_ = 0;
  reply_timeout_ms_ = kReplyTimeoutStepMs;
  int64_t m = 0;
  if (last_registration_) {
    m = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_registration_).count();
  }
  last_registration_.reset();
  if (m > 1000000) return std::nullopt;
  if (smoothed_latency_ == 0) {
    smoothed_latency_ = m;
  } else {
    smoothed_latency_ = smoothed_latency_ * 29 / 30 + m / 30;
    m = smoothed_latency_;
  }
  const int64_t threshold = std::max<int64_t>(m / 5, 3000);
  if (reported_latency_ > 0 && std::llabs(m - reported_latency_) <= threshold) return std::nullopt;
  reported_latency_ = m;
  return m;
}

bool tcp_should_register_pk(bool confirmed, std::optional<int64_t> since_last_ms, int64_t register_interval_ms) {
  if (confirmed) return false;
  return !since_last_ms || *since_last_ms >= register_interval_ms;
}

bool RegistrationShared::may_register(const std::string& host) {
  std::lock_guard g(mu_);
  return mismatch_solver_.empty() || mismatch_solver_ == host;
}

bool RegistrationShared::claim_mismatch(const std::string& host) {
  std::lock_guard g(mu_);
  if (!mismatch_solver_.empty() && mismatch_solver_ != host) return false;
  mismatch_solver_ = host;
  return true;
}

void RegistrationShared::clear_mismatch() {
  std::lock_guard g(mu_);
  mismatch_solver_.clear();
}

bool RegistrationShared::register_pk_allowed(SteadyTime now, bool deploy_required) {
  std::lock_guard g(mu_);
  if (!deploy_required) {
    last_register_pk_.reset();
    return true;
  }
  if (last_register_pk_ && ms_between(*last_register_pk_, now) < kRegisterPkPauseMs) return false;
  last_register_pk_ = now;
  return true;
}

bool RegistrationShared::in_pk_pause(SteadyTime now) {
  std::lock_guard g(mu_);
  return last_register_pk_ && ms_between(*last_register_pk_, now) < kRegisterPkPauseMs;
}

void RegistrationShared::clear_pk_time() {
  std::lock_guard g(mu_);
  last_register_pk_.reset();
}

RegistrationShared& registration_shared() {
  static RegistrationShared s;
  return s;
}

bool on_pk_changed(const std::optional<std::vector<uint8_t>>& old_pk) {
  if (!flags().pk_registered) return false;
  const auto current = Config::get_cached_public_key();
  if (current == old_pk) return false;
  Config::set_key_confirmed(false);
  KMR_LOG_INFO(logger, "Set key_confirmed to false due to pk changed, will resend register_pk");
  return true;
}

kmr::RendezvousMessage register_pk_message() {
  kmr::RendezvousMessage m;
  kmr::RegisterPk pk;
  pk.id = Config::get_id();
  const std::string uid = ipc::copy_owner::registration_uuid();
  auto kp = Config::get_key_pair();
  pk.pk = kmr_common::Bytes(std::span<const uint8_t>(kp.public_key));
  // Without a readable machine id the key itself names the machine.
  pk.uuid = uid.empty() ? pk.pk : kmr_common::Bytes::from_string(uid);
  pk.no_register_device = kmr_common::config::is_register_device_disabled();
  m.set_register_pk(std::move(pk));
  return m;
}

PkAnswer on_register_pk_response(const kmr::RegisterPkResponse& r, RendezvousMediator& m) {
  PkAnswer out = PkAnswer::kNothing;
  switch (r.result) {
    case PkResult::OK:
      Config::set_key_confirmed(true);
      Config::set_host_key_confirmed(m.host_prefix, true);
      registration_shared().clear_mismatch();
      flags().deploy_required = false;
      break;
    case PkResult::UUID_MISMATCH:
      if (registration_shared().claim_mismatch(m.host)) {
        KMR_LOG_INFO(logger, "UUID_MISMATCH received from {}", m.host);
        Config::set_key_confirmed(false);
        Config::update_id();
        out = PkAnswer::kSendPk;
      }
      break;
    case PkResult::NOT_DEPLOYED:
      if (!flags().deploy_required.exchange(true)) {
        KMR_LOG_WARN(logger,
                     "Server requires deployment. Run `veltrano --deploy --token <api_token>` on this device.");
      }
      Config::set_key_confirmed(false);
      Config::set_host_key_confirmed(m.host_prefix, false);
      break;
    default:
      KMR_LOG_ERROR(logger, "unknown RegisterPkResponse");
      break;
  }
  if (int64_t period = m.keep_alive; protocol::apply_keep_alive(r.keep_alive, period))
    m.keep_alive = static_cast<int32_t>(std::min<int64_t>(period, std::numeric_limits<int32_t>::max()));
  return out;
}

std::optional<kmr::RendezvousMessage> next_registration(const RendezvousMediator& m, SteadyTime now) {
  if (!registration_shared().may_register(m.host)) return std::nullopt;
  // A device without an id would register as nobody: it waits for one.
  if (Config::get_id().empty()) {
    if (auto line = no_id_gate.line("no device id yet: not registering")) KMR_LOG_ERROR(logger, "{}", *line);
    return std::nullopt;
  }
  const bool confirmed = Config::get_key_confirmed() && Config::get_host_key_confirmed(m.host_prefix);
  if (!confirmed) {
    KMR_LOG_INFO(logger, "register_pk of {} due to key not confirmed", m.host_prefix);
    if (!registration_shared().register_pk_allowed(now, flags().deploy_required)) return std::nullopt;
    return register_pk_message();
  }
  KMR_LOG_TRACE(logger, "Register my id \"{}\" to rendezvous server {}", Config::get_id(), m.addr.to_string());
  kmr::RendezvousMessage msg;
  kmr::RegisterPeer rp;
  rp.id = Config::get_id();
  rp.serial = protocol::registration_serial(Config::get_serial());
  msg.set_register_peer(std::move(rp));
  return msg;
}

namespace {

struct UdpLink {
  std::shared_ptr<asio::ip::udp::socket> socket;
  uint64_t generation = 0;
};

// A socket of the server's family, connected to it: the kernel then drops
// datagrams from every other sender, so nobody else can inject requests.
kmr_common::Result<std::shared_ptr<asio::ip::udp::socket>> connected_socket(const asio::any_io_executor& ex,
                                                                           const kmr_common::SocketAddr& server) {
  auto s = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  s->open(server.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) kmr_common::close_on_exec(s->native_handle());
  if (!ec) s->connect(server.udp(), ec);
  if (ec) return kmr_common::make_error(ec.message());
  return s;
}

asio::awaitable<kmr_common::Status> send_to_server(UdpLink& link, const kmr::RendezvousMessage& m) {
  auto bytes = m.write_to_bytes();
  if (!bytes.ok()) co_return kmr_common::Error{bytes.error()};
  auto sock = link.socket;
  auto [ec, n] = co_await sock->async_send(asio::buffer(bytes->data(), bytes->size()),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A refused datagram (ICMP from a closed port) is a miss, not the end.
  if (ec && ec != asio::error::connection_refused) co_return kmr_common::make_error(ec.message());
  co_return kmr_common::ok_status();
}

}  // namespace

asio::awaitable<kmr_common::Status> start_udp(std::string host, RecordHandler dispatch, LoopEnv env) {
  using namespace asio::experimental::awaitable_operators;
  host = common::host_with_port(host, common::kRendezvousPort);
  KMR_LOG_INFO(logger, "start udp: {}", host);
  auto ex = co_await asio::this_coro::executor;
  KMR_CO_TRY_ASSIGN(auto server, co_await kmr_common::lookup_host(host, 18000, *env.timers));
  server = normalize_addr(server);
  UdpLink link;
  KMR_CO_TRY_ASSIGN(link.socket, connected_socket(ex, server));
  RendezvousMediator mediator = RendezvousMediator::for_host(host, server);
  UdpSchedule schedule(env.clock->steady_now(), env.register_interval_ms);
  auto now = [&] { return env.clock->steady_now(); };

  auto receiver = [&]() -> asio::awaitable<kmr_common::Status> {
    std::array<uint8_t, 65536> buf{};
    protocol::BadDatagramLog bad;
    for (;;) {
      auto sock = link.socket;
      const uint64_t gen = link.generation;
      auto [ec, n] = co_await sock->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (gen != link.generation) continue;  // the socket was rebuilt under us
        if (ec == asio::error::connection_refused) continue;
        co_return kmr_common::make_error("Failed to receive next: " + ec.message());
      }
      auto msg = kmr::RendezvousMessage::parse_from_bytes(std::span<const uint8_t>(buf.data(), n));
      if (!msg.ok()) {
        if (auto line = bad.log(std::span<const uint8_t>(buf.data(), n), now())) KMR_LOG_DEBUG(logger, "{}", *line);
        continue;
      }
      switch (msg->union_case()) {
        case kmr::RendezvousMessage::UnionCase::kRegisterPeerResponse: {
          if (auto l = schedule.on_answer(now())) {
            Config::update_latency(mediator.host, *l);
            KMR_LOG_DEBUG(logger, "Latency of {}: {}ms", mediator.host, static_cast<double>(*l) / 1000.0);
          }
          if (protocol::register_pk_requested(msg->register_peer_response(), mediator.host)) {
            if (registration_shared().register_pk_allowed(now(), flags().deploy_required)) {
              KMR_CO_TRY(co_await send_to_server(link, register_pk_message()));
              flags().pk_registered = true;
            }
          }
          break;
        }
        case kmr::RendezvousMessage::UnionCase::kRegisterPkResponse: {
          if (auto l = schedule.on_answer(now())) {
            Config::update_latency(mediator.host, *l);
            KMR_LOG_DEBUG(logger, "Latency of {}: {}ms", mediator.host, static_cast<double>(*l) / 1000.0);
          }
          if (on_register_pk_response(msg->register_pk_response(), mediator) == PkAnswer::kSendPk &&
              registration_shared().register_pk_allowed(now(), flags().deploy_required)) {
            KMR_CO_TRY(co_await send_to_server(link, register_pk_message()));
            flags().pk_registered = true;
          }
          break;
        }
        default:
          if (dispatch) dispatch(std::move(msg).value(), mediator);
          break;
      }
    }
  };

  auto ticker = [&]() -> asio::awaitable<kmr_common::Status> {
    for (;;) {
      if (flags().exit_requested) co_return kmr_common::ok_status();
      const SteadyTime t = now();
      if (!(flags().deploy_required && registration_shared().in_pk_pause(t))) {
        auto tick = schedule.on_tick(t, env.custom_server && env.custom_server());
        if (tick.latency) Config::update_latency(mediator.host, *tick.latency);
        if (tick.rebuild && !Config::has_proxy()) {
          // The address that answers over TCP (the server's TCP port is its
          // UDP port), else the resolver's first.
          KMR_CO_TRY_ASSIGN(auto again, co_await kmr_common::probe_target_addr(mediator.host, *env.timers));
          again = normalize_addr(again);
          KMR_CO_TRY_ASSIGN(auto fresh, connected_socket(ex, again));
          ++link.generation;
          boost::system::error_code ignored;
          link.socket->close(ignored);
          link.socket = std::move(fresh);
          mediator.addr = again;
        }
        if (tick.send) {
          if (auto reg = next_registration(mediator, t)) {
            KMR_CO_TRY(co_await send_to_server(link, *reg));
            if (reg->has_register_pk()) flags().pk_registered = true;
          }
        }
      }
      co_await env.timers->wait(kTickMs);
    }
  };

  auto r = co_await (receiver() || ticker());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::get<1>(std::move(r));
}

asio::awaitable<kmr_common::Status> start_tcp(std::string host, RecordHandler dispatch, LoopEnv env,
                                              std::string server_key) {
  using namespace asio::experimental::awaitable_operators;
  host = common::host_with_port(host, common::kRendezvousPort);
  KMR_LOG_INFO(logger, "start tcp: {}", kmr_common::get_ws_url(host));
  // WebSocket in WebSocket mode, else TCP directly or through the proxy.
  KMR_CO_TRY_ASSIGN(auto stream, co_await kmr_common::connect_tcp(host, 18000, *env.timers));
  const auto local = local_addr_of(stream);
  if (server_key.empty()) server_key = common::get_server_key(true, [] { return std::optional<std::string>(); });
  // WebSocket mode has no key exchange; the stream then stays in clear.
  KMR_CO_TRY_ASSIGN(const auto security, co_await rendezvous_link::secure_connection_logged(stream, server_key));
  RendezvousMediator mediator = RendezvousMediator::for_host(host, local);
  if (security == rendezvous_link::LinkSecurity::kSecured) mediator.link = protocol::RendezvousLink::kKeyVerified;
  Config::set_host_key_confirmed(mediator.host_prefix, false);
  auto now = [&] { return env.clock->steady_now(); };
  std::optional<SteadyTime> last_registration;
  SteadyTime last_receive = now();
  SteadyTime next_tick = now();
  // The 30 s pause while deployment is required holds for answers too.
  // True when sent, false while paused.
  auto send_pk = [&]() -> asio::awaitable<kmr_common::Result<bool>> {
    if (!registration_shared().register_pk_allowed(now(), flags().deploy_required)) co_return false;
    KMR_CO_TRY(co_await stream.send(register_pk_message()));
    flags().pk_registered = true;
    co_return true;
  };
  auto write_latency = [&] {
    const int64_t us = last_registration
                           ? std::chrono::duration_cast<std::chrono::microseconds>(now() - *last_registration).count()
                           : 0;
    Config::update_latency(mediator.host, us);
    KMR_LOG_DEBUG(logger, "Latency of {}: {}ms", mediator.host, static_cast<double>(us) / 1000.0);
  };
  for (;;) {
    if (now() >= next_tick) {
      next_tick = now() + std::chrono::milliseconds(kTickMs);
      if (flags().exit_requested) co_return kmr_common::ok_status();
      if (protocol::health_check_timed_out(ms_between(last_receive, now()), mediator.keep_alive)) {
        co_return kmr_common::make_error("Rendezvous connection is timeout");
      }
      const bool confirmed = Config::get_key_confirmed() && Config::get_host_key_confirmed(mediator.host_prefix);
      const std::optional<int64_t> since =
          last_registration ? std::optional<int64_t>(ms_between(*last_registration, now())) : std::nullopt;
      if (tcp_should_register_pk(confirmed, since, env.register_interval_ms)) {
        KMR_CO_TRY_ASSIGN(const bool sent, co_await send_pk());
        if (sent) last_registration = now();
      }
    }
    const auto wait_ms = static_cast<uint64_t>(std::max<int64_t>(0, ms_between(now(), next_tick)));
    // A frame that completes as the tick comes is still taken (within).
    auto read = stream.next();
    auto frame = co_await kmr_common::within(*env.timers, wait_ms, std::move(read));
    if (!frame.ok() && frame.error() == kmr_common::kDeadlineElapsed) continue;
    if (!frame.ok()) co_return kmr_common::Error{frame.error()};
    if (!frame->has_value()) co_return kmr_common::make_error("Rendezvous connection is reset by the peer");
    last_receive = now();
    if ((*frame)->empty()) {
      // Answered the way it came: sealed on a keyed link (an unsealed empty
      // frame would not open there), in clear otherwise.
      KMR_CO_TRY(co_await stream.send_raw(kmr_common::Bytes()));
      continue;
    }
    KMR_CO_TRY_ASSIGN(auto msg, kmr::RendezvousMessage::parse_from_bytes(**frame));
    switch (msg.union_case()) {
      case kmr::RendezvousMessage::UnionCase::kRegisterPeerResponse:
        write_latency();
        if (protocol::register_pk_requested(msg.register_peer_response(), mediator.host)) {
          KMR_CO_TRY(co_await send_pk());
        }
        break;
      case kmr::RendezvousMessage::UnionCase::kRegisterPkResponse:
        write_latency();
        if (on_register_pk_response(msg.register_pk_response(), mediator) == PkAnswer::kSendPk) {
          KMR_CO_TRY(co_await send_pk());
        }
        break;
      default:
        if (dispatch) dispatch(std::move(msg), mediator);
        break;
    }
  }
}

}  // namespace marivolte::rendezvous_mediator
