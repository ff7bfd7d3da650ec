// The whiteboard client of the background server: peers that show their
// pointer (keys "<connection id>-cursor") get their mouse input turned into
// pointer events (ClientTable's throttle) and sent to the overlay process
// over one link. The first registration starts the loop: it opens the link
// (waiting for a console user and starting the overlay is `open`'s job),
// then forwards the queued events and flushes held moves every 300 ms on a
// fixed schedule (sends do not move it). The last unregistration queues
// ("", Exit) and empties the sender slot 300 ms later.
//
// Threads: the loop and the delayed exits run on threads this object owns and
// joins on destruction. The start-up has its own guard, so an unbounded wait
// in `open` holds neither the sender slot nor the delayed exit; queueing
// while no sender is set drops the event. Any thread calls the public methods.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/data.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "whiteboard/client_table.hpp"

namespace marivolte::whiteboard {

class Link {
 public:
  virtual ~Link() = default;
  virtual kmr_common::Status send(const ipc::Data& d) = 0;
};

class Client {
 public:
  struct Env {
    const kmr_common::config::Clock* clock = nullptr;  // the process clock when null
    std::function<kmr_common::Result<std::unique_ptr<Link>>()> open;
    std::chrono::milliseconds tick{300};
    std::chrono::milliseconds exit_delay{300};
    // Called on the loop's thread once its sender is set.
    std::function<void()> on_started;
  };

  explicit Client(Env env);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void register_client(const std::string& key);
  void unregister_client(const std::string& key);
  void handle_input(const std::string& key, ipc::CustomEvent event);
  bool sender_set();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Outgoing> items;
  };
  void queue(Outgoing o);
  void loop();
  void delayed_exit();
  void spawn(std::function<void()> body);
  // Waits `d` or until destruction; false when destroyed.
  bool wait_for(std::chrono::milliseconds d);

  Env env_;
  ClientTable table_;
  std::mutex start_mu_;                // one start-up at a time
  std::mutex slot_mu_;                 // the sender slot
  std::shared_ptr<Queue> sender_;
  std::atomic<bool> stopping_{false};
  std::mutex threads_mu_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace marivolte::whiteboard
