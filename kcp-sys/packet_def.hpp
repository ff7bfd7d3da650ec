// Datagrams of the KCP connection layer and the layer's error type.
//
// Every datagram is a 14-byte header (conv, src_session_id, dst_session_id as
// u32 little-endian, a flag byte, a reserved byte written as 0) followed by a
// payload: the ARQ engine's output on DATA packets, nothing otherwise.
// Values only; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kcp_sys {

inline constexpr size_t kPacketHeaderLen = 14;

namespace flags {
inline constexpr uint8_t SYN = 0x01;
inline constexpr uint8_t ACK = 0x02;
inline constexpr uint8_t FIN = 0x04;
inline constexpr uint8_t DATA = 0x08;
inline constexpr uint8_t RST = 0x10;
inline constexpr uint8_t PING = 0x20;
inline constexpr uint8_t PONG = 0x40;
}  // namespace flags

// "SYN | ACK", unknown bits as "0x80".
std::string flags_debug_text(uint8_t flag);

struct ConnId {
  uint32_t conv = 0;
  uint32_t src_session_id = 0;
  uint32_t dst_session_id = 0;
  friend bool operator==(const ConnId&, const ConnId&) = default;
};
std::string debug_text(const ConnId& id);

struct ConnIdHash {
  size_t operator()(const ConnId& id) const;
};

// Masks of the state machine; PING, PONG and 0x80 are ignored.
inline bool is_exactly_syn(uint8_t f) { return (f & 0x1F) == flags::SYN; }
inline bool is_exactly_syn_ack(uint8_t f) { return (f & 0x1F) == (flags::SYN | flags::ACK); }
inline bool is_ack_data(uint8_t f) { return (f & 0x1E) == (flags::ACK | flags::DATA); }
// A first packet counts as an open request only without ACK, FIN, RST, DATA.
inline bool is_pure_open(uint8_t f) { return (f & flags::SYN) && !(f & (flags::ACK | flags::FIN | flags::RST | flags::DATA)); }

// One datagram: header and payload in one buffer. Moved, never shared.
// The buffer of a packet that goes away is kept for the thread's next
// packets (spare_buffer): a window's traffic turns over thousands of them a
// second, at a size past the allocator's fast path.
class KcpPacket {
 public:
  KcpPacket() : buf_(kPacketHeaderLen, 0) {}
  ~KcpPacket();
  KcpPacket(KcpPacket&&) noexcept = default;
  KcpPacket& operator=(KcpPacket&&) noexcept = default;
  KcpPacket(const KcpPacket&) = default;
  KcpPacket& operator=(const KcpPacket&) = default;
  // A copy of a received datagram, at least kPacketHeaderLen bytes long.
  static KcpPacket copy_of(std::span<const uint8_t> datagram);
  // An empty buffer with room for `capacity` bytes, a spare one when there is.
  static std::vector<uint8_t> spare_buffer(size_t capacity);
  static KcpPacket zeroed(size_t payload_len);
  static KcpPacket from_payload(std::span<const uint8_t> payload);
  // Pads a short buffer with zero bytes to the 14 header bytes.
  static KcpPacket ensure_header(std::vector<uint8_t> buffer);

  std::span<const uint8_t> header() const { return {buf_.data(), kPacketHeaderLen}; }
  std::span<const uint8_t> payload() const { return std::span<const uint8_t>(buf_).subspan(kPacketHeaderLen); }
  std::span<const uint8_t> bytes() const { return buf_; }

  ConnId ids() const;
  void set_ids(const ConnId& id);
  uint8_t flag() const { return buf_[12]; }
  void set_flag_byte(uint8_t f) { buf_[12] = f; }
  bool has(uint8_t bit) const { return (buf_[12] & bit) != 0; }
  void set(uint8_t bit, bool on) { buf_[12] = on ? (buf_[12] | bit) : (buf_[12] & ~bit); }

  // Named accessors, one per flag.
  bool syn() const { return has(flags::SYN); }
  bool ack() const { return has(flags::ACK); }
  bool fin() const { return has(flags::FIN); }
  bool data() const { return has(flags::DATA); }
  bool rst() const { return has(flags::RST); }
  bool ping() const { return has(flags::PING); }
  bool pong() const { return has(flags::PONG); }

  // KcpPacket { header: KcpPacketHeader { conv, src_session_id, dst_session_id, flag }, payload }
  std::string debug_text() const;

 private:
  explicit KcpPacket(std::vector<uint8_t> b) : buf_(std::move(b)) {}
  std::vector<uint8_t> buf_;
};

// A control packet: empty payload, only flags set.
KcpPacket control_packet(uint8_t flag, const ConnId& id = {});

enum class KcpErrorKind {
  InvalidState,
  InvalidStateNeedRst,
  ConnectionReset,
  CreateConnectionFailed,
  MessageError,
  ConnectTimeout,
  Shutdown,
};

struct KcpError {
  KcpErrorKind kind;
  std::string message;  // MessageError only
  std::string display() const;
  std::string debug() const;  // the variant's name, MessageError(message)
  kmr_common::Error to_error() const { return kmr_common::make_error(display()); }
};

// The error as a Result text (the display text). A MessageError's message is
// not part of that fixed text, so it goes to the debug log here.
kmr_common::Error kcp_error(KcpErrorKind kind, std::string message = {});
// Display texts, for callers that tell the variants apart.
std::string kcp_error_text(KcpErrorKind kind);

}  // namespace kcp_sys
