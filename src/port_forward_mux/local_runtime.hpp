// The runtime of a tunnel's local connections: one thread of its own that
// runs the channel tasks and their pumps, so that reading and writing the
// local sockets does not compete with sealing and sending on the session's
// runtime, which then only moves records between the queues and the peer
// stream.
//
// Lifecycle: the establishing step starts one per multiplexed tunnel and
// hands it to the multiplexer (as the channels' executor) and to run_tunnel,
// which drops it last, once the multiplexer is shut down and the queues are
// closed: by then every channel task is ending; the destructor lets them
// finish (at most kDrainLimit) and joins the thread.
//
// Threading: the channel tasks share only thread-safe objects with the
// session's runtime (the tunnel's queues, the channel table, MuxChannel,
// RecvWindow and the watched values), so the ordering and credit rules are
// the same as on one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace marivolte::port_forward_mux {

// How long the destructor waits for the channel tasks to finish before it
// stops them: they only have to see their closed queues and sockets.
inline constexpr std::chrono::seconds kDrainLimit{2};

// Held only by run_tunnel, so it never goes on its own thread.
class LocalRuntime {
 public:
  static std::shared_ptr<LocalRuntime> start();
  ~LocalRuntime();
  LocalRuntime(const LocalRuntime&) = delete;
  LocalRuntime& operator=(const LocalRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  LocalRuntime();
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::future<void> ran_out_;
  std::thread thread_;
};

}  // namespace marivolte::port_forward_mux
