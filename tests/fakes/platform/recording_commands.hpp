// SystemCommands that records each command line (and, apart, what was fed
// to a program's standard input) and answers with exit code 0 (or the one in `exit_codes`), or for
// capture() with the output set in `answers` (or `answer_steps`) for that line; programs named in
// `missing` are "not available on this machine".
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform_base/system_commands.hpp"

namespace fakes {

class RecordingCommands final : public platform::SystemCommands {
 public:
  kmr_common::Result<int> run(const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu_);
    const std::string line = record(argv);
    if (!argv.empty() && missing.count(argv[0]) != 0) return not_available(argv[0]);
    const auto it = exit_codes.find(line);
    return it != exit_codes.end() ? it->second : 0;
  }
  kmr_common::Result<int> run_with_input(const std::vector<std::string>& argv, std::string_view input) override {
    std::lock_guard lk(mu_);
    record(argv);
    inputs_.emplace_back(input);
    if (!argv.empty() && missing.count(argv[0]) != 0) return not_available(argv[0]);
    return 0;
  }
  kmr_common::Status start_detached(const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu_);
    record(argv);
    if (!argv.empty() && missing.count(argv[0]) != 0) return not_available(argv[0]);
    return kmr_common::ok_status();
  }
  kmr_common::Result<platform::CommandOutput> capture(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    const std::string line = record(argv);
    if (!argv.empty() && missing.count(argv[0]) != 0) return not_available(argv[0]);
    if (auto steps = answer_steps.find(line); steps != answer_steps.end() && !steps->second.empty()) {
      platform::CommandOutput out = steps->second.front();
      if (steps->second.size() > 1) steps->second.erase(steps->second.begin());
      return out;
    }
    const auto it = answers.find(line);
    return it != answers.end() ? it->second : platform::CommandOutput{};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> inputs() const {
    std::lock_guard lk(mu_);
    return inputs_;
  }

  std::set<std::string> missing;  // set before use
  std::map<std::string, platform::CommandOutput> answers;  // set before use
  // Answers to a line's calls in turn, the last one for every call after; before `answers`.
  std::map<std::string, std::vector<platform::CommandOutput>> answer_steps;
  std::map<std::string, int> exit_codes;  // of run(), by line; set before use

 private:
  static kmr_common::Error not_available(const std::string& name) {
    return kmr_common::Error{name + " is not available on this machine"};
  }
  std::string record(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    lines_.push_back(line);
    return line;
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> inputs_;
};

}  // namespace fakes
