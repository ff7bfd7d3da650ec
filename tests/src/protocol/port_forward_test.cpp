/*
 * Tests the flow control and the controlled side of port forwarding. The credit tests cover the
 * two byte counters alone; the engine tests feed peer messages to on_message and connection
 * results to on_connected, then read the engine's reactions from a recording PortForwardIo. A
 * channel is opened, waits for its connection result, and is then answered, with data limited by
 * credit in both directions.
 */
#include "protocol/port_forward.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marivolte::protocol {
namespace {

using kmr_common::Bytes;
using PC = kmr::PortForwardChannel::UnionCase;

TEST(Credit, SendSide) {
  // A message is charged its size but at least 64, so floods of tiny messages use up credit too.
  EXPECT_EQ(charge_of(0), 64u);
  EXPECT_EQ(charge_of(63), 64u);
  EXPECT_EQ(charge_of(1000), 1000u);
  SendCredit c(65536);
  // reserve takes the credit before the size of the read is known; settle then returns what was
  // not used.
  auto r = c.reserve();
  ASSERT_EQ(r, 65536u);
  EXPECT_EQ(c.available(), 0u);
  c.settle(*r, 0);  // an empty message costs 64
  EXPECT_EQ(c.available(), 65536u - 0u);
  // Settling 0 bytes gave the whole reservation back, while 1 byte costs the minimum of 64 and
  // leaves 65472.
  r = c.reserve();
  c.settle(*r, 1);
  EXPECT_EQ(c.available(), 65536u - 64u);
  // The sum must saturate at 262144: in 32 bits, 65472 + 4294967295 would wrap to 65471.
  c.add(4294967295u);
  EXPECT_EQ(c.available(), 262144u);
  r = c.reserve();
  EXPECT_EQ(r, 65536u);  // one message at most
  // 63 cannot pay even the minimum charge, so nothing is reserved.
  SendCredit low(63);
  EXPECT_EQ(low.reserve(), std::nullopt);
}

TEST(Credit, ReceiveSideGrantsAfter131072) {
  ReceiveBudget b(262144);
  uint32_t granted = 0;
  for (int i = 0; i < 2; ++i) {
    // charge takes window when data arrives, and delivered returns a grant once enough has been
    // passed on. Only the sum is checked, because a single call may return no grant.
    ASSERT_TRUE(b.charge(65536));
    if (auto g = b.delivered(65536)) granted += *g;
  }
  EXPECT_EQ(granted, 131072u);
  // The grant restored the whole window: four full messages fit, then nothing.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.charge(65536)) << i;
  EXPECT_FALSE(b.charge(1));
  ReceiveBudget tight(100);
  EXPECT_TRUE(tight.charge(0));  // 64
  // The first charge left 100 - 64 = 36, too little for 37.
  EXPECT_FALSE(tight.charge(37));
}

// Records what the engine asks for.
struct RecordingIo : PortForwardIo {
  std::vector<kmr::PortForwardChannel> sent;
  std::vector<std::pair<int32_t, Bytes>> written;
  std::vector<int32_t> closed, resumed;
  std::vector<std::pair<int32_t, std::string>> connects;
  void send_to_peer(kmr::PortForwardChannel m) override { sent.push_back(std::move(m)); }
  void write_tcp(int32_t ch, Bytes d) override { written.emplace_back(ch, std::move(d)); }
  void close_tcp(int32_t ch) override { closed.push_back(ch); }
  void resume_reading(int32_t ch) override { resumed.push_back(ch); }
  // Nothing is connected here: the channel stays pending until the test calls on_connected, which
  // lets it check the state in between. The target is kept as text because it arrives by
  // reference.
  void connect(int32_t ch, const PortForwardTarget& t) override { connects.emplace_back(ch, t.text()); }
};

kmr::PortForwardChannel open_msg(int32_t id, std::string host, int32_t port, uint32_t window = 262144) {
  kmr::PortForwardChannel m;
  auto& o = m.mut_open();
  o.channel_id = id;
  o.host = std::move(host);
  o.port = port;
  o.window = window;
  return m;
}
// The content is filler; n is what counts, since it decides the charge.
kmr::PortForwardChannel data_msg(int32_t id, size_t n) {
  kmr::PortForwardChannel m;
  m.mut_data().channel_id = id;
  m.mut_data().data = Bytes(std::vector<uint8_t>(n, 1));
  return m;
}

TEST(PortForwardControlled, OpenChecksAndTexts) {
  const PortForwardTarget login = normalize_target("localhost", 80);
  {
    RecordingIo io;
    // The target matches the login here, so only the missing permission can cause the refusal.
    PortForwardEngine e(login, io, /*tunnel_allowed=*/false);
    e.on_message(open_msg(1, "", 80));
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].opened().message, "No permission of IP tunneling");
    EXPECT_FALSE(io.sent[0].opened().success);
  }
  RecordingIo io;
  PortForwardEngine e(login, io);
  e.on_message(open_msg(1, "", 80));  // empty host means localhost
  EXPECT_EQ(io.connects, (std::vector<std::pair<int32_t, std::string>>{{1, "localhost:80"}}));
  e.on_message(open_msg(1, "localhost", 80));  // still live: no answer
  EXPECT_TRUE(io.sent.empty());
  // Both host and port must match the login target; this open differs in host, the later one on
  // port 81 only in port.
  e.on_message(open_msg(2, "otherhost", 80));
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_EQ(io.sent[0].opened().message, "Port forward target not authorized");
  e.on_message(open_msg(3, "localhost", 81));
  EXPECT_EQ(io.sent.back().opened().message, "Port forward target not authorized");

  // A failed connection is answered with the target in the text and a window of 0, and the channel
  // no longer counts as live.
  e.on_connected(1, false);
  EXPECT_EQ(io.sent.back().opened().message,
            "Failed to access remote localhost:80. Please make sure it is reachable/open.");
  EXPECT_EQ(io.sent.back().opened().window, 0u);
  EXPECT_EQ(e.live_channels(), 0u);  // the failed channel is gone

  // Pending channels count towards the limit of 256, as none of these gets a connection result.
  // Channel 1 is already gone, so ids 10 to 265 all fit.
  for (int32_t id = 10; id < 10 + 256; ++id) e.on_message(open_msg(id, "localhost", 80));
  EXPECT_EQ(e.live_channels(), 256u);
  e.on_message(open_msg(999, "localhost", 80));
  EXPECT_EQ(io.sent.back().opened().message, "Too many port forward channels");
}

