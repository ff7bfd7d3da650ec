#include "protocol/port_forward.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::port_forward"};

using PC = kmr::PortForwardChannel::UnionCase;

}  // namespace

PortForwardTarget normalize_target(std::string_view host, int32_t port) {
  PortForwardTarget t;
  if (host == "RDP" && port == 0) {
    t.host = "localhost";
    t.port = 3389;
    t.rdp = true;
    return t;
  }
  t.host = host.empty() ? "localhost" : std::string(host);
  t.port = port;
  return t;
}

std::string access_failure_text(const PortForwardTarget& t) {
  return "Failed to access remote " + (t.rdp ? std::string("RDP") : t.text()) +
         ". Please make sure it is reachable/open.";
}

std::optional<uint32_t> SendCredit::reserve() {
  if (credit_ < kMinCharge) return std::nullopt;
  const uint32_t r = std::min(credit_, kMaxDataMessage);
  credit_ -= r;
  return r;
}

void SendCredit::settle(uint32_t reserved, size_t sent) {
  const uint32_t used = sent == 0 ? 0 : std::min(charge_of(sent), reserved);
  credit_ += reserved - used;
}

void SendCredit::add(uint32_t add) {
  credit_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{credit_} + add, kMaxWindow));
}

bool ReceiveBudget::charge(size_t data_length) {
  const uint32_t c = charge_of(data_length);
  if (budget_ < c) return false;
  budget_ -= c;
  return true;
}

std::optional<uint32_t> ReceiveBudget::delivered(size_t data_length) {
  pending_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{pending_} + charge_of(data_length), UINT32_MAX));
  if (pending_ < kGrantThreshold) return std::nullopt;
  const uint32_t grant = pending_;
  raise(grant);
  pending_ = 0;
  return grant;
}

PortForwardEngine::PortForwardEngine(PortForwardTarget login_target, PortForwardIo& io, bool tunnel_allowed)
    : login_target_(std::move(login_target)), io_(io), tunnel_allowed_(tunnel_allowed) {}

void PortForwardEngine::on_message(const kmr::PortForwardChannel& msg) {
  switch (msg.union_case()) {
    case PC::kOpen: handle_open(msg.open()); return;
    case PC::kOpened: return;  // only the opening side reads answers
    case PC::kData: handle_data(msg.data()); return;
    case PC::kClose:
      if (channels_.count(msg.close().channel_id) != 0) end_channel(msg.close().channel_id, false);
      return;
    case PC::kWindowUpdate: {
      auto it = channels_.find(msg.window_update().channel_id);
      if (it == channels_.end()) return;
      it->second.send.add(msg.window_update().add);
      io_.resume_reading(it->first);
      return;
    }
    case PC::kNone: return;
  }
}

void PortForwardEngine::handle_open(const kmr::PortForwardOpen& open) {
  auto refuse = [&](std::string text) {
    kmr::PortForwardOpened r;
    r.channel_id = open.channel_id;
    r.success = false;
    r.message = std::move(text);
    r.window = 0;
    kmr::PortForwardChannel msg;
    msg.set_opened(std::move(r));
    io_.send_to_peer(std::move(msg));
  };
  if (!tunnel_allowed_) return refuse(std::string(kNoTunnelPermission));
  if (channels_.size() >= kMaxChannels) return refuse(std::string(kTooManyChannelsPeer));
  if (channels_.count(open.channel_id) != 0) return;  // still live: no answer
  const PortForwardTarget target = normalize_target(open.host, open.port);
  const PortForwardTarget allowed = normalize_target(login_target_.rdp ? "RDP" : login_target_.host,
                                                     login_target_.rdp ? 0 : login_target_.port);
  if (target.text() != allowed.text()) {
    KMR_LOG_WARN(logger, "port forward channel {} asked for {} on a tunnel logged in for {}", open.channel_id,
                 target.text(), allowed.text());
    return refuse(std::string(kTargetNotAuthorized));
  }

  Channel& ch = channels_[open.channel_id];
  ch.send = SendCredit(std::clamp(open.window, kInitialWindow, kMaxWindow));
  ch.receive = ReceiveBudget(kInitialWindow);
  ch.target = target;
  io_.connect(open.channel_id, target);
}

void PortForwardEngine::on_connected(int32_t id, bool ok) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.open) return;
  kmr::PortForwardOpened r;
  r.channel_id = id;
  r.success = ok;
  if (!ok) {
    r.message = access_failure_text(it->second.target);
    channels_.erase(it);
    kmr::PortForwardChannel msg;
    msg.set_opened(std::move(r));
    io_.send_to_peer(std::move(msg));
    return;
  }
  Channel& ch = it->second;
  ch.open = true;
  ch.receive.raise(kMaxWindow - kInitialWindow);
  r.window = kMaxWindow;
  kmr::PortForwardChannel msg;
  msg.set_opened(std::move(r));
  io_.send_to_peer(std::move(msg));
  while (!ch.held.empty()) {
    io_.write_tcp(id, std::move(ch.held.front()));
    ch.held.pop_front();
  }
  io_.resume_reading(id);
}

void PortForwardEngine::handle_data(const kmr::PortForwardData& data) {
  auto it = channels_.find(data.channel_id);
  if (it == channels_.end()) return;
  if (data.data.size() > kMaxDataMessage || !it->second.receive.charge(data.data.size())) {
    if (!it->second.open) {
      KMR_LOG_WARN(logger, "port forward channel {} sent more than INITIAL_WINDOW before opened", data.channel_id);
    } else {
      KMR_LOG_WARN(logger, "port forward channel {} overran its window", data.channel_id);
    }
    end_channel(data.channel_id, true);
    return;
  }
  if (!it->second.open) {
    it->second.held.push_back(data.data);
    return;
  }
  io_.write_tcp(data.channel_id, data.data);
}

void PortForwardEngine::on_tcp_written(int32_t id, size_t length) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  if (auto grant = it->second.receive.delivered(length)) {
    kmr::PortForwardWindowUpdate u;
    u.channel_id = id;
    u.add = *grant;
    kmr::PortForwardChannel msg;
    msg.set_window_update(std::move(u));
    io_.send_to_peer(std::move(msg));
  }
}

std::optional<uint32_t> PortForwardEngine::read_allowance(int32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  if (!it->second.open) return std::nullopt;
  return it->second.send.reserve();
}

void PortForwardEngine::on_tcp_read(int32_t id, uint32_t reserved, kmr_common::Bytes data) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  it->second.send.settle(reserved, data.size());
  if (data.empty()) {
    end_channel(id, true);  // end of stream ends both directions
    return;
  }
  kmr::PortForwardData d;
  d.channel_id = id;
  d.data = std::move(data);
  kmr::PortForwardChannel msg;
  msg.set_data(std::move(d));
  io_.send_to_peer(std::move(msg));
}

void PortForwardEngine::on_tcp_error(int32_t id) {
  if (channels_.count(id) != 0) end_channel(id, true);
}

void PortForwardEngine::send_close(int32_t id) {
  kmr::PortForwardClose c;
  c.channel_id = id;
  kmr::PortForwardChannel msg;
  msg.set_close(std::move(c));
  io_.send_to_peer(std::move(msg));
}

void PortForwardEngine::end_channel(int32_t id, bool tell_peer) {
  channels_.erase(id);
  io_.close_tcp(id);
  if (tell_peer) send_close(id);
}

}  // namespace marivolte::protocol
