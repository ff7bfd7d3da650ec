// Thin adapter over GStreamer webrtcbin: one peer connection (a pipeline
// holding one webrtcbin) and its data channels. The only code that sees
// GStreamer headers, built into the module libmarivolte_gst.so that create()
// opens on first use (gst_peer_impl.hpp).
//
// Lifecycle: PeerConnection::create -> set handlers -> offer/answer ->
// close() (or drop). Threading: every handler is posted onto the strand given
// at creation (a strand of the "webrtc-io" runtime), never run on a GStreamer
// thread, so handlers of one session run one at a time and in order. The
// blocking calls (create_offer, set_*_description, close, stats) wait for
// webrtcbin and must not run on a GStreamer thread; they may run anywhere else.
//
// Gaps of webrtcbin handled here: one STUN server per agent (the first is
// used, the others are reported back for a warning); add-ice-candidate reports
// no error, so it is refused before a remote description exists and for
// ".local" host names (mDNS is not resolved); keep-alives are binding
// indications that nobody answers, so a vanished peer would never fail the
// connection: they are sent as checks, and libnice fails the connection once
// none has been answered for 50 s.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/webrtc/ice_servers.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"

namespace kmr_common::webrtc {

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_state_text(PeerState s);

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~DataChannel() = default;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  // Ordered, with neither a retransmission limit nor a packet lifetime.
  bool ordered_and_reliable() const;
  bool is_open() const;
  uint64_t buffered_amount() const;

  // Handlers run on the peer's strand; on_open runs at once (posted) when the
  // channel is already open. Messages of either kind arrive as bytes.
  void set_on_open(std::function<void()> f);
  void set_on_close(std::function<void()> f);
  void set_on_message(std::function<void(Bytes)> f);
  // Called when the buffered amount falls to or below the threshold.
  void set_on_buffered_low(uint64_t threshold, std::function<void()> f);

  // Queues one binary message; fails when the channel is not open.
  Status send(std::span<const uint8_t> message);
  void close();

 private:
  friend struct PeerConnectionMaker;
  std::shared_ptr<Impl> impl_;
};

struct PeerSettings {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
};

class PeerConnection {
 public:
  struct Impl;
  struct Handlers {
    std::function<void(CandidateInit)> on_candidate;  // local candidate, in SDP form without "a="
    std::function<void()> on_gathering_done;
    std::function<void(PeerState)> on_state;
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;  // opened by the peer
  };

  // warnings: texts to log (ignored STUN servers and the like).
  static Result<std::shared_ptr<PeerConnection>> create(const PeerSettings& settings,
                                                        boost::asio::any_io_executor strand,
                                                        std::vector<std::string>& warnings);
  ~PeerConnection() = default;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Before the offer or answer is made.
  void set_handlers(Handlers h);
  // Drops the candidate handler (no more forwarding).
  void clear_candidate_handler();

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);
  Result<SessionDescription> create_offer();
  Result<SessionDescription> create_answer();
  Status set_local_description(const SessionDescription& d);
  Status set_remote_description(const SessionDescription& d);
  Status add_ice_candidate(const CandidateInit& c);
  // Pending when set, else current.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  // Whether the selected candidate pair runs through a relay; none when no
  // pair is selected.
  std::optional<bool> selected_pair_relayed();
  // Stops the pipeline; idempotent. Blocks until webrtcbin's threads stopped.
  Status close();

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend struct PeerConnectionMaker;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kmr_common::webrtc
