// The machine's unique id as text, cached (the rule; the process-wide one is
// get_machine_uid in machine_uid.hpp).
//
// The first call runs a start-up retry (16 attempts for root, else 8, 50 ms
// apart), since the id source can be briefly unreadable early in a boot. When
// the id cannot be read, the device's signing public key stands in; that
// answer is not cached, so a later call tries the machine id again. The first
// 30 failures of the process are logged. Any thread; the first caller blocks
// for the retry.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kmr_common/base/result.hpp"

namespace kmr_common::config {

struct MachineUidSource {
  std::function<Result<std::string>()> read;     // the machine's own id
  std::function<std::string()> fallback;         // the signing public key (Config::get_key_pair)
  std::function<std::string()> account_name;     // effective user's name
  std::function<void(std::chrono::milliseconds)> pause;  // between start-up attempts
};

class MachineUid {
 public:
  explicit MachineUid(MachineUidSource source) : source_(std::move(source)) {}
  std::string get();

 private:
  MachineUidSource source_;
  std::once_flag startup_;
  std::mutex mu_;
  std::optional<std::string> cached_;
  std::atomic<int> failures_{0};
};

// The id source of this machine: /etc/machine-id (then the D-Bus copy).
Result<std::string> read_system_machine_id();

}  // namespace kmr_common::config
