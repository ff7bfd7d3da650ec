#include "kcp-sys/packet_def.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kmr_common/log/log.hpp"

namespace kcp_sys {
namespace {

const kmr_common::log::Logger logger{"kcp_sys::endpoint"};

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Spare buffers per thread: about two windows' worth of datagrams in
// flight through the channels; larger buffers (a rare big one) are not kept.
constexpr size_t kSpareBuffers = 512;
constexpr size_t kSpareRoomMax = 4096;
thread_local std::vector<std::vector<uint8_t>> spare_buffers;

}  // namespace

KcpPacket::~KcpPacket() {
  if (buf_.capacity() < kPacketHeaderLen || buf_.capacity() > kSpareRoomMax || spare_buffers.size() >= kSpareBuffers)
    return;
  spare_buffers.push_back(std::move(buf_));
}

std::vector<uint8_t> KcpPacket::spare_buffer(size_t capacity) {
  std::vector<uint8_t> b;
  if (!spare_buffers.empty()) {
    b = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    b.clear();
  }
  b.reserve(capacity);
  return b;
}

KcpPacket KcpPacket::copy_of(std::span<const uint8_t> datagram) {
  std::vector<uint8_t> b = spare_buffer(std::max(datagram.size(), kPacketHeaderLen));
  b.assign(datagram.begin(), datagram.end());
  return ensure_header(std::move(b));
}

std::string flags_debug_text(uint8_t flag) {
  static constexpr std::pair<uint8_t, const char*> kNames[] = {
      {flags::SYN, "SYN"}, {flags::ACK, "ACK"}, {flags::FIN, "FIN"},   {flags::DATA, "DATA"},
      {flags::RST, "RST"}, {flags::PING, "PING"}, {flags::PONG, "PONG"},
  };
  std::string out;
  uint8_t rest = flag;
  for (auto [bit, name] : kNames) {
    if (!(flag & bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
    rest = static_cast<uint8_t>(rest & ~bit);
  }
  if (rest) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

std::string debug_text(const ConnId& id) {
  return fmt::format("ConnId {{ conv: {}, src_session_id: {}, dst_session_id: {} }}", id.conv, id.src_session_id,
                     id.dst_session_id);
}

size_t ConnIdHash::operator()(const ConnId& id) const {
  // FNV-1a over the 12 identity bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint32_t v : {id.conv, id.src_session_id, id.dst_session_id}) {
    for (int i = 0; i < 4; ++i) {
      h ^= static_cast<uint8_t>(v >> (8 * i));
      h *= 1099511628211ull;
    }
  }
  return static_cast<size_t>(h);
}

KcpPacket KcpPacket::zeroed(size_t payload_len) { return KcpPacket(std::vector<uint8_t>(kPacketHeaderLen + payload_len, 0)); }

KcpPacket KcpPacket::from_payload(std::span<const uint8_t> payload) {
  std::vector<uint8_t> b(kPacketHeaderLen + payload.size(), 0);
  if (!payload.empty()) std::memcpy(b.data() + kPacketHeaderLen, payload.data(), payload.size());
  return KcpPacket(std::move(b));
}

KcpPacket KcpPacket::ensure_header(std::vector<uint8_t> buffer) {
  if (buffer.size() < kPacketHeaderLen) buffer.resize(kPacketHeaderLen, 0);
  return KcpPacket(std::move(buffer));
}

ConnId KcpPacket::ids() const { return {get_u32(&buf_[0]), get_u32(&buf_[4]), get_u32(&buf_[8])}; }

void KcpPacket::set_ids(const ConnId& id) {
  put_u32(&buf_[0], id.conv);
  put_u32(&buf_[4], id.src_session_id);
  put_u32(&buf_[8], id.dst_session_id);
}

std::string KcpPacket::debug_text() const {
  const ConnId id = ids();
  std::string payload_text = "[";
  for (size_t i = kPacketHeaderLen; i < buf_.size(); ++i) {
    if (i > kPacketHeaderLen) payload_text += ", ";
    payload_text += std::to_string(buf_[i]);
  }
  payload_text += "]";
  return fmt::format(
      "KcpPacket {{ header: KcpPacketHeader {{ conv: {}, src_session_id: {}, dst_session_id: {}, flag: {} }}, "
      "payload: {} }}",
      id.conv, id.src_session_id, id.dst_session_id, flags_debug_text(flag()), payload_text);
}

KcpPacket control_packet(uint8_t flag, const ConnId& id) {
  KcpPacket p;
  p.set_ids(id);
  p.set_flag_byte(flag);
  return p;
}

std::string kcp_error_text(KcpErrorKind kind) {
  switch (kind) {
    case KcpErrorKind::InvalidState: return "Invalid state";
    case KcpErrorKind::InvalidStateNeedRst: return "Invalid state need reset";
    case KcpErrorKind::ConnectionReset: return "Connection reset";
    case KcpErrorKind::CreateConnectionFailed: return "Create connection failed";
    case KcpErrorKind::MessageError: return "KCP layer error";
    case KcpErrorKind::ConnectTimeout: return "Connect timeout";
    case KcpErrorKind::Shutdown: return "Shutdown";
  }
  return "KCP layer error";
}

std::string KcpError::display() const { return kcp_error_text(kind); }

kmr_common::Error kcp_error(KcpErrorKind kind, std::string message) {
  KcpError e{kind, std::move(message)};
  if (kind == KcpErrorKind::MessageError) KMR_LOG_DEBUG(logger, "kcp error: {}", e.debug());
  return e.to_error();
}

std::string KcpError::debug() const {
  switch (kind) {
    case KcpErrorKind::InvalidState: return "InvalidState";
    case KcpErrorKind::InvalidStateNeedRst: return "InvalidStateNeedRst";
    case KcpErrorKind::ConnectionReset: return "ConnectionReset";
    case KcpErrorKind::CreateConnectionFailed: return "CreateConnectionFailed";
    case KcpErrorKind::MessageError: return "MessageError(" + message + ")";
    case KcpErrorKind::ConnectTimeout: return "ConnectTimeout";
    case KcpErrorKind::Shutdown: return "Shutdown";
  }
  return "MessageError(" + message + ")";
}

}  // namespace kcp_sys
