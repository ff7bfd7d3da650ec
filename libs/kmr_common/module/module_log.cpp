// Module side of logging: Logger forwards to the host's logging, so a module
// keeps no filter, sink or output of its own. Linked into modules in place of
// kmr_log's Logger.
#include <atomic>

#include "kmr_common/log/log.hpp"
#include "kmr_common/module/shared_module.hpp"

namespace kmr_common::module {
namespace {
std::atomic<const ModuleHost*> g_host{nullptr};
}  // namespace

bool adopt_host(const ModuleHost* host) {
  if (!host_of_this_build(host) || host->log_enabled == nullptr || host->log_write == nullptr) {
    return false;
  }
  g_host.store(host, std::memory_order_release);
  return true;
}

}  // namespace kmr_common::module

namespace kmr_common::log {

bool Logger::enabled(Level l) const {
  const auto* h = kmr_common::module::g_host.load(std::memory_order_acquire);
  return h != nullptr && h->log_enabled(static_cast<int>(l), target_.data(), target_.size());
}

void Logger::write(Level l, int line, std::string_view msg) const {
  const auto* h = kmr_common::module::g_host.load(std::memory_order_acquire);
  if (h != nullptr) h->log_write(static_cast<int>(l), target_.data(), target_.size(), line, msg.data(), msg.size());
}

}  // namespace kmr_common::log
