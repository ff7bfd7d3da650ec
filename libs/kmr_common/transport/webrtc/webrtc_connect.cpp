// Gives connect_tcp its WebRTC branch. This file is linked whole into every
// program that links kmr_webrtc (see CMakeLists.txt), so a "webrtc://" target
// works wherever the WebRTC transport is built in, and connect_tcp itself
// needs no WebRTC stack.
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

namespace kmr_common::webrtc {

namespace {

namespace asio = boost::asio;

// Settings are read anew for each connection.
asio::awaitable<Result<Stream>> open_webrtc(std::string target, uint64_t timeout_ms) {
  auto rtc = co_await connect_webrtc(std::move(target), timeout_ms);
  if (!rtc.ok()) co_return Error{rtc.error_value()};
  co_return Stream(std::move(rtc).value());
}

[[maybe_unused]] const bool installed = [] {
  set_webrtc_opener(open_webrtc);
  return true;
}();

}  // namespace

}  // namespace kmr_common::webrtc
