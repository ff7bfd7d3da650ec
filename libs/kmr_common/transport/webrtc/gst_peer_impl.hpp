// What stands behind DataChannel and PeerConnection: the webrtcbin
// implementation lives in the module libmarivolte_gst.so (gst_peer.cpp), which
// PeerConnection::create opens on first use, so a process with no WebRTC
// session maps no GStreamer library. DataChannel and PeerConnection forward
// every call here (gst_peer_forward.cpp); the contracts are gst_peer.hpp's.
// No call throws.
#pragma once

#include "kmr_common/transport/webrtc/gst_peer.hpp"

namespace kmr_common::webrtc {

struct DataChannel::Impl {
  virtual ~Impl() = default;
  virtual std::string label() const = 0;
  virtual bool ordered_and_reliable() const = 0;
  virtual bool is_open() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  virtual void set_on_open(std::function<void()> f) = 0;
  virtual void set_on_close(std::function<void()> f) = 0;
  virtual void set_on_message(std::function<void(Bytes)> f) = 0;
  virtual void set_on_buffered_low(uint64_t threshold, std::function<void()> f) = 0;
  virtual Status send(std::span<const uint8_t> message) = 0;
  virtual void close() = 0;
};

struct PeerConnection::Impl {
  virtual ~Impl() = default;
  virtual void set_handlers(Handlers h) = 0;
  virtual void clear_candidate_handler() = 0;
  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) = 0;
  virtual Result<SessionDescription> create_offer() = 0;
  virtual Result<SessionDescription> create_answer() = 0;
  virtual Status set_local_description(const SessionDescription& d) = 0;
  virtual Status set_remote_description(const SessionDescription& d) = 0;
  virtual Status add_ice_candidate(const CandidateInit& c) = 0;
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual std::optional<SessionDescription> remote_description() const = 0;
  virtual std::optional<bool> selected_pair_relayed() = 0;
  virtual Status close() = 0;
};

// Handles over implementations and back (the module's side).
struct PeerConnectionMaker {
  static std::shared_ptr<PeerConnection> make(std::shared_ptr<PeerConnection::Impl> impl) {
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
  }
  static const std::shared_ptr<PeerConnection::Impl>& impl_of(const PeerConnection& p) { return p.impl_; }
  static const std::shared_ptr<DataChannel::Impl>& impl_of(const DataChannel& c) { return c.impl_; }
};

// The module's factory.
class GstPeers {
 public:
  virtual ~GstPeers() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create(const PeerSettings& settings,
                                                         boost::asio::any_io_executor strand,
                                                         std::vector<std::string>& warnings) const = 0;
};

inline constexpr const char* kGstPeersModule = "libmarivolte_gst.so";
inline constexpr const char* kGstPeersEntry = "veltrano_gst_peers";

}  // namespace kmr_common::webrtc
