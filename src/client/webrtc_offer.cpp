#include "client/webrtc_offer.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <optional>

#include "client/ice_bridge.hpp"
#include "client/stop_signal.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::webrtc::WebRtcStream;

class ProgramOffer final : public WebRtcOffer {
 public:
  ProgramOffer(WebRtcStream rtc, asio::any_io_executor ex) : rtc_(std::move(rtc)), ex_(std::move(ex)) {}
  ~ProgramOffer() override {
    bridge_.reset();
    if (!handed_out_->load()) rtc_.close_in_background();
  }

  std::string local_sdp() const override { return rtc_.local_endpoint(); }
  std::string session_key() const override { return rtc_.key(); }
  asio::awaitable<kmr_common::Status> set_remote_sdp(std::string sdp) override {
    auto setting = rtc_.set_remote_sdp(std::move(sdp));
    co_return co_await std::move(setting);
  }
  asio::awaitable<kmr_common::Status> add_remote_candidate(std::string candidate) override {
    auto adding = rtc_.add_remote_candidate(std::move(candidate));
    co_return co_await std::move(adding);
  }
  void start_ice_bridge(kmr_common::Stream rendezvous, std::string peer_id) override {
    // One bridge per attempt: a second response finds the candidates taken.
    if (bridge_) return;
    bridge_.emplace(spawn_ice_bridge(ex_, std::move(rendezvous), rtc_.clone_handle(), std::move(peer_id)));
  }
  Leg<LegResult> leg(uint64_t timeout_ms) override { return run_leg(rtc_.clone_handle(), timeout_ms, handed_out_); }

 private:
  // Owns copies only: the race may outlive nothing of the offer but the session.
  static Leg<LegResult> run_leg(WebRtcStream rtc, uint64_t timeout_ms, std::shared_ptr<std::atomic<bool>> handed_out) {
    auto waiting = webrtc_leg(std::move(rtc), timeout_ms);
    auto up = co_await std::move(waiting);
    if (!up.ok()) co_return up.error_value();
    handed_out->store(true);
    co_return LegResult{std::nullopt, std::move(up->stream), std::string(kWebRtcLabel), up->direct};
  }

  WebRtcStream rtc_;
  asio::any_io_executor ex_;
  std::optional<StopOnDrop> bridge_;
  std::shared_ptr<std::atomic<bool>> handed_out_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

WebRtcOfferFactory webrtc_offer_of_the_program() {
  return [](bool relay_only, uint64_t timeout_ms) -> asio::awaitable<kmr_common::Result<std::shared_ptr<WebRtcOffer>>> {
    auto making = WebRtcStream::make("", timeout_ms, relay_only);
    auto rtc = co_await std::move(making);
    if (!rtc.ok()) co_return rtc.error_value();
    const auto ex = co_await asio::this_coro::executor;
    co_return std::shared_ptr<WebRtcOffer>(std::make_shared<ProgramOffer>(std::move(rtc).value(), ex));
  };
}

}  // namespace marivolte::client
