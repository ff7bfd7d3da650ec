// The software codecs' module, which a session opens for its first picture,
// is loaded on a thread of its own as soon as a peer's stream reaches the
// server, before its key exchange: the loading then overlaps the handshake
// instead of delaying the encoder. An idle server still maps none of it.
// Loading is all a peer gets before it logs in: nothing is captured or sent.
//
// Only a module that loads well within a handshake belongs here. While a
// module loads, the loader holds a lock that every new thread of the
// process waits for: the sound backend's module, with libpulse's tree, takes
// longer than a loopback handshake, and loaded ahead it held up the threads
// of the login and the services instead.
//
// A module's opening is kept for the process (shared_module.hpp), so the
// encoder finds it open, or waits for the load under way.
// Threading: prepare() from any thread; the destructor waits for the loads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::server {

class SessionModules {
 public:
  struct Load {
    std::string what;  // for the log
    std::function<kmr_common::Status()> load;
  };
  explicit SessionModules(std::vector<Load> loads);
  ~SessionModules();
  SessionModules(const SessionModules&) = delete;
  SessionModules& operator=(const SessionModules&) = delete;

  // Starts the loads, in order, on the first call; never waits for them.
  void prepare();

 private:
  std::vector<Load> loads_;
  std::once_flag once_;
  std::thread thread_;
};

// What a session of this process loads ahead: both software codec modules.
std::vector<SessionModules::Load> session_module_loads();

}  // namespace marivolte::server
