#include "host/launch_args.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace veltrano::host {
namespace {

bool isSecretFlag(std::string_view a) { return a == "--password" || a == "--switch_uuid"; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Zeroes the value of each "password" and "switch_uuid" item of a link's
// query, in place.
void wipeLinkSecrets(char* arg) {
  const std::size_t n = std::strlen(arg);
  const std::string text = lower(std::string_view(arg, n));
  const std::size_t query = text.find('?');
  if (text.find("://") == std::string::npos || query == std::string::npos) return;
  std::size_t at = query;
  while (at < n) {
    const std::size_t start = at + 1;
    std::size_t end = text.find_first_of("&#", start);
    if (end == std::string::npos) end = n;
    const std::string_view item(text.data() + start, end - start);
    for (std::string_view key : {"password=", "switch_uuid="})
      if (item.starts_with(key)) std::memset(arg + start + key.size(), 0, item.size() - key.size());
    if (end >= n || text[end] == '#') break;
    at = end;
  }
}

std::string readSecretLine(std::istream& in) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxInputSecret && in.get(c) && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LaunchArgs::LaunchArgs(int argc, char** argv, std::istream& in) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  for (int i = 1; i < argc; ++i) {
    if (isSecretFlag(args_[static_cast<std::size_t>(i)]) && i + 1 < argc) {
      ++i;
      std::string& value = args_[static_cast<std::size_t>(i)];
      if (value == "-") value = readSecretLine(in);
      std::memset(argv[i], 0, std::strlen(argv[i]));
      continue;
    }
    wipeLinkSecrets(argv[i]);
  }
  for (auto& a : args_) ptrs_.push_back(a.data());
  ptrs_.push_back(nullptr);
}

std::vector<std::string> LaunchArgs::tail() const { return {args_.begin() + (args_.empty() ? 0 : 1), args_.end()}; }

}  // namespace veltrano::host
