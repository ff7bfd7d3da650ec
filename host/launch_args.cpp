#include "host/launch_args.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "core_main/flags.hpp"

namespace veltrano::host {
namespace {

// Zeroes the value of every item of a link's query, in place: the window
// decodes the items' names (p%61ssword is a password), so no name read here
// could tell which of them hold a secret.
void wipeLinkQuery(char* arg) {
  const std::string_view text(arg);
  const std::size_t query = text.find('?');
  if (text.find("://") == std::string_view::npos || query == std::string_view::npos) return;
  std::size_t at = query;
  while (at < text.size()) {
    const std::size_t start = at + 1;
    std::size_t end = text.find_first_of("&#", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t eq = text.find('=', start);
    if (eq != std::string_view::npos && eq < end) std::memset(arg + eq + 1, 0, end - eq - 1);
    if (end >= text.size() || text[end] == '#') break;
    at = end;
  }
}

// While a secret is typed on a terminal, the terminal shows none of it (the
// line's end still moves the cursor on); its settings come back after.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    on_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (on_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

std::string readSecretLine(std::istream& in) {
  const EchoOff quiet(STDIN_FILENO);
  std::string line;
  char c = 0;
  while (line.size() < kMaxInputSecret && in.get(c) && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LaunchArgs::LaunchArgs(int argc, char** argv, std::istream& in) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  // Every secret leaves the argument memory before any is read from the input.
  std::vector<std::size_t> fromInput;
  for (int i = 1; i < argc; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (marivolte::core_main::is_secret_flag(args_[at]) && i + 1 < argc) {
      ++i;
      if (args_[at + 1] == "-") fromInput.push_back(at + 1);
      std::memset(argv[i], 0, std::strlen(argv[i]));
      continue;
    }
    wipeLinkQuery(argv[i]);
  }
  // A lone "-": the link to open is the first line of the input.
  if (argc == 2 && args_[1] == "-") fromInput.push_back(1);
  for (std::size_t at : fromInput) args_[at] = readSecretLine(in);
  // VELTRANO://... is the same link: the core and the window compare the scheme as written.
  if (args_.size() > 1) args_[1] = marivolte::core_main::lower_link_scheme(std::move(args_[1]));
  for (auto& a : args_) ptrs_.push_back(a.data());
  ptrs_.push_back(nullptr);
}

std::vector<std::string> LaunchArgs::tail() const { return {args_.begin() + (args_.empty() ? 0 : 1), args_.end()}; }

}  // namespace veltrano::host
