// The machine's unique id, the primary key material of sealed secrets and
// the "uuid" of logins: the one process-wide MachineUid (start-up retry,
// cache, failure log), reading through system_hooks() and falling back to
// the device's signing public key (made and stored when none exists), which
// is never kept, so a later call reads again. Never fails. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kmr_common::config {

std::string get_machine_uid_text();
// The same id as bytes.
std::vector<uint8_t> get_machine_uid();

// Forgets the kept id, the start-up retry and the failure count (tests).
void reset_machine_uid_cache();

}  // namespace kmr_common::config
