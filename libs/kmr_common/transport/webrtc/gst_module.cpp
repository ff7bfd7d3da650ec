// The GStreamer module (libmarivolte_gst.so): GstPeers over gst_peer.cpp's
// webrtcbin peers. A failure comes back as an error, never as an exception.
#include <exception>

#include "kmr_common/module/shared_module.hpp"
#include "kmr_common/transport/webrtc/gst_peer_impl.hpp"

namespace kmr_common::webrtc {

Result<std::shared_ptr<PeerConnection>> create_gst_peer(const PeerSettings& settings,
                                                        boost::asio::any_io_executor strand,
                                                        std::vector<std::string>& warnings);

namespace {

class Peers final : public GstPeers {
 public:
  Result<std::shared_ptr<PeerConnection>> create(const PeerSettings& settings, boost::asio::any_io_executor strand,
                                                 std::vector<std::string>& warnings) const override {
    try {
      return create_gst_peer(settings, std::move(strand), warnings);
    } catch (const std::exception& e) {
      return make_error(std::string("could not create a webrtcbin peer connection: ") + e.what());
    } catch (...) {
      return make_error("could not create a webrtcbin peer connection");
    }
  }
};

}  // namespace
}  // namespace kmr_common::webrtc

extern "C" __attribute__((visibility("default"))) const void* veltrano_gst_peers(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const kmr_common::webrtc::Peers peers;
  return &peers;
}
