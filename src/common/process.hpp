// Process, user and installation helpers on Linux.
//
// Who runs this process, which role it has, whether another process of this
// executable plays a role already, restarting the executable with other
// arguments, whether the running copy is the installed one, and the private
// staging files of the offline disk-image update. Plain functions without
// state except the cached role flags and the staging directory name; any
// thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::common {

std::string get_active_username();
bool is_root();

// Role tests on an argument list without the program path; the cached forms
// read this process's arguments once.
bool is_server_args(const std::vector<std::string>& args);
bool is_main_args(const std::vector<std::string>& args);
bool is_server();
bool is_main();

// The process arguments without the program path (from /proc/self/cmdline).
std::vector<std::string> process_args();

std::optional<std::filesystem::path> current_exe();
// The path this program was started from, read once at start (a file
// replaced since then keeps its path); children are started from it.
const std::optional<std::filesystem::path>& start_exe();
// A /proc/<pid>/exe link's text as a path, without the kernel's mark of a
// replaced file.
std::filesystem::path exe_of_link(std::string link);

// The install root of a program of the install: <root>/bin/<exe> or, the
// root daemon, <root>/libexec/veltrano/<exe>; nothing anywhere else.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& exe);
// The root daemon of the install: <install root>/libexec/veltrano/service,
// off the PATH as a package's daemons are.
std::filesystem::path installed_daemon();
// The install root, holding bin/<app name in lower case>, libexec/veltrano/,
// lib/veltrano/ and share/veltrano/: install_root_of this executable
// (an install to any prefix), else /opt/<APP_NAME>. Only a test can point it
// elsewhere (testing::set_install_root); nothing in the environment moves it.
std::filesystem::path install_root();
std::filesystem::path installed_exe();
bool is_installed();
// The application does not install itself here: `make install` (run as
// root) does. Said by `--install` and by every call that would install.
inline constexpr std::string_view kSelfInstallNotOffered =
    "Installing from the application is not offered on Linux: run `make install` as root "
    "(or `cmake --install build --prefix <dir>`)";
bool is_installed_at(const std::optional<std::filesystem::path>& exe);
bool is_installed_peer(bool creds_known, uid_t expected_uid, bool pid_known, pid_t pid, uid_t peer_uid);

// One process as seen in /proc.
struct ProcessInfo {
  pid_t pid = 0;
  std::optional<uid_t> uid;
  std::string exe;  // canonical executable path
  std::vector<std::string> args;  // including the program path
};
std::vector<ProcessInfo> list_processes();
// The matching rule over a given process list.
bool check_process_in(const std::vector<ProcessInfo>& procs, std::string_view arg, bool same_user,
                      std::string_view self_exe, pid_t self_pid, std::optional<uid_t> self_uid);
bool check_process(std::string_view arg, bool same_user);

// Starts this executable again with the arguments; the child's pid.
kmr_common::Result<pid_t> run_me(const std::vector<std::string>& args);

// The staging directory "/tmp/.veltranoupdate-<euid>-<pid>-<random>" (name
// fixed once per process; removed at a normal exit unless an image is staged
// in it), and its leftover of earlier runs "/tmp/.veltranoupdate-<euid>".
std::filesystem::path update_staging_dir();
std::filesystem::path legacy_update_temp_path();
// Creates the directory with mode 0700 when missing; refuses a symbolic link,
// a non-directory, another owner or a folder others may write to, and
// tightens any other mode to 0700.
kmr_common::Status ensure_private_dir(const std::filesystem::path& dir);
kmr_common::Status update_temp_dir();
void remove_update_temp(const std::filesystem::path& p);

struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
};
kmr_common::Result<std::pair<std::filesystem::path, OwnedFd>> create_update_temp_dmg();

namespace testing {
// Points install_root() at `root` for this process; nothing: back to /opt.
void set_install_root(std::optional<std::filesystem::path> root);
}  // namespace testing

}  // namespace marivolte::common
