#include "updater/active_connections.hpp"

#include "ipc/client.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::updater {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::updater"};
}  // namespace

bool no_user_has_active_connections() {
  // A runtime of its own per call (block_on), dropped before returning.
  auto r = ipc::block_on(ipc::query_user_active_connections());
  if (!r.ok()) {
    KMR_LOG_WARN(logger, "[root-update] Unable to determine active connection state; deferring update: {}", r.error());
    return false;
  }
  return *r;
}

}  // namespace marivolte::updater
