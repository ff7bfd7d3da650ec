// Keyed frames over a real KCP connection on loopback UDP: large ones are
// sealed and opened on the streams' workers while the thread runs KCP.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace kcp_sys {
namespace {

using boost::asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::testing::sleep_while_idle;
using kmr_common::testing::threads_named;
using kmr_common::testing::run;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
using namespace std::chrono_literals;

kmr_common::KeyExchangeTranscript transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 3);
  t.second_public_key.assign(32, 4);
  t.offered_version = 1;
  t.version = 1;
  return t;
}

kmr_common::SecretKey32 session_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 5 + 1);
  return kmr_common::SecretKey32(std::span<const uint8_t, 32>(k));
}

// Bytes that depend on the frame's size, its place in the run and the
// byte's position, so a frame out of order or a byte out of place shows.
Bytes patterned(size_t n, size_t index) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + n + index * 101);
  return Bytes(std::move(v));
}

// Both ends of a keyed KCP peer stream, connected over loopback UDP; each
// takes frames as large as a logged-in peer may send.
class KcpFramedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = open();
    b_ = open();
    a_->connect(b_->local_endpoint());
    b_->connect(a_->local_endpoint());
    auto accepted = start(io_, KcpStream::accept(b_, 30s));
    auto connected = run(io_, KcpStream::connect(a_, 30000));
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(run_until(io_, [&] { return accepted.done(); }));
    ASSERT_TRUE(accepted.value().ok()) << accepted.value().error();
    client_peer_.emplace(std::move(connected).value());
    server_peer_.emplace(std::move(accepted.value()).value());
    client_.emplace(make_kcp_peer_stream(std::move(client_peer_->stream), local(*a_)));
    server_.emplace(make_kcp_peer_stream(std::move(server_peer_->stream), local(*b_)));
    ASSERT_TRUE(client_->set_key_for_version(session_key(), true, transcript()).ok());
    ASSERT_TRUE(server_->set_key_for_version(session_key(), false, transcript()).ok());
    client_->set_packet_limit(kmr_common::kPostLoginPacketLimit);
    server_->set_packet_limit(kmr_common::kPostLoginPacketLimit);
  }

  static kmr_common::SocketAddr local(const UdpSocket& s) { return kmr_common::SocketAddr::from(s.local_endpoint()); }
  std::shared_ptr<UdpSocket> open() {
    return std::make_shared<UdpSocket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  // Sends the frames in order, the one at `begun` built in place; the first
  // error, or ok.
  static asio::awaitable<kmr_common::Status> send_all(kmr_common::Stream* s, std::vector<Bytes> frames,
                                                      size_t begun) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i == begun) {
        kmr_common::Result<std::span<uint8_t>> room = s->tcp()->begin_frame(frames[i].size());
        if (!room.ok()) co_return room.error_value();
        std::copy(frames[i].begin(), frames[i].end(), room->begin());
        KMR_CO_TRY(co_await s->tcp()->send_begun());
      } else {
        KMR_CO_TRY(co_await s->send_raw(frames[i]));
      }
    }
    co_return kmr_common::ok_status();
  }

  // Sends `frames` from one end and checks that the other takes each, whole
  // and in order.
  void exchange(kmr_common::Stream& from, kmr_common::Stream& to, const std::vector<Bytes>& frames, size_t begun) {
    auto sending = start(io_, send_all(&from, frames, begun));
    for (size_t i = 0; i < frames.size(); ++i) {
      kmr_common::NextFrame got = run(io_, to.next());
      ASSERT_TRUE(got.ok()) << i << ": " << got.error();
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ((*got)->size(), frames[i].size()) << i;
      EXPECT_TRUE(**got == frames[i]) << i;
    }
    ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
    EXPECT_TRUE(sending.value().ok()) << sending.value().error();
  }

  asio::io_context io_;
  std::shared_ptr<UdpSocket> a_, b_;
  std::optional<KcpPeerStream> client_peer_, server_peer_;
  std::optional<kmr_common::Stream> client_, server_;
};

// Small frames are sealed and opened on the stream's thread, large ones on
// the workers, the largest read into a buffer of their own: all arrive in
// send order. Each way once, the way back under a send time-out.
TEST_F(KcpFramedTest, FramesOfEverySizeArriveWholeAndInOrderBothWays) {
  const std::vector<size_t> sizes{5,     40000, size_t{1} << 20, 0, 70000, 100000, (size_t{5} << 20) + 7,
                                  32767, 32768, 3,               65536};
  std::vector<Bytes> frames;
  for (size_t i = 0; i < sizes.size(); ++i) frames.push_back(patterned(sizes[i], i));
  exchange(*client_, *server_, frames, 5);
  server_->set_send_timeout(60000);
  std::reverse(frames.begin(), frames.end());
  exchange(*server_, *client_, frames, 2);
}

// A frame the peer did not seal under the next counter fails as it always
// did, whether it is opened here (small) or on the worker (large); the
// frame before it still arrives.
TEST_F(KcpFramedTest, APeersBadFrameFailsTheReceive) {
  for (size_t n : {size_t{100}, size_t{70000}}) {
    SCOPED_TRACE(n);
    SetUp();  // a fresh pair: the failed frame leaves the receiving counter behind
    auto sending = start(io_, client_->send_raw(patterned(n, 0)));
    kmr_common::NextFrame good = run(io_, server_->next());
    ASSERT_TRUE(good.ok() && good->has_value()) << (good.ok() ? "ended" : good.error());
    EXPECT_TRUE(**good == patterned(n, 0));
    ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
    // The bytes of a sealed frame, but never sealed.
    auto unsealed = start(io_, client_->send_bytes(patterned(n + kmr_common::SessionCipher::kSealOverhead, 1)));
    kmr_common::NextFrame bad = run(io_, server_->next());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "decryption error");
    ASSERT_TRUE(run_until(io_, [&] { return unsealed.done(); }));
  }
}

// Once both ends' workers have sealed and opened large frames, they sleep
// while the connection idles: a worker that waited busily would burn a core
// for as long as the connection stays open.
TEST_F(KcpFramedTest, IdleStreamsWorkersUseNoCpu) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < 4; ++i) frames.push_back(patterned(size_t{1} << 20, i));
  exchange(*client_, *server_, frames, 1);
  exchange(*server_, *client_, frames, 1);
  auto waiting = start(io_, server_->next());
  const auto workers = threads_named("kmr-crypto");
  ASSERT_EQ(workers.size(), 2u) << "one worker for each end";
  EXPECT_TRUE(sleep_while_idle(io_, workers));
  EXPECT_FALSE(waiting.done());
}

}  // namespace
}  // namespace kcp_sys
