#include "rendezvous_mediator/mediator.hpp"

#include <algorithm>
#include <cctype>

#include "common/server_addr.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "rendezvous_mediator/start_all.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};

bool reads_as_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
}  // namespace

std::string host_prefix(std::string_view host) {
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos) return std::string(host);
  const std::string_view first = host.substr(0, dot);
  if (reads_as_integer(first)) return std::string(host);
  return std::string(first);
}

RendezvousMediator RendezvousMediator::for_host(std::string host_port, kmr_common::SocketAddr addr) {
  RendezvousMediator m;
  m.host_prefix = rendezvous_mediator::host_prefix(host_port);
  m.host = std::move(host_port);
  m.addr = addr;
  return m;
}

std::string get_relay_server(std::string_view relay_server_option, std::string_view proposal,
                             std::string_view mediator_host) {
  if (!relay_server_option.empty()) return std::string(relay_server_option);
  if (!proposal.empty()) return std::string(proposal);
  return common::offset_port(mediator_host, 1);
}

std::string get_relay_server(const RendezvousMediator& m, std::string_view proposal) {
  return get_relay_server(kmr_common::config::Config::get_option("relay-server"), proposal, m.host);
}

kmr_common::SocketAddr normalize_addr(kmr_common::SocketAddr a) {
  if (a.ip.is_v6()) {
    const auto v6 = a.ip.to_v6();
    if (v6.is_v4_mapped()) a.ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  return a;
}

kmr_common::SocketAddr local_addr_of(kmr_common::Stream& s) {
  if (auto* t = s.tcp()) return normalize_addr(t->local_addr());
  if (auto* w = s.ws()) return normalize_addr(w->local_addr());
  return kmr_common::SocketAddr{};
}

void log_only(std::string_view error, std::source_location at) {
  KMR_LOG_DEBUG(logger, "{:?}, {}:{}:{}:{}", error, logger.target(), at.file_name(), at.line(), at.column());
}

MediatorFlags& flags() {
  static MediatorFlags f;
  return f;
}

void restart() {
  flags().exit_requested = true;
  flags().restart_requested = true;
  notify_restart();
  KMR_LOG_INFO(logger, "server restart");
}

bool PunchCounter::try_take() {
  uint32_t cur = n_.load();
  while (cur < limit_) {
    if (n_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void PunchCounter::give_back() {
  uint32_t cur = n_.load();
  while (cur > 0 && !n_.compare_exchange_weak(cur, cur - 1)) {
  }
}

std::optional<PunchPlace> PunchPlace::take(PunchCounter& c) {
  if (!c.try_take()) return std::nullopt;
  return PunchPlace(&c);
}

PunchPlace& PunchPlace::operator=(PunchPlace&& o) noexcept {
  if (this != &o) {
    release();
    c_ = o.c_;
    o.c_ = nullptr;
  }
  return *this;
}

void PunchPlace::release() {
  if (c_ != nullptr) c_->give_back();
  c_ = nullptr;
}

PunchCounter& tcp_punches() {
  static PunchCounter c;
  return c;
}
PunchCounter& udp_punches() {
  static PunchCounter c;
  return c;
}

bool RepeatGuard::is_repeat(const kmr_common::SocketAddr& peer, SteadyTime now) {
  const auto p = normalize_addr(peer);
  std::lock_guard g(mu_);
  const bool repeat = last_ && last_->first == p && now - last_->second < kRepeatWindow;
  last_ = {p, now};
  return repeat;
}

RepeatGuard& last_request() {
  static RepeatGuard g;
  return g;
}
RepeatGuard& last_relay_request() {
  static RepeatGuard g;
  return g;
}

void OfferedRelayList::remember(std::string_view relay_server, SteadyTime now) {
  std::lock_guard g(mu_);
  list_.note_offered(relay_server, now);
}

bool OfferedRelayList::offered(std::string_view relay_server, SteadyTime now) {
  std::lock_guard g(mu_);
  return list_.offered_within_lifetime(relay_server, now);
}

kmr_common::Status OfferedRelayList::check_relay_request(const kmr::RequestRelay& r,
                                                          std::string_view own_relay_server, SteadyTime now) {
  std::lock_guard g(mu_);
  return protocol::check_relay_request(r, own_relay_server, list_, now);
}

OfferedRelayList& offered_relays() {
  static OfferedRelayList l;
  return l;
}

}  // namespace marivolte::rendezvous_mediator
