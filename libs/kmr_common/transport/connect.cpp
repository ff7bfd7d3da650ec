#include "kmr_common/transport/connect.hpp"

#include <mutex>
#include <shared_mutex>

#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/ws_addr.hpp"
#include "kmr_common/transport/ws_stream.hpp"

namespace kmr_common {

namespace asio = boost::asio;

namespace {

struct OpenerSlot {
  std::shared_mutex mu;
  WebRtcOpener opener;
};

OpenerSlot& opener_slot() {
  static OpenerSlot s;
  return s;
}

}  // namespace

bool is_webrtc_endpoint(std::string_view text) { return text.size() > 8 && text.starts_with("webrtc://"); }

void set_webrtc_opener(WebRtcOpener opener) {
  auto& s = opener_slot();
  std::unique_lock lock(s.mu);
  s.opener = std::move(opener);
}

asio::awaitable<Result<Stream>> connect_tcp(std::string target, uint64_t timeout_ms, Timers& timers) {
  if (is_webrtc_endpoint(target)) {
    WebRtcOpener opener;
    {
      auto& s = opener_slot();
      std::shared_lock lock(s.mu);
      opener = s.opener;
    }
    if (!opener) co_return make_error("WebRTC is not available in this build");
    co_return co_await opener(std::move(target), timeout_ms);
  }
  std::string url = get_ws_url(target);
  if (is_ws_endpoint(url)) {
    auto ws = co_await WsStream::connect(std::move(url), std::nullopt, timeout_ms, timers);
    if (!ws.ok()) co_return Error{ws.error_value()};
    co_return Stream(std::move(ws).value());
  }
  auto tcp = co_await connect_tcp_with_local(std::move(target), std::nullopt, timeout_ms, timers);
  if (!tcp.ok()) co_return Error{tcp.error_value()};
  co_return Stream(std::move(tcp).value());
}

}  // namespace kmr_common
