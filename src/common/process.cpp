#include "common/process.hpp"
#include "common/process_args.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "kmr_common/base/locked.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"

extern char** environ;

namespace marivolte::common {

namespace fs = std::filesystem;
static const kmr_common::log::Logger logger{"vuzadozedid::common"};

std::string get_active_username() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr || pw.pw_name == nullptr) {
    return "unknown";
  }
  std::string name(pw.pw_name);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

bool is_root() { return get_active_username() == "root"; }

namespace {
std::vector<std::string> read_cmdline(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}
}  // namespace

namespace {
kmr_common::Locked<std::optional<std::vector<std::string>>> adopted_args;
}  // namespace

void adopt_process_args(std::vector<std::string> args) { adopted_args.set(std::move(args)); }

std::vector<std::string> process_args() {
  if (auto adopted = adopted_args.get()) return *adopted;
  auto all = read_cmdline("/proc/self/cmdline");
  if (!all.empty()) all.erase(all.begin());
  return all;
}

bool is_server_args(const std::vector<std::string>& args) { return !args.empty() && args[0] == "--server"; }

bool is_main_args(const std::vector<std::string>& args) {
  return args.empty() || args[0].size() < 2 || !args[0].starts_with("--");
}

bool is_server() {
  static const bool v = is_server_args(process_args());
  return v;
}

