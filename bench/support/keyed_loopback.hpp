// Two connected TCP sockets on 127.0.0.1 and the session keys of both ends,
// as a connection after its key exchange: the benches' sealed link.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <utility>

#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"

namespace bench_support {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair(
    boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  // A pacing congestion control (this machine's default is BBR) spaces out
  // loopback segments and leaves both threads idle; cubic lets the bench see
  // the frame path itself. Best effort.
  (void)setsockopt(a.native_handle(), IPPROTO_TCP, TCP_CONGESTION, "cubic", 5);
  (void)setsockopt(b.native_handle(), IPPROTO_TCP, TCP_CONGESTION, "cubic", 5);
  return {std::move(a), std::move(b)};
}

// A fixed exchange and key: both ends of a bench agree without one.
inline kmr_common::KeyExchangeTranscript bench_transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = t.version = 1;
  return t;
}
inline kmr_common::SecretKey32 bench_key() {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  return kmr_common::SecretKey32(key);
}

inline void key_both(kmr_common::FramedStream& client, kmr_common::FramedStream& server) {
  server.set_packet_limit(kmr_common::kMaxFrameLength);
  const auto t = bench_transcript();
  (void)client.cipher().set_split_keys(bench_key(), true, t);
  (void)server.cipher().set_split_keys(bench_key(), false, t);
}

// One end of the sealed link as a Stream, as a connection holds it.
inline kmr_common::Stream keyed_stream(boost::asio::ip::tcp::socket s, bool initiator) {
  kmr_common::Stream st(std::move(kmr_common::FramedStream::from_socket(std::move(s))).value());
  (void)st.set_key_for_version(bench_key(), initiator, bench_transcript());
  st.set_packet_limit(kmr_common::kMaxFrameLength);
  return st;
}

}  // namespace bench_support
