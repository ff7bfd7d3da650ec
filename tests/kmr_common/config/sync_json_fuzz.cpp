// Fuzzes the reader of the synced settings records: any input either fails
// cleanly or gives a pair that is written (when JSON can carry it) as a text
// that reads back as the same pair and is written again the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kmr_common/config/sync_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kmr_common::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = read_sync_config_message(text);
  if (!first.ok()) return 0;
  auto written = sync_config_message(first.value());
  if (!written.ok()) return 0;  // a float past the range of a double read as infinity
  auto second = read_sync_config_message(written.value());
  if (!second.ok() || !(second.value() == first.value())) __builtin_trap();
  auto again = sync_config_message(second.value());
  if (!again.ok() || again.value() != written.value()) __builtin_trap();
  return 0;
}
