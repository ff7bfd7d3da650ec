#include "root_service/service_mode.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/process.hpp"
#include "ipc/server.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::root_service {

namespace {
static const kmr_common::log::Logger logger{"vuzadozedid::root_service"};
static const kmr_common::log::Logger updater_logger{"vuzadozedid::updater"};
}  // namespace

kmr_common::Status daemon_runs_as_root() {
  if (::geteuid() == 0) return kmr_common::ok_status();
  return kmr_common::make_error(
      "the root daemon runs as root only (its system unit starts it); see veltrano --install-service");
}

kmr_common::Status start_service_mode(UpdateScheduler scheduler, ServiceListener listener) {
  KMR_TRY(daemon_runs_as_root());
  KMR_LOG_INFO(logger, "Username: {}", marivolte::common::get_active_username());
  std::jthread worker;
  try {
    worker = std::jthread([s = std::move(scheduler)](std::stop_token stop) {
      // A thread name is only a help for debugging: its failure changes nothing.
      (void)pthread_setname_np(pthread_self(), "veltrano-auto-u");
      if (s) s(stop);
    });
  } catch (const std::system_error& e) {
    KMR_LOG_ERROR(updater_logger, "[root-update] Failed to start scheduler thread: {}", e.what());
  }
  kmr_common::Status r = listener ? listener() : kmr_common::Status(kmr_common::make_error("no listener"));
  if (!r.ok()) KMR_LOG_ERROR(logger, "Failed to start ipc_service: {}", r.error());
  worker.request_stop();
  if (worker.joinable()) worker.join();
  return r;
}

kmr_common::Status start_service_mode(UpdateScheduler scheduler) {
  return start_service_mode(std::move(scheduler), [] { return marivolte::ipc::start("_service"); });
}

}  // namespace marivolte::root_service
