#include "kcp-sys/packet_def.hpp"

#include <gtest/gtest.h>

#include "kcp-sys/endpoint.hpp"

namespace kcp_sys {
namespace {

std::string hex(std::span<const uint8_t> v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(KcpPacket, HeaderLayout) {
  const uint8_t payload[] = {0xaa, 0xbb};
  KcpPacket p = KcpPacket::from_payload(payload);
  p.set_ids({0x01020304, 5, 0x0a0b0c0d});
  p.set(flags::ACK, true);
  p.set(flags::DATA, true);
  EXPECT_EQ(hex(p.bytes()), "04030201" "05000000" "0d0c0b0a" "0a" "00" "aabb");
  EXPECT_EQ(p.ids(), (ConnId{0x01020304, 5, 0x0a0b0c0d}));
  EXPECT_EQ(hex(p.payload()), "aabb");
  p.set(flags::ACK, false);
  EXPECT_EQ(p.flag(), flags::DATA);
  EXPECT_TRUE(p.data());
  EXPECT_FALSE(p.ack());

  EXPECT_EQ(KcpPacket::zeroed(3).bytes().size(), 17u);
  EXPECT_EQ(KcpPacket::ensure_header({1, 2, 3}).bytes().size(), 14u);
  EXPECT_TRUE(KcpPacket::ensure_header(std::vector<uint8_t>(14, 0)).payload().empty());
  // The reserved byte is ignored on receive.
  std::vector<uint8_t> raw(14, 0);
  raw[12] = flags::PING;
  raw[13] = 0xff;
  EXPECT_EQ(KcpPacket::ensure_header(raw).flag(), flags::PING);
}

TEST(KcpPacket, DebugTexts) {
  EXPECT_EQ(flags_debug_text(0x03), "SYN | ACK");
  EXPECT_EQ(flags_debug_text(0x60), "PING | PONG");
  EXPECT_EQ(flags_debug_text(0x81), "SYN | 0x80");
  EXPECT_EQ(flags_debug_text(0), "");
  EXPECT_EQ(control_packet(flags::FIN, {7, 0, 0}).debug_text(),
            "KcpPacket { header: KcpPacketHeader { conv: 7, src_session_id: 0, dst_session_id: 0, flag: FIN }, "
            "payload: [] }");
  EXPECT_EQ((KcpError{KcpErrorKind::MessageError, "connect failed"}).debug(), "MessageError(connect failed)");
  EXPECT_EQ(kcp_error_text(KcpErrorKind::ConnectTimeout), "Connect timeout");
  EXPECT_EQ(kcp_error_text(KcpErrorKind::InvalidStateNeedRst), "Invalid state need reset");
}

TEST(KcpPacket, FlagMasks) {
  EXPECT_TRUE(is_exactly_syn(flags::SYN | flags::PING | 0x80));
  EXPECT_FALSE(is_exactly_syn(flags::SYN | flags::DATA));
  EXPECT_TRUE(is_exactly_syn_ack(0x03 | flags::PONG));
  EXPECT_TRUE(is_ack_data(flags::ACK | flags::DATA | flags::SYN));
  EXPECT_FALSE(is_ack_data(flags::ACK | flags::DATA | flags::FIN));
  for (uint8_t extra : {flags::ACK, flags::FIN, flags::RST, flags::DATA})
    EXPECT_FALSE(is_pure_open(flags::SYN | extra)) << int(extra);
  EXPECT_TRUE(is_pure_open(flags::SYN | flags::PONG));
}

TEST(KcpFsm, EveryRow) {
  using enum KcpFsm;
  constexpr uint8_t SYN = flags::SYN, ACK = flags::ACK, FIN = flags::FIN, DATA = flags::DATA, RST = flags::RST,
                    PING = flags::PING;
  constexpr uint8_t SYNACK = SYN | ACK, ACKDATA = ACK | DATA;
  struct Row {
    KcpFsm from;
    uint8_t in;
    KcpFsm to;
    std::optional<uint8_t> reply;
  };
  const Row rows[] = {
      {Closed, FIN, Closed, RST},
      {Closed, FIN | RST, Closed, std::nullopt},
      {Closed, ACKDATA, Closed, std::nullopt},
      {Listen, SYN, SynReceived, SYNACK},
      {Listen, SYNACK, Listen, std::nullopt},
      {SynReceived, SYN, SynReceived, SYNACK},
      {SynReceived, ACKDATA, Established, std::nullopt},
      {SynReceived, ACKDATA | SYN, SynReceived, std::nullopt},
      {SynReceived, RST, Closed, std::nullopt},
      {SynReceived, FIN, Closed, RST},
      {SynReceived, PING, SynReceived, std::nullopt},
      {SynSent, SYNACK, Established, ACKDATA},
      {SynSent, RST | ACK, Closed, std::nullopt},
      {SynSent, FIN, Closed, RST},
      {SynSent, SYN, SynSent, std::nullopt},
      {Established, SYNACK, Established, ACKDATA},
      {Established, ACKDATA, Established, std::nullopt},
      {Established, RST | FIN, Closed, std::nullopt},
      {Established, FIN | ACKDATA, PeerClosed, std::nullopt},
      {Established, SYN, Established, std::nullopt},
      {LocalClosed, FIN, Closed, std::nullopt},
      {LocalClosed, RST, Closed, std::nullopt},
      {LocalClosed, ACKDATA, LocalClosed, std::nullopt},
      {PeerClosed, RST, Closed, std::nullopt},
      {PeerClosed, FIN, PeerClosed, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(kcp_fsm_step(r.from, r.in), (FsmStep{r.to, r.reply}))
        << debug_text(r.from) << " + " << flags_debug_text(r.in);
  }
}

}  // namespace
}  // namespace kcp_sys
