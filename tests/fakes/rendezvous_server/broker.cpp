#include "tests/fakes/rendezvous_server/broker.hpp"

#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"

namespace veltrano::fakes {

using kmr_common::AddrMangle;
using kmr_common::SocketAddr;

namespace {
// The attempt's session key as both peers know it: the offer's fingerprint.
std::optional<std::string> offer_session_key(const std::string& offer) {
  namespace rtc = kmr_common::webrtc;
  auto json = rtc::parse_endpoint(offer);
  if (!json) return std::nullopt;
  auto d = rtc::parse_description_json(*json);
  if (!d) return std::nullopt;
  auto fp = rtc::sdp_fingerprint(d->sdp);
  if (!fp) return std::nullopt;
  return std::move(*fp);
}
}  // namespace

void RendezvousBroker::script_punch_refusal(std::optional<kmr::PunchHoleResponse> refusal) {
  std::lock_guard g(mu_);
  refusal_ = std::move(refusal);
}
void RendezvousBroker::set_silent(bool silent) {
  std::lock_guard g(mu_);
  silent_ = silent;
}
void RendezvousBroker::set_relay_server(std::string relay) {
  std::lock_guard g(mu_);
  relay_ = std::move(relay);
}
void RendezvousBroker::set_webrtc_answer_routed(bool routed) {
  std::lock_guard g(mu_);
  answer_routed_ = routed;
}

void RendezvousBroker::note_device(const std::string& id, const SocketAddr& from, Send link,
                                   const kmr_common::Bytes& pk) {
  if (id.empty()) return;
  Device& d = devices_[id];
  d.addr = from;
  d.link = std::move(link);
  if (!pk.empty()) d.pk = pk;
}

const RendezvousBroker::Device* RendezvousBroker::device(const std::string& id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

kmr_common::Bytes RendezvousBroker::vouched(const std::string& id) const {
  const Device* d = device(id);
  if (d == nullptr || d->pk.empty()) return {};
  return keys_.vouch(id, d->pk.span());
}

bool RendezvousBroker::punch_request(const kmr::PunchHoleRequest& rq, const SocketAddr& from, const Send& reply,
                                     const std::optional<kmr::PunchHoleResponse>& refusal, const std::string& relay) {
  const Device* dev = device(rq.id);
  if (refusal || dev == nullptr) {
    kmr::RendezvousMessage out;
    if (refusal) {
      out.set_punch_hole_response(*refusal);
    } else {
      out.mut_punch_hole_response().failure = kmr::PunchHoleResponse::Failure::ID_NOT_EXIST;
    }
    reply(std::move(out));
    return true;
  }
  by_addr_[from.to_string()] = Pending{reply, rq.id};
  kmr::RendezvousMessage out;
  if (dev->addr.ip == from.ip && !from.ip.is_loopback()) {
    auto& f = out.mut_fetch_local_addr();
    f.socket_addr = AddrMangle::encode(from);
    f.relay_server = relay;
    f.socket_addr_v6 = rq.socket_addr_v6;
    dev->link(std::move(out));
    return true;
  }
  auto& ph = out.mut_punch_hole();
  ph.socket_addr = AddrMangle::encode(from);
  ph.relay_server = relay;
  ph.nat_type = rq.nat_type;
  ph.udp_port = rq.udp_port;
  ph.force_relay = rq.force_relay;
  ph.socket_addr_v6 = rq.socket_addr_v6;
  ph.webrtc_sdp_offer = rq.webrtc_sdp_offer;
  if (!rq.webrtc_sdp_offer.empty()) {
    if (auto key = offer_session_key(rq.webrtc_sdp_offer)) webrtc_[*key] = WebRtcAttempt{from.to_string(), rq.id, reply};
    count_attempts();
  }
  dev->link(std::move(out));
  return true;
}

bool RendezvousBroker::handle(const kmr::RendezvousMessage& m, const SocketAddr& from, bool via_udp,
                              const Send& reply) {
  using C = kmr::RendezvousMessage::UnionCase;
  const C c = m.union_case();
  if (c != C::kPunchHoleRequest && c != C::kPunchHoleSent && c != C::kRequestRelay && c != C::kRelayResponse &&
      c != C::kLocalAddr && c != C::kIceCandidate) {
    return false;
  }
  std::optional<kmr::PunchHoleResponse> refusal;
  std::string relay;
  bool answer_routed = true;
  {
    std::lock_guard g(mu_);
    if (silent_) return true;
    refusal = refusal_;
    relay = relay_;
    answer_routed = answer_routed_;
  }
  switch (c) {
    case C::kPunchHoleRequest: return punch_request(m.punch_hole_request(), from, reply, refusal, relay);
    case C::kPunchHoleSent: {
      const auto& sent = m.punch_hole_sent();
      const SocketAddr requester = AddrMangle::decode(sent.socket_addr.span());
      auto it = by_addr_.find(requester.to_string());
      if (it == by_addr_.end()) return true;
      kmr::RendezvousMessage out;
      auto& r = out.mut_punch_hole_response();
      r.socket_addr = AddrMangle::encode(from);
      r.pk = vouched(it->second.device);
      r.relay_server = sent.relay_server;
      r.set_nat_type(sent.nat_type);
      r.is_udp = via_udp;
      r.socket_addr_v6 = sent.socket_addr_v6;
      if (answer_routed) r.webrtc_sdp_answer = sent.webrtc_sdp_answer;
      it->second.reply(std::move(out));
      return true;
    }
    case C::kLocalAddr: {
      const auto& la = m.local_addr();
      auto it = by_addr_.find(AddrMangle::decode(la.socket_addr.span()).to_string());
      if (it == by_addr_.end()) return true;
      kmr::RendezvousMessage out;
      auto& r = out.mut_punch_hole_response();
      r.socket_addr = la.local_addr;
      r.pk = vouched(it->second.device);
      r.relay_server = la.relay_server;
      r.set_is_local(true);
      r.socket_addr_v6 = la.socket_addr_v6;
      it->second.reply(std::move(out));
      return true;
    }
    case C::kRequestRelay: {
      const auto& rq = m.request_relay();
      const Device* dev = device(rq.id);
      if (dev == nullptr) return true;  // nobody to ask: the requester's wait runs out
      by_uuid_[rq.uuid] = Pending{reply, rq.id};
      by_addr_[from.to_string()] = Pending{reply, rq.id};  // a device's answer names no uuid
      kmr::RendezvousMessage out;
      auto& r = out.mut_request_relay();
      r.socket_addr = AddrMangle::encode(from);
      r.uuid = rq.uuid;
      r.relay_server = rq.relay_server;
      r.secure = rq.secure;
      r.switch_code = rq.switch_code;
      dev->link(std::move(out));
      return true;
    }
    case C::kRelayResponse: {
      const auto& resp = m.relay_response();
      const Pending* to = nullptr;
      if (auto u = by_uuid_.find(resp.uuid); !resp.uuid.empty() && u != by_uuid_.end()) {
        to = &u->second;
      } else if (auto a = by_addr_.find(AddrMangle::decode(resp.socket_addr.span()).to_string()); a != by_addr_.end()) {
        to = &a->second;
      }
      if (to == nullptr) return true;
      kmr::RendezvousMessage out;
      auto& r = out.mut_relay_response();
      r.uuid = resp.uuid;
      r.relay_server = resp.relay_server;
      r.refuse_reason = resp.refuse_reason;
      r.version = resp.version;
      r.socket_addr_v6 = resp.socket_addr_v6;
      if (answer_routed) r.webrtc_sdp_answer = resp.webrtc_sdp_answer;
      r.set_pk(vouched(to->device));
      to->reply(std::move(out));
      return true;
    }
    case C::kIceCandidate:
      handle_ice(m.ice_candidate(), from);
      return true;
    default:
      return false;
  }
}

void RendezvousBroker::handle_ice(const kmr::IceCandidate& ic, const SocketAddr& from) {
  auto count = [this](bool forwarded) {
    std::lock_guard g(mu_);
    ++(forwarded ? ice_forwarded_ : ice_dropped_);
  };
  auto it = webrtc_.find(ic.session_key);
  if (it == webrtc_.end() || ic.candidate.empty()) return count(false);
  const WebRtcAttempt& a = it->second;
  const Device* dev = device(a.device);
  if (dev == nullptr) return count(false);
  kmr::RendezvousMessage out;
  auto& fwd = out.mut_ice_candidate();
  fwd.session_key = ic.session_key;
  fwd.candidate = ic.candidate;
  if (a.requester == from.to_string()) {
    // The requester names the device it asked for.
    if (ic.id != a.device) return count(false);
    fwd.socket_addr = AddrMangle::encode(from);
    dev->link(std::move(out));
    return count(true);
  }
  // The device answers from its own address, naming the requester.
  const bool from_device = dev->addr.ip == from.ip;
  if (!from_device || ic.socket_addr.empty() || AddrMangle::decode(ic.socket_addr.span()).to_string() != a.requester) {
    return count(false);
  }
  a.reply(std::move(out));
  count(true);
}

void RendezvousBroker::forget(const SocketAddr& from) {
  const std::string gone = from.to_string();
  by_addr_.erase(gone);
  std::erase_if(webrtc_, [&](const auto& e) { return e.second.requester == gone; });
  count_attempts();
}

void RendezvousBroker::count_attempts() {
  std::lock_guard g(mu_);
  attempts_ = webrtc_.size();
}

size_t RendezvousBroker::webrtc_attempts() const {
  std::lock_guard g(mu_);
  return attempts_;
}

size_t RendezvousBroker::ice_forwarded() const {
  std::lock_guard g(mu_);
  return ice_forwarded_;
}
size_t RendezvousBroker::ice_dropped() const {
  std::lock_guard g(mu_);
  return ice_dropped_;
}

}  // namespace veltrano::fakes
