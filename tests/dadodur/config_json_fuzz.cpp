// The hardware configuration arrives as text from another process and from a
// file: every input must read or be refused, and what reads must write back
// to a text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dadodur/codec_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = dadodur::dadodur_config_from_json(text);
  if (c.ok()) {
    for (bool pretty : {false, true}) {
      auto back = dadodur::dadodur_config_from_json(dadodur::dadodur_config_to_json(c.value(), pretty));
      if (!back.ok() || !(back.value() == c.value())) std::abort();
    }
  }
  (void)dadodur::codec_infos_from_json(text);
  return 0;
}
