/*
 * Opens the FFmpeg module through the shared-module loader on request and computes the GPU
 * signature, leaving the module closed when no render node exists.
 */
#include "dadodur/native_codecs.hpp"

#include "dadodur/probe.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/module/shared_module.hpp"

namespace dadodur {
namespace {
const kmr_common::log::Logger logger{"dadodur::common"};
}  // namespace

kmr_common::Result<const NativeCodecs*> native_codecs() {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kNativeCodecsModule, kNativeCodecsEntry));
  return static_cast<const NativeCodecs*>(f);
}

uint64_t current_hardware_signature() {
  if (!render_node_present()) return signature_of(HwProbe{});
  auto codecs = native_codecs();
  if (!codecs.ok()) {
    KMR_LOG_WARN(logger, "no hardware probe: {}", codecs.error());
    // A module that will not open gives the same value as having no render node.
    return signature_of(HwProbe{});
  }
  return (*codecs)->hardware_signature();
}

}  // namespace dadodur
