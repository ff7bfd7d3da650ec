// One or more values of every Data variant (and of every nested enum variant)
// with the exact text the writer must produce for it.
#pragma once

#include <string>
#include <vector>

#include "ipc/data.hpp"

namespace marivolte::ipc::testing {

struct Sample {
  Data value;
  std::string text;
};

const std::vector<Sample>& samples();

// The writer's text with "c" moved before "t", and in the array form.
std::string content_first(const std::string& tag_first);
std::string array_form(const std::string& tag_first);

}  // namespace marivolte::ipc::testing
