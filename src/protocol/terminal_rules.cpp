#include "protocol/terminal_rules.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace marivolte::protocol {

namespace {

// The injected source as the generator Boost.UUID draws from.
struct UuidBits {
  using result_type = uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT32_MAX; }
  result_type operator()() {
    std::array<uint8_t, 4> b{};
    rng.fill(b);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  RandomSource& rng;
};

}  // namespace

std::string make_terminal_service_id(RandomSource& rng) {
  UuidBits bits{rng};
  boost::uuids::basic_random_generator<UuidBits> v4(&bits);
  return "ts_" + boost::uuids::to_string(v4());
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
