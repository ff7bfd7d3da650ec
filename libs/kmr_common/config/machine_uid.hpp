// The machine's unique id, the primary key material of sealed secrets.
#pragma once

#include <cstdint>
#include <vector>

namespace kmr_common::config {

// The machine id as bytes, read once and then kept for the process. When it
// cannot be read, the device's public key (made and stored when none exists);
// nothing is kept then, so a later call reads again. Never fails.
std::vector<uint8_t> get_machine_uid();

// Forgets the kept id and the failure count (tests).
void reset_machine_uid_cache();

}  // namespace kmr_common::config
