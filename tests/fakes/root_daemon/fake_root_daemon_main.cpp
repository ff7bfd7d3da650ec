// The fake root daemon as a process of its own, for the end-to-end run of a
// user's server against it. The daemon admits only executables of its own
// folder, so the test runs this program and the server from one folder.
//
//   fake_root_daemon <console-uid> <root-id> <events-file> [option=value ...]
//
// Appends "listening" once, then "pull <n>" and "push <pair as JSON>" lines as
// they happen. Runs until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fake_root_daemon.hpp"
#include "ipc/auth.hpp"

namespace {

void append(const std::string& file, const std::string& line) {
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: fake_root_daemon <console-uid> <root-id> <events-file> [option=value ...]\n", stderr);
    return 2;
  }
  namespace cfg = kmr_common::config;
  const std::string events = argv[3];
  marivolte::ipc::ipc_auth::testing::set_console_uid(
      std::optional<uint32_t>(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10))));
  cfg::SyncPair pair;
  pair.first.id = argv[2];
  pair.first.key_pair = cfg::KeyPair::generate();
  for (int i = 4; i < argc; ++i) {
    const std::string kv = argv[i];
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) pair.second.options[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  marivolte::testing::FakeRootDaemon daemon(std::move(pair));
  if (!daemon.listening()) {
    append(events, "failed to listen");
    return 1;
  }
  append(events, "listening");
  size_t pulls = 0;
  size_t pushes = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (daemon.pulls() != pulls) {
      pulls = daemon.pulls();
      append(events, "pull " + std::to_string(pulls));
    }
    const auto all = daemon.pushes();
    for (; pushes < all.size(); ++pushes) {
      std::string json;
      (void)cfg::sync_pair_write_json(all[pushes], json);
      append(events, "push " + json);
    }
  }
}
