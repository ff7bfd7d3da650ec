// The command line as this process keeps it. Every local user reads a
// process's arguments (/proc/PID/cmdline), so the value of each secret flag
// of the command-line table and every value of a link's query are copied out
// and then zeroed in the process's own argument memory before anything else
// runs. A secret flag's value "-", and a lone argument "-" (the link to
// open), are read instead as one line of standard input each, in order: how
// this program hands a secret or a link to a new instance of itself.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace veltrano::host {

// Longer lines of standard input are cut: no secret of ours is near that.
inline constexpr std::size_t kMaxInputSecret = 4096;

class LaunchArgs {
 public:
  LaunchArgs(int argc, char** argv, std::istream& in);
  LaunchArgs(const LaunchArgs&) = delete;
  LaunchArgs& operator=(const LaunchArgs&) = delete;
  int argc() const { return static_cast<int>(args_.size()); }
  // The kept arguments, for Qt (which may take its own out of the array).
  char** argv() { return ptrs_.data(); }
  // The kept arguments without the program path.
  std::vector<std::string> tail() const;

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

}  // namespace veltrano::host
