#include "bench/fs/local_sshd.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bench/support/loopback_port.hpp"
#include "bench/support/proc_cpu.hpp"

namespace bench_fs {
namespace {

namespace stdfs = std::filesystem;
using kmr_common::make_error;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kScp = "/usr/bin/scp";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

[[noreturn]] void exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::_Exit(127);
}

}  // namespace

kmr_common::Status run_program(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return make_error("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    exec(argv);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kmr_common::ok_status();
  return make_error(argv[0] + " failed with status " + std::to_string(status));
}

kmr_common::Result<LocalSshd> LocalSshd::start() {
  if (::geteuid() != 0) return make_error("the scp reference needs root");
  for (const char* p : {kSshd, kScp, kKeygen}) {
    if (::access(p, X_OK) != 0) return make_error(std::string(p) + " is not installed");
  }
  std::string tmpl = (stdfs::temp_directory_path() / "kmr-sshd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return make_error("no temporary folder");
  const stdfs::path dir = tmpl;
  auto fail = [&](std::string why) -> kmr_common::Result<LocalSshd> {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    return make_error(std::move(why));
  };
  for (const char* key : {"host", "client"}) {
    if (!run_program({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}).ok())
      return fail("ssh-keygen failed");
  }
  std::error_code ec;
  stdfs::copy_file(dir / "client.pub", dir / "authorized_keys", ec);
  if (ec) return fail("cannot write the authorized key");
  const uint16_t port = bench_support::free_loopback_port();
  if (port == 0) return fail("no free loopback port");

  int out[2];
  if (::pipe(out) != 0) return fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], 2);
    // A /run of our own: sshd wants /run/sshd, which the machine may not have.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/sshd", 0755) != 0) {
      std::fprintf(stderr, "no private /run for sshd\n");
      std::_Exit(126);
    }
    // No config file: everything is given here, the SFTP server that scp uses by default included.
    exec({kSshd, "-D", "-e", "-f", "/dev/null", "-p", std::to_string(port), "-o", "ListenAddress=127.0.0.1",
          "-o", "HostKey=" + (dir / "host").string(), "-o", "AuthorizedKeysFile=" + (dir / "authorized_keys").string(),
          "-o", "PermitRootLogin=prohibit-password", "-o", "PasswordAuthentication=no", "-o", "StrictModes=no",
          "-o", "PidFile=none", "-o", "Subsystem=sftp /usr/lib/openssh/sftp-server"});
  }
  ::close(out[1]);
  // Its own log line says when it listens; an exit before that ends the wait.
  std::string log;
  FILE* f = ::fdopen(out[0], "r");
  char line[512];
  bool listening = false;
  while (!listening && std::fgets(line, sizeof line, f) != nullptr) {
    log += line;
    listening = log.find("Server listening on 127.0.0.1") != std::string::npos;
  }
  // Held open until sshd is stopped: its few later lines stay in the pipe
  // instead of meeting a closed one.
  LocalSshd sshd(dir, pid, port, f);
  if (!listening) return make_error("sshd did not start: " + log);
  return sshd;
}

LocalSshd::LocalSshd(LocalSshd&& o) noexcept
    : dir_(std::move(o.dir_)), pid_(std::exchange(o.pid_, -1)), port_(o.port_), log_(std::exchange(o.log_, nullptr)) {}

LocalSshd::~LocalSshd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (log_ != nullptr) std::fclose(log_);
  if (!dir_.empty()) {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
}

kmr_common::Status LocalSshd::scp(const stdfs::path& from, const stdfs::path& to) const {
  return run_program({kScp, "-q", "-B", "-P", std::to_string(port_), "-i", (dir_ / "client").string(), "-o",
                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                      from.string(), "root@127.0.0.1:" + to.string()});
}

double LocalSshd::cpu_ms_after_sessions() const {
  const auto has_child = [this] {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
      if (f == nullptr) continue;
      char buf[512];
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = '\0';
      const char* close = std::strrchr(buf, ')');
      long ppid = 0;
      char state = 0;
      if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid_) found = true;
    }
    ::closedir(d);
    return found;
  };
  for (int i = 0; i < 1000 && has_child(); ++i) ::usleep(10000);
  const auto c = bench_support::read_proc_cpu(pid_);
  return c.ms + c.children_ms;
}

}  // namespace bench_fs
