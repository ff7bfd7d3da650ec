// Small shared helpers of the core: wall-clock milliseconds, version numbers,
// the ID pattern, a cheap pseudo-random number, the executable's time stamp,
// the documentation links.
// Stateless; any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <cstdint>
#include <string_view>

namespace kmr_common {

// Milliseconds since the Unix epoch; 0 before it.
int64_t get_time();

// "1.2.3" -> 1002030, "1.2.3-4" -> 1002034: the last release component
// counts ten times, so 1.2.10 sorts after 1.2.9 and before 1.3.0.
int64_t get_version_number(std::string_view version);

// 6 to 16 characters: an ASCII letter, then ASCII letters, digits, '_' or '-'.
bool is_valid_id(std::string_view id);

// 0..32767 from the current time; only for spreading hole-punch ports.
uint32_t rand_u15();

// The later of the running executable's modification and creation times;
// the epoch when neither can be read.
std::chrono::system_clock::time_point get_exe_time();

}  // namespace kmr_common
