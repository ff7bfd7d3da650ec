// Environment variables changed for one scope: each name's first value is
// kept and put back (or unset again) by restore() or the destructor.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marivolte::testing {

class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

  ScopedEnv() = default;
  // nullopt unsets the name.
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    bool kept = false;
    for (const auto& s : saved_) kept = kept || s.first == name;
    if (!kept) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    put(name, value);
  }

  // Puts every first value back, the last changed first.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
    saved_.clear();
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  Vars saved_;
};

}  // namespace marivolte::testing