bool is_main() {
  static const bool v = is_main_args(process_args());
  return v;
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

namespace {
kmr_common::Locked<std::optional<fs::path>>& install_root_override() {
  static kmr_common::Locked<std::optional<fs::path>> o;
  return o;
}
}  // namespace

void testing::set_install_root(std::optional<fs::path> root) { install_root_override().set(std::move(root)); }

fs::path install_root() {
  if (auto root = install_root_override().get()) return *root;
  // Installed, this executable lies below whatever prefix the install went
  // to; anywhere else (a build tree) the default root.
  if (auto exe = current_exe()) {
    if (auto root = install_root_of(*exe)) return *root;
  }
  return fs::path("/opt") / kmr_common::config::APP_NAME().get();
}

std::optional<fs::path> install_root_of(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path();
  if (dir.filename() == "veltrano" && dir.parent_path().filename() == "libexec") return dir.parent_path().parent_path();
  return std::nullopt;
}

fs::path installed_daemon() { return install_root() / "libexec" / "veltrano" / "service"; }

// The layout of the install root: bin/<name>, libexec/veltrano/service,
// lib/veltrano/, share/veltrano/
// (custom.txt is found as ../share/veltrano from the executable's folder).
fs::path installed_exe() { return install_root() / "bin" / utf8_lower(kmr_common::config::APP_NAME().get()); }

bool is_installed_at(const std::optional<fs::path>& exe) {
  if (!exe) return false;
  const std::string root = install_root().string();
  const std::string e = exe->string();
  // A path component boundary, so /opt/VeltranoX is not inside /opt/Veltrano.
  return e.size() > root.size() && e.starts_with(root) && e[root.size()] == '/';
}

bool is_installed() { return is_installed_at(current_exe()); }

bool is_installed_peer(bool creds_known, uid_t expected_uid, bool pid_known, pid_t pid, uid_t peer_uid) {
  if (!creds_known || !pid_known || peer_uid != expected_uid) return false;
  std::error_code ec;
  const auto link = fs::path("/proc") / std::to_string(pid) / "exe";
  auto peer = fs::read_symlink(link, ec);
  if (ec || peer.string().size() > 4096) return false;
  const auto installed = installed_exe();
  auto a = fs::canonical(peer, ec);
  if (!ec) {
    auto b = fs::canonical(installed, ec);
    if (!ec && a == b) return true;
  }
  struct stat sa{}, sb{};
  if (stat(peer.c_str(), &sa) != 0 || stat(installed.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return out;
  while (dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::stol(name));
    const fs::path base = fs::path("/proc") / name;
    std::error_code ec;
    auto exe = fs::read_symlink(base / "exe", ec);
    if (ec) continue;
    auto canon = fs::weakly_canonical(exe, ec);
    p.exe = ec ? exe.string() : canon.string();
    struct stat st{};
    if (stat(base.c_str(), &st) == 0) p.uid = st.st_uid;
    p.args = read_cmdline(base / "cmdline");
    out.push_back(std::move(p));
  }
  return out;
}

bool check_process_in(const std::vector<ProcessInfo>& procs, std::string_view arg, bool same_user,
                      std::string_view self_exe, pid_t self_pid, std::optional<uid_t> self_uid) {
  const std::string me = utf8_lower(self_exe);
  for (const auto& p : procs) {
    if (utf8_lower(p.exe) != me) continue;
    if (std::to_string(p.pid) == std::to_string(self_pid)) continue;
    if (same_user && p.uid != self_uid) continue;
    if (p.args.size() <= 1) {
      if (arg.empty()) return true;
      continue;
    }
    if (arg.empty()) {
      if (!p.args[1].starts_with("--")) return true;
    } else if (p.args[1] == arg) {
      return true;
    }
  }
  return false;
}

bool check_process(std::string_view arg, bool same_user) {
  if (!same_user && !is_root()) {
    KMR_LOG_WARN(logger, "Can not get other process's command line arguments on macos without root");
    same_user = true;
  }
  auto exe = current_exe();
  if (!exe) return false;
  std::error_code ec;
  auto canon = fs::weakly_canonical(*exe, ec);
  // A process in another mount namespace (a sandbox with a /tmp of its own)
  // shares none of our sockets: it is not an instance of ours.
  const auto ns_of = [](pid_t pid) {
    std::error_code e;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", e).string();
  };
  const std::string own_ns = ns_of(getpid());
  auto procs = list_processes();
  if (!own_ns.empty()) std::erase_if(procs, [&](const ProcessInfo& p) { return ns_of(p.pid) != own_ns; });
  return check_process_in(procs, arg, same_user, ec ? exe->string() : canon.string(), getpid(), geteuid());
}

fs::path exe_of_link(std::string link) {
  // The kernel marks a file replaced or removed since the start; its path is
  // where the program (or its upgrade) lives.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() > kDeleted.size() && link.compare(link.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    link.resize(link.size() - kDeleted.size());
  return link;
}

const std::optional<fs::path>& start_exe() {
  static const std::optional<fs::path> exe = []() -> std::optional<fs::path> {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe_of_link(p.string());
  }();
  return exe;
}

namespace {
// Read while the process starts, before an upgrade can replace the file.
[[maybe_unused]] const bool kStartExeRead = start_exe().has_value();
}  // namespace

namespace {
kmr_common::Result<pid_t> spawn_me(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  // Where the program was started from (its install path when installed):
  // after an upgrade that path holds the new program.
  const auto& exe = start_exe();
  if (!exe) return kmr_common::make_error("cannot determine the current executable");
  std::vector<std::string> all{exe->string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A text of at most a pipe's atomic size is written whole before the
  // child reads, so the write never waits on it.
  if (input && input->size() >= PIPE_BUF) return kmr_common::make_error("run_me: the input text is too long");
  int pipe_fds[2] = {-1, -1};
  if (input && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return kmr_common::make_error(std::strerror(errno));
  OwnedFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // The child holds none of our descriptors: a child that outlives this
  // process must not keep its listening sockets from the next one.
  posix_spawn_file_actions_t fa;
  if (const int e = posix_spawn_file_actions_init(&fa); e != 0) return kmr_common::make_error(std::strerror(e));
  if (input) (void)posix_spawn_file_actions_adddup2(&fa, read_end.fd, 0);
  (void)posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const int rc = posix_spawn(&pid, exe->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (input && rc == 0) {
    read_end = OwnedFd();
    const std::string line = *input + "\n";
    if (::write(write_end.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      KMR_LOG_WARN(logger, "run_me: the child's input was not written: {}", std::strerror(errno));
  }
  if (rc != 0) {
    KMR_LOG_ERROR(logger, "run_me: {}", std::strerror(rc));
    return kmr_common::make_error(std::strerror(rc));
  }
  return pid;
}
}  // namespace

kmr_common::Result<pid_t> run_me(const std::vector<std::string>& args) { return spawn_me(args, std::nullopt); }

kmr_common::Result<pid_t> run_me_with_input(const std::vector<std::string>& args, const std::string& input) {
  return spawn_me(args, input);
}

fs::path legacy_update_temp_path() { return fs::path("/tmp/.veltranoupdate-" + std::to_string(geteuid())); }

fs::path update_staging_dir() {
  static const fs::path p = "/tmp/.veltranoupdate-" + std::to_string(geteuid()) + "-" + std::to_string(getpid()) +
                            "-" + std::to_string(randombytes_random());
  return p;
}

kmr_common::Status ensure_private_dir(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return kmr_common::make_error("Failed to create update temp directory " + dir.string() + ": " +
                                  std::strerror(errno));
  }
  // Open without following a link and check the open directory itself, so a
  // swap between check and use cannot redirect us.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kmr_common::make_error("Update temp path is not a real directory: " + dir.string());
  OwnedFd owned(fd);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return kmr_common::make_error("Update temp path is not a real directory: " + dir.string());
  }
  if (st.st_uid != geteuid()) return kmr_common::make_error("Update temp path has another owner: " + dir.string());
  // Others could have planted files in a folder they may write to.
  if ((st.st_mode & 022) != 0) return kmr_common::make_error("Update temp path is writable by others: " + dir.string());
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    return kmr_common::make_error("Failed to set permissions of " + dir.string());
  }
  return {};
}

namespace {
// Removes the process's staging directory at a normal exit when nothing was
// left in it, so that every start does not leave one more behind; a staged
// image keeps it (rmdir fails on a folder that is not empty).
struct StagingDirCleanup {
  fs::path dir;
  pid_t owner = getpid();
  ~StagingDirCleanup() {
    if (getpid() != owner) return;  // a forked child leaves its parent's folder alone
    ::rmdir((dir / "dmgdir").c_str());
    ::rmdir(dir.c_str());
  }
};
void clean_staging_dir_at_exit() { static StagingDirCleanup cleanup{update_staging_dir()}; }
}  // namespace

kmr_common::Status update_temp_dir() {
  clean_staging_dir_at_exit();
  return ensure_private_dir(update_staging_dir());
}

void remove_update_temp(const fs::path& p) {
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  std::error_code ec;
  fs::remove_all(p, ec);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) close(fd);
}

kmr_common::Result<std::pair<fs::path, OwnedFd>> create_update_temp_dmg() {
  const fs::path dir = update_staging_dir();
  clean_staging_dir_at_exit();
  KMR_TRY(ensure_private_dir(dir));
  const fs::path sub = dir / "dmgdir";
  KMR_TRY(ensure_private_dir(sub));
  const std::string app = kmr_common::config::APP_NAME().get();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path p = sub / (app + "-" + std::to_string(getpid()) + "-" + std::to_string(randombytes_random()) + ".dmg");
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{p, OwnedFd(fd)};
    if (errno != EEXIST) return kmr_common::make_error(std::string("Failed to create update DMG file: ") + std::strerror(errno));
  }
  return kmr_common::make_error("Failed to create update DMG file: too many name collisions");
}

}  // namespace marivolte::common
