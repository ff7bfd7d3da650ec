#include "platform/system_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

class PosixCommands final : public SystemCommands {
 public:
  kmr_common::Result<int> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return kmr_common::make_error("no program to run");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc == ENOENT) return kmr_common::make_error(argv[0] + " is not available on this machine");
    if (rc != 0) return kmr_common::make_error("cannot run " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return kmr_common::make_error("cannot wait for " + argv[0] + ": " + std::strerror(errno));
    }
    if (!WIFEXITED(status)) return kmr_common::make_error(argv[0] + " ended by a signal");
    return WEXITSTATUS(status);
  }
};

}  // namespace

std::unique_ptr<SystemCommands> make_system_commands() { return std::make_unique<PosixCommands>(); }

kmr_common::Status restart_system(SystemCommands& commands) {
  auto rc = commands.run({"systemctl", "reboot"});
  if (!rc.ok()) return kmr_common::make_error(rc.error());
  if (*rc != 0) return kmr_common::make_error("systemctl reboot exited with " + std::to_string(*rc));
  return kmr_common::ok_status();
}

}  // namespace platform
