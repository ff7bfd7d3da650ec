// A private PulseAudio for tests: its own runtime folder and home, a unix
// socket without authentication, a null sink "tone" (the default) and,
// optionally, a 1 kHz sine playing into it. Stopped by pid in the destructor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace fakes {

class PulseServer {
 public:
  struct Options {
    bool tone = true;               // module-sine at 1000 Hz into the "tone" sink
    std::vector<std::string> more;  // further script lines
  };
  static kmr_common::Result<std::unique_ptr<PulseServer>> start(const Options& options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // For PULSE_SERVER or AudioSystemOptions::server: "unix:<dir>/native".
  const std::string& address() const { return address_; }
  // Runs pactl against this server; its standard output, or an error.
  kmr_common::Result<std::string> pactl(const std::vector<std::string>& args) const;
  // Kills every capture stream, as the server does when their source goes.
  kmr_common::Status kill_source_outputs() const;

 private:
  PulseServer() = default;
  kmr_common::Result<std::string> run_tool(std::vector<std::string> argv) const;
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace fakes
