// The entry of libveltrano_qt_backends.so: the table of its loops, once the
// core's logging is adopted. No exception leaves the module: each loop's is
// turned into its error text.
#include <exception>

#include "kmr_common/module/shared_module.hpp"
#include "platform/linux/qt_backend_loops.hpp"

namespace {

namespace qb = platform::qt_backends;

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

kmr_common::Result<int> run_tray(const platform::TraySpec& spec, const std::string& display, const qb::Host& host) {
  try {
    return qb::run_qt_tray(spec, display, host);
  } catch (...) {
    return kmr_common::make_error("the tray's loop failed: " + what_of(std::current_exception()));
  }
}

kmr_common::Status run_whiteboard(const qb::WhiteboardChannel& channel) {
  try {
    return qb::run_qt_whiteboard(channel);
  } catch (...) {
    return kmr_common::make_error("the whiteboard's loop failed: " + what_of(std::current_exception()));
  }
}

const qb::Backends kBackends{&run_tray, &run_whiteboard};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* veltrano_qt_module(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  return &kBackends;
}
