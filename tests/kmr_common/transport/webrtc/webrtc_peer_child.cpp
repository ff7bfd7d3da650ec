// The far peer of the two-process WebRTC test: answers the offer read from
// stdin, trickles candidates both ways over stdin/stdout, runs the key
// exchange as the controlled side and then echoes every frame until the
// stream ends. Usage: webrtc_peer_child <stun-url>. The exit code tells which
// step failed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <cstdio>

#include "webrtc_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace kmr_common;
using namespace kmr_common::webrtc;
using namespace kmr_common::webrtc::testing;

enum Exit { kEnded = 0, kNoOffer = 10, kSetupFailed = 11, kKeyExchangeFailed = 12, kEchoFailed = 13 };

asio::awaitable<int> answer_and_echo(std::shared_ptr<SignalPipe> pipe, std::string stun) {
  auto ex = co_await asio::this_coro::executor;
  WebRtcSettings settings;
  settings.ice_servers = parse_ice_servers(stun);
  auto offer = co_await pipe->next();
  if (!offer || offer->first != 'o') co_return kNoOffer;
  auto made = co_await WebRtcStream::make(offer->second, 0, false, settings);
  if (!made) co_return kSetupFailed;
  WebRtcStream rtc = std::move(made).value();
  pipe->send('a', rtc.local_endpoint());
  asio::co_spawn(ex, forward_candidates(*rtc.take_candidates(), pipe), asio::detached);
  asio::co_spawn(ex, add_candidates(pipe, rtc.clone_handle()), asio::detached);
  Stream s(std::move(rtc));
  auto kx = co_await controlled_key_exchange(s);
  if (!kx) co_return kKeyExchangeFailed;
  for (;;) {
    auto frame = co_await s.next();
    if (!frame.ok() || !frame->has_value()) co_return kEnded;
    auto sent = co_await s.send_raw(**frame);
    if (!sent) co_return kEchoFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io;
  int rc = 1;
  auto pipe = std::make_shared<SignalPipe>(io, dup(STDIN_FILENO), dup(STDOUT_FILENO));
  asio::co_spawn(io, answer_and_echo(std::move(pipe), argv[1]), [&](std::exception_ptr e, int r) {
    rc = e ? 3 : r;
    io.stop();
  });
  io.run();
  // The parent only waits for the exit code; tearing down GStreamer here
  // would add nothing but time.
  std::fflush(nullptr);
  _exit(rc);
}
