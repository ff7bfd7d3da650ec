// The fake rendezvous server's brokering between a requester and a device,
// as a rendezvous server does it. Devices are kept by the ID they registered
// with (RegisterPeer or RegisterPk, over UDP or TCP: the link they registered
// over reaches them); a request reaches the device it names:
//   PunchHoleRequest  -> PunchHole to the device (requester's address as
//                        seen), or the scripted refusal to the requester; an
//                        ID nobody registered gets PunchHoleResponse with
//                        failure ID_NOT_EXIST;
//   PunchHoleSent     -> PunchHoleResponse to that requester, with the
//                        device's address as seen and its key vouched for;
//   RequestRelay      -> RequestRelay to the device (requester's address);
//   RelayResponse     -> RelayResponse to the requester it answers (by uuid,
//                        else by address), with the device's key vouched for.
// A requester whose public IP is the device's (both behind one NAT, not
// loopback) gets the intranet exchange instead of PunchHole:
//   PunchHoleRequest  -> FetchLocalAddr to the device;
//   LocalAddr         -> PunchHoleResponse to the requester with the device's
//                        local address, is_local set and its key vouched for.
//   IceCandidate      -> between the two sides of one WebRTC attempt only:
//                        the session key is the fingerprint of an offer this
//                        broker passed on; from that offer's requester
//                        connection (id = the device) to the device with the
//                        requester's address, and from the device's address
//                        (socket_addr = that requester) to that requester.
//                        Anything else (unknown key, another sender, an
//                        attempt whose requester has gone) is dropped.
// The device's WebRTC answer (in PunchHoleSent and RelayResponse) reaches the
// requester unless the test turned that off. A silent broker records and
// forwards nothing.
//
// handle() runs on the fake's io thread; the script setters on any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "tests/fakes/rendezvous_server/server_kx.hpp"

namespace veltrano::fakes {

class RendezvousBroker {
 public:
  using Send = std::function<void(kmr::RendezvousMessage)>;

  explicit RendezvousBroker(const ServerKeys& keys) : keys_(keys) {}

  void script_punch_refusal(std::optional<kmr::PunchHoleResponse> refusal);
  void set_silent(bool silent);
  // The relay server named in PunchHole; empty: none.
  void set_relay_server(std::string relay);
  // False: the device's WebRTC answers are taken out of what reaches the requester.
  void set_webrtc_answer_routed(bool routed);

  // io thread. A registration of `id` from `from` over the link `link`
  // reaches; `pk` (RegisterPk) is the key vouched for, kept when empty.
  void note_device(const std::string& id, const kmr_common::SocketAddr& from, Send link,
                   const kmr_common::Bytes& pk = {});
  // io thread. True when `m` was a brokering message. `reply` answers the
  // sender's connection.
  bool handle(const kmr::RendezvousMessage& m, const kmr_common::SocketAddr& from, bool via_udp, const Send& reply);
  // io thread. The connection from `from` has ended: its attempts end too.
  void forget(const kmr_common::SocketAddr& from);
  // Candidates passed on and dropped so far.
  size_t ice_forwarded() const;
  size_t ice_dropped() const;
  // WebRTC attempts whose requester is still connected.
  size_t webrtc_attempts() const;

 private:
  struct Device {
    kmr_common::Bytes pk;
    kmr_common::SocketAddr addr;  // the public address its registrations come from
    Send link;
  };
  // A requester's pending request: its connection and the device it asked for.
  struct Pending {
    Send reply;
    std::string device;
  };
  // One WebRTC attempt: the requester connection that offered.
  struct WebRtcAttempt {
    std::string requester;  // its address as seen
    std::string device;
    Send reply;
  };
  kmr_common::Bytes vouched(const std::string& id) const;
  const Device* device(const std::string& id) const;
  bool punch_request(const kmr::PunchHoleRequest& rq, const kmr_common::SocketAddr& from, const Send& reply,
                     const std::optional<kmr::PunchHoleResponse>& refusal, const std::string& relay);
  void handle_ice(const kmr::IceCandidate& ic, const kmr_common::SocketAddr& from);
  void count_attempts();

  const ServerKeys& keys_;
  mutable std::mutex mu_;
  std::optional<kmr::PunchHoleResponse> refusal_;
  bool silent_ = false;
  bool answer_routed_ = true;
  std::string relay_;
  // io thread only
  std::map<std::string, Device> devices_;  // by id
  std::map<std::string, Pending> by_addr_;  // requester address -> its request
  std::map<std::string, Pending> by_uuid_;  // relay uuid -> requester's request
  std::map<std::string, WebRtcAttempt> webrtc_;  // offer's session key -> attempt
  size_t ice_forwarded_ = 0;  // under mu_
  size_t ice_dropped_ = 0;    // under mu_
  size_t attempts_ = 0;       // under mu_: webrtc_.size()
};

}  // namespace veltrano::fakes
