// SystemCommands that records each command line and answers with exit code 0.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/system_commands.hpp"

namespace fakes {

class RecordingCommands final : public platform::SystemCommands {
 public:
  kmr_common::Result<int> run(const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu_);
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    lines_.push_back(line);
    return 0;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fakes
