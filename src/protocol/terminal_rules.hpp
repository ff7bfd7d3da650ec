// Rules of the terminal records: service ids, sizes, output encoding and
// replay, the answer texts, and the controlling side's terminal ids.
//
// Used by the terminal service (subsystem 8) and the controlling-side session
// (subsystem 9) on their own tasks; no shared state.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/compression.hpp"
#include "protocol/random.hpp"

namespace marivolte::protocol {

inline constexpr size_t kTerminalCompressThreshold = 512;
inline constexpr size_t kTerminalOutputChunk = 4096;
inline constexpr size_t kTerminalReplaySize = 8192;

inline constexpr std::string_view kTerminalOpened = "Terminal opened";
inline constexpr std::string_view kTerminalReconnected = "Reconnected to existing terminal";
inline constexpr std::string_view kTerminalReconnectedWithOutput = "Reconnected to existing terminal with pending output";

// "ts_" and a random version-4 UUID, lower case with hyphens.
std::string make_terminal_service_id(RandomSource& rng);

// Rows and columns as the pseudo-terminal takes them: 1 to 65535, so a huge
// or zero size never wraps to a nonsense one.
uint16_t terminal_dimension(uint32_t value);

// One chunk of output: up to 512 bytes as it is, longer ones compressed when shorter.
kmr::TerminalData encode_terminal_output(int32_t terminal_id, const kmr_common::Bytes& chunk,
                                         const CompressFn& compress);
kmr_common::Result<kmr_common::Bytes> decode_terminal_output(const kmr::TerminalData& data,
                                                             const DecompressFn& decompress);

// TerminalError texts; terminal_id is always 0.
kmr::TerminalResponse terminal_error(std::string message);
kmr::TerminalResponse service_not_found(std::string_view service_id);
kmr::TerminalResponse action_failed(std::string_view step_text);  // "Failed to handle action: " + text

// The answer to an accepted open: a new terminal, or a re-attachment with or
// without output to replay.
enum class TerminalOpenKind { kNew, kReattached, kReattachedWithOutput };
kmr::TerminalResponse terminal_opened(int32_t terminal_id, TerminalOpenKind kind, uint32_t pid,
                                      std::string service_id, std::vector<int32_t> persistent_sessions = {});

}  // namespace marivolte::protocol
