/*
 * A loadable module that hands its host a factory whose method logs through the shared logging
 * macros.
 */
#include "kmr_common/log/log.hpp"
#include "kmr_common/module/shared_module.hpp"
#include "tests/kmr_common/module/probe_module.hpp"

namespace {

const kmr_common::log::Logger logger{"probe_module"};

struct Probe final : ProbeFactory {
  size_t log_twice(const std::string& text) const override {
    KMR_LOG_INFO(logger, "info {}", text);
    KMR_LOG_WARN(logger, "warn {}", text);
    return text.size();
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* veltrano_module_probe(
    const kmr_common::module::ModuleHost* host) {
  // Adopt first: a refused host gets null and never sees the factory.
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  // Static, because the caller keeps the pointer after this returns.
  static const Probe probe;
  return &probe;
}
