// What the configuration store reads from the machine: the machine id, the host
// name and the hardware addresses of the network interfaces.
//
// The defaults read the system (the machine id reader of kmr_util, gethostname,
// getifaddrs).
// Tests install their own through set_system_hooks before the code under test
// runs; a member left empty keeps the system's reader. Any thread may call the
// readers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common::config {

using HardwareAddress = std::array<uint8_t, 6>;

struct SystemHooks {
  // The machine's unique id as text.
  std::function<Result<std::string>()> machine_id;
  // The host name (UTF-8).
  std::function<Result<std::string>()> host_name;
  // Six-byte link-layer addresses, in the order the system lists the interfaces.
  std::function<Result<std::vector<HardwareAddress>>()> hardware_addresses;
  // The user this process runs as (its effective uid).
  std::function<uint32_t()> effective_uid;
  // The wait between the start-up reads of the machine id (a real sleep).
  std::function<void(std::chrono::milliseconds)> pause;
};

void set_system_hooks(SystemHooks hooks);
// The installed readers, with the system's in place of empty members.
SystemHooks system_hooks();

Result<std::string> read_system_host_name();
Result<std::vector<HardwareAddress>> read_system_hardware_addresses();

}  // namespace kmr_common::config
