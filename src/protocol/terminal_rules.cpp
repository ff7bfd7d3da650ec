#include "protocol/terminal_rules.hpp"

#include <algorithm>
#include <array>

namespace marivolte::protocol {

std::string make_terminal_service_id(RandomSource& rng) {
  std::array<uint8_t, 16> u{};
  rng.fill(u);
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "ts_";
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  return out;
}

uint16_t terminal_dimension(uint32_t value) { return static_cast<uint16_t>(std::clamp<uint32_t>(value, 1, 65535)); }

kmr::TerminalData encode_terminal_output(int32_t terminal_id, const kmr_common::Bytes& chunk,
                                         const CompressFn& compress) {
  kmr::TerminalData d;
  d.terminal_id = terminal_id;
  MaybeCompressed m =
      chunk.size() <= kTerminalCompressThreshold ? MaybeCompressed{chunk, false} : compress_if_shorter(chunk, compress);
  d.data = std::move(m.data);
  d.compressed = m.compressed;
  return d;
}

kmr_common::Result<kmr_common::Bytes> decode_terminal_output(const kmr::TerminalData& data,
                                                             const DecompressFn& decompress) {
  return decompress_payload(data.data, data.compressed, decompress, "terminal output");
}

kmr::TerminalResponse terminal_error(std::string message) {
  kmr::TerminalError e;
  e.terminal_id = 0;
  e.message = std::move(message);
  kmr::TerminalResponse r;
  r.set_error(std::move(e));
  return r;
}

kmr::TerminalResponse service_not_found(std::string_view service_id) {
  return terminal_error("Terminal service " + std::string(service_id) + " not found");
}

kmr::TerminalResponse action_failed(std::string_view step_text) {
  return terminal_error("Failed to handle action: " + std::string(step_text));
}

kmr::TerminalResponse terminal_opened(int32_t terminal_id, TerminalOpenKind kind, uint32_t pid,
                                      std::string service_id, std::vector<int32_t> persistent_sessions) {
  kmr::TerminalOpened o;
  o.terminal_id = terminal_id;
  o.success = true;
  o.pid = pid;
  o.service_id = std::move(service_id);
  o.persistent_sessions = std::move(persistent_sessions);
  switch (kind) {
    case TerminalOpenKind::kNew: o.message = std::string(kTerminalOpened); break;
    case TerminalOpenKind::kReattached: o.message = std::string(kTerminalReconnected); break;
    case TerminalOpenKind::kReattachedWithOutput:
      o.message = std::string(kTerminalReconnectedWithOutput);
      o.replay_terminal_output = true;
      break;
  }
  kmr::TerminalResponse r;
  r.set_opened(std::move(o));
  return r;
}

}  // namespace marivolte::protocol