TEST(PortForwardControlled, RdpTargetAndWindows) {
  RecordingIo io;
  // The RDP target connects to localhost:3389 but keeps its own name in error texts. An open may
  // name it either way, so channels 1 and 2 are both accepted.
  PortForwardEngine e(normalize_target("RDP", 0), io);
  e.on_message(open_msg(1, "RDP", 0, 0));
  e.on_message(open_msg(2, "localhost", 3389, 1000000));
  EXPECT_EQ(io.connects.size(), 2u);
  EXPECT_EQ(io.connects[0].second, "localhost:3389");
  e.on_connected(1, true);
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_TRUE(io.sent[0].opened().success);
  EXPECT_EQ(io.sent[0].opened().window, 262144u);
  EXPECT_EQ(e.read_allowance(1), 65536u);  // window 0 gives 65536 of credit
  EXPECT_EQ(e.read_allowance(1), std::nullopt);
  e.on_connected(2, true);
  // Each allowance reserves credit and is never settled here, so the loop ends after four times
  // 65536.
  uint32_t total = 0;
  while (auto a = e.read_allowance(2)) total += *a;
  EXPECT_EQ(total, 262144u);  // window 1000000 is limited to 262144
  e.on_connected(1, true);    // a second answer changes nothing
  EXPECT_EQ(io.sent.size(), 2u);

  RecordingIo io2;
  PortForwardEngine rdp(normalize_target("RDP", 0), io2);
  rdp.on_message(open_msg(4, "RDP", 0));
  rdp.on_connected(4, false);
  EXPECT_EQ(io2.sent.back().opened().message, "Failed to access remote RDP. Please make sure it is reachable/open.");
}

TEST(PortForwardControlled, HoldsEarlyDataAndEndsAnOverrun) {
  RecordingIo io;
  PortForwardEngine e(normalize_target("localhost", 80), io);
  e.on_message(open_msg(1, "localhost", 80));
  // The data is charged on arrival but held back, because there is no TCP connection to write to
  // yet.
  e.on_message(data_msg(1, 65536));  // the whole initial window, before the connection is made
  EXPECT_TRUE(io.written.empty());
  e.on_connected(1, true);
  ASSERT_EQ(io.written.size(), 1u);  // flushed once connected
  EXPECT_EQ(io.written[0].second.size(), 65536u);

  e.on_message(open_msg(2, "localhost", 80));
  e.on_message(data_msg(2, 65536));
  // The first message used up the window, so even an empty one, charged 64, overruns it. The
  // channel ends with a close to the peer and a close_tcp, although its connection was never
  // reported.
  e.on_message(data_msg(2, 0));  // 64 more than the 65536 allowed before the answer
  EXPECT_EQ(e.live_channels(), 1u);  // channel 1 only
  EXPECT_EQ(io.sent.back().union_case(), PC::kClose);
  EXPECT_EQ(io.sent.back().close().channel_id, 2);
  EXPECT_EQ(io.closed.back(), 2);

  const size_t before = io.sent.size();
  e.on_message(data_msg(77, 10));  // unknown channel: ignored
  kmr::PortForwardChannel upd;
  upd.mut_window_update().channel_id = 77;
  e.on_message(upd);
  // A message with no union member set must be ignored as well, without an answer.
  e.on_message(kmr::PortForwardChannel());
  EXPECT_EQ(io.sent.size(), before);
}

}  // namespace
}  // namespace marivolte::protocol
