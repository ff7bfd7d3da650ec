// The change of this device's own ID at every rendezvous server, and the
// polled status of the UI's ID change.
//
// change_id_async checks the new ID, asks each configured rendezvous server
// (one change_id_job each, concurrently, on one single-threaded runtime) to
// move this device's registration from the old ID to the new one, and, when
// every server agreed, stores the new ID at the background server. Its
// result text is empty on success, else the error to show; it also becomes
// the async job status. A success means every server confirmed and the
// background server stored the ID read back; a failure to store it is an
// error, not a success with an ID nobody saved. ID changes of one process run
// one at a time: a later one waits for the running one.
//
// Lifecycle: main_change_id starts change_id_thread on an owned thread and
// returns; change_id_blocking runs the change on a runtime of its own on the
// calling thread (never one that drives a runtime), as "--set-id" does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kmr_common/transport/timers.hpp"

namespace marivolte::ui_interface {

// The refusal of one server, shared by the tasks of one change; last wins.
struct ChangeIdSlot {
  std::mutex mu;
  std::string error;
  size_t confirmed = 0;
};

// One server: connect (18 s), secure the link, RegisterPk, await the answer.
boost::asio::awaitable<void> change_id_job(std::string server, std::string old_id, std::string new_id,
                                           std::vector<uint8_t> uuid, std::shared_ptr<ChangeIdSlot> slot,
                                           kmr_common::Timers& timers = kmr_common::steady_timers());

boost::asio::awaitable<std::string> change_id_async(std::string new_id, std::string old_id,
                                                    kmr_common::Timers& timers = kmr_common::steady_timers());
std::string change_id_blocking(const std::string& new_id, const std::string& old_id);
void change_id_thread(const std::string& new_id, const std::string& old_id);

// " " while a change runs, "" after a success, else the error.
std::string main_get_async_status();
void main_change_id(const std::string& new_id);

}  // namespace marivolte::ui_interface
