// Thread entries through which the platform layer, the bridge and the
// connection start short jobs without waiting for them: handing a link to the
// running main window, bringing the main window up, and the update check.
//
// Each job runs on a thread of its own. The threads belong to one process-wide
// owner that joins them when the process ends (and reaps finished ones when a
// new job starts), so none is left detached. Any thread may start a job.
#pragma once

#include <functional>
#include <string>

#include "common/device_info.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::common {

// Starts fn on an owned thread; false when no thread could be created.
bool spawn_owned_thread(std::function<void()> fn);
// Joins every owned thread started so far (tests, and the owner at exit).
void join_owned_threads();

bool run_url_link_thread(std::string link, UrlLinkHandoff handoff);
bool run_empty_link_thread(UrlLinkHandoff handoff);
// check: the software update check; its failure is logged at debug level.
bool run_update_check_thread(std::function<kmr_common::Status()> check);

}  // namespace marivolte::common
