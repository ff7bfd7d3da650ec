// The hardware codec configuration of a process: what the check child found
// (DaDodurConfig), adopted from IPC into a slot and the cache file
// <APP_NAME>_dadodur.toml, and read back for codec choice while the stored
// GPU signature still matches the machine.
//
// HwConfigState holds one process's slot and received flag; tests make their
// own with injected cache path, signature and renegotiation. The process-wide
// functions below use one state created on first use. The slot and the flag
// each have their own lock, never held together; nothing is held while the
// cache file is read or the GPU probed. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dadodur/codec_info.hpp"
#include "kmr_common/base/result.hpp"

namespace dadodur {

struct HwConfigDeps {
  std::function<std::filesystem::path()> cache_file;  // default: the settings file of "_dadodur"
  std::function<uint64_t()> signature;                // default: current_hardware_signature
  std::function<void()> renegotiate;                  // default: the encoder negotiation's Check
};

inline constexpr std::string_view kCacheSuffix = "_dadodur";

// The cache file's TOML text ("config" = the pretty JSON) and its reader
// (an unreadable text inside gives the default record).
kmr_common::Result<std::string> cache_toml(const DaDodurConfig& c);
DaDodurConfig read_cache_file(const std::filesystem::path& file);

class HwConfigState {
 public:
  explicit HwConfigState(HwConfigDeps deps);

  // Adopts a JSON text: cache file, slot, received flag. An unreadable text
  // is refused with an error line and changes nothing.
  kmr_common::Status set_config(std::string_view text);
  // The slot's copy once a configuration was received, else none.
  std::optional<DaDodurConfig> get_config() const;
  bool config_received() const;
  // For codec choice: the slot, else a cache file of the current signature, else the default.
  DaDodurConfig get();
  // Empties ram_encode (encode) or ram_decode of the slot unless vram, then renegotiates.
  void clear_config(bool vram, bool encode);
  // The same without the renegotiation (the encoder facade does its own).
  void clear_list(bool vram, bool encode);

 private:
  HwConfigDeps deps_;
  mutable std::mutex slot_mu_;
  std::optional<DaDodurConfig> slot_;
  mutable std::mutex received_mu_;
  bool received_ = false;
};

HwConfigState& process_config_state();

// Runs the self-test here (check child only) and returns the compact JSON.
std::string check_available();
// Whether the process-wide state holds a check result yet.
bool config_received();

}  // namespace dadodur
