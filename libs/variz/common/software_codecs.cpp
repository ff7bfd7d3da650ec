#include "variz/common/software_codecs.hpp"

#include "kmr_common/module/shared_module.hpp"

namespace variz {

kmr_common::Result<const SoftwareCodecs*> software_codecs() {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kSoftwareCodecsModule, kSoftwareCodecsEntry));
  return static_cast<const SoftwareCodecs*>(f);
}

}  // namespace variz
