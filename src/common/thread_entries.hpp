// Thread entries through which the platform layer, the bridge and the
// connection start short jobs without waiting for them: handing a link to the
// running main window, bringing the main window up, and the update check.
//
// Each job runs on a thread of its own. The threads belong to one process-wide
// owner that, when the process ends, raises the stop signal and joins them
// (and reaps finished ones when a new job starts), so none is left detached.
// A job that waits or retries must watch the signal (owned_threads_stop_token,
// wait_unless_stopped) and end within a second of it. Any thread may start a job.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/device_info.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::common {

// Starts fn on an owned thread; false when no thread could be created.
bool spawn_owned_thread(std::function<void()> fn);
// Raises the stop signal and joins every owned thread started so far (the
// owner at exit, and tests); the signal is lowered again afterwards.
void join_owned_threads();
// The signal of the current generation of owned threads.
std::stop_token owned_threads_stop_token();
// Waits `d`, or less when the stop signal comes; true when it came.
bool wait_unless_stopped(std::chrono::milliseconds d, const std::stop_token& stop = owned_threads_stop_token());

bool run_url_link_thread(std::string link, UrlLinkHandoff handoff);
bool run_empty_link_thread(UrlLinkHandoff handoff);
// check: the software update check; its failure is logged at debug level.
bool run_update_check_thread(std::function<kmr_common::Status()> check);

}  // namespace marivolte::common
