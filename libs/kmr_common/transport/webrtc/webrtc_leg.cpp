// The WebRTC variant of Stream (declared in stream.hpp, defined here so that
// the transport library needs no WebRTC stack).
#include <memory>

#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

namespace kmr_common::webrtc {

namespace {

namespace asio = boost::asio;

class Leg final : public WebRtcLeg {
 public:
  explicit Leg(WebRtcStream s) : s_(std::move(s)) {}
  ~Leg() override { s_.close_in_background(); }

  asio::awaitable<Status> send(Bytes frame) override { return s_.send(std::move(frame)); }
  asio::awaitable<NextFrame> next() override { return s_.next(); }
  Timers& timers() override { return s_.timers(); }
  void set_secured() override { s_.set_secured(); }
  bool secured() const override { return s_.secured(); }
  void set_max_frame_size(size_t limit) override { s_.set_max_frame_size(limit); }
  std::optional<std::string> fingerprint(bool local) const override {
    auto fp = s_.fingerprint(local);
    if (!fp.ok()) return std::nullopt;
    return std::move(fp).value();
  }
  asio::awaitable<std::optional<bool>> is_relayed() const override { return s_.is_relayed(); }
  WebRtcStream& session() override { return s_; }

 private:
  WebRtcStream s_;
};

}  // namespace

}  // namespace kmr_common::webrtc

namespace kmr_common {

Stream::Stream(webrtc::WebRtcStream rtc) : v_(std::make_unique<webrtc::Leg>(std::move(rtc))) {}

}  // namespace kmr_common
