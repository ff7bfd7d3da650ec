// DataChannel and PeerConnection of the core: every call goes to the
// implementation of the GStreamer module.
#include "kmr_common/module/shared_module.hpp"
#include "kmr_common/transport/webrtc/gst_peer_impl.hpp"

namespace kmr_common::webrtc {

std::string_view peer_state_text(PeerState s) {
  switch (s) {
    case PeerState::Unspecified: return "Unspecified";
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "Unspecified";
}
std::string DataChannel::label() const { return impl_->label(); }
bool DataChannel::ordered_and_reliable() const { return impl_->ordered_and_reliable(); }
bool DataChannel::is_open() const { return impl_->is_open(); }
uint64_t DataChannel::buffered_amount() const { return impl_->buffered_amount(); }
void DataChannel::set_on_open(std::function<void()> f) { impl_->set_on_open(std::move(f)); }
void DataChannel::set_on_close(std::function<void()> f) { impl_->set_on_close(std::move(f)); }
void DataChannel::set_on_message(std::function<void(Bytes)> f) { impl_->set_on_message(std::move(f)); }
void DataChannel::set_on_buffered_low(uint64_t threshold, std::function<void()> f) {
  impl_->set_on_buffered_low(threshold, std::move(f));
}
Status DataChannel::send(std::span<const uint8_t> message) { return impl_->send(message); }
void DataChannel::close() { impl_->close(); }

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const PeerSettings& settings,
                                                               boost::asio::any_io_executor strand,
                                                               std::vector<std::string>& warnings) {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kGstPeersModule, kGstPeersEntry));
  return static_cast<const GstPeers*>(f)->create(settings, std::move(strand), warnings);
}

void PeerConnection::set_handlers(Handlers h) { impl_->set_handlers(std::move(h)); }
void PeerConnection::clear_candidate_handler() { impl_->clear_candidate_handler(); }
Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
  return impl_->create_data_channel(label);
}
Result<SessionDescription> PeerConnection::create_offer() { return impl_->create_offer(); }
Result<SessionDescription> PeerConnection::create_answer() { return impl_->create_answer(); }
Status PeerConnection::set_local_description(const SessionDescription& d) { return impl_->set_local_description(d); }
Status PeerConnection::set_remote_description(const SessionDescription& d) {
  return impl_->set_remote_description(d);
}
Status PeerConnection::add_ice_candidate(const CandidateInit& c) { return impl_->add_ice_candidate(c); }
std::optional<SessionDescription> PeerConnection::local_description() const { return impl_->local_description(); }
std::optional<SessionDescription> PeerConnection::remote_description() const { return impl_->remote_description(); }
std::optional<bool> PeerConnection::selected_pair_relayed() { return impl_->selected_pair_relayed(); }
Status PeerConnection::close() { return impl_->close(); }

}  // namespace kmr_common::webrtc
