// The factory of the tests' probe module.
#pragma once

#include <string>

struct ProbeFactory {
  virtual ~ProbeFactory() = default;
  // Logs `text` at info and warn from inside the module; returns its length.
  virtual size_t log_twice(const std::string& text) const = 0;
};
