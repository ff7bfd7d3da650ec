#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <latch>
#include <thread>
#include <vector>
#include <optional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "ipc/connection.hpp"
#include "ipc/ipc_fs.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/paths.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"

namespace marivolte::ipc::test {
namespace {

namespace stdfs = std::filesystem;
using kmr_common::config::ConfigPaths;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using IpcFsTest = IpcFixture;

TEST_F(IpcFsTest, FolderIsMadeOrRepairedToItsMode) {
  const std::string path = ConfigPaths::ipc_path("");
  auto made = ipc_fs::ensure_parent_dir(path, "");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(user_dir(0)), 0700u);

  ASSERT_EQ(::chmod(user_dir(0).c_str(), 0755), 0);
  auto repaired = ipc_fs::ensure_parent_dir(path, "_cm");
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_TRUE(repaired->repaired());
  EXPECT_EQ(mode_of(user_dir(0)), 0700u);

  auto service = ipc_fs::ensure_parent_dir(ConfigPaths::ipc_path("_service"), "_service");
  ASSERT_TRUE(service.ok()) << service.error();
  EXPECT_EQ(mode_of(service_dir()), 0711u);
}

// A folder a user made at root's name, with whatever they put inside (a FIFO
// where root keeps its block-input note, a note of device ids, a nested
// folder): root listens in a folder that holds none of it.
TEST_F(IpcFsTest, AFolderAUserMadeAtRootsNameIsTakenOverEmptyButAUserIsRefusedAnotherOne) {
  for (const auto& [dir, postfix, mode] :
       {std::tuple{service_dir(), "_service", 0711u}, std::tuple{user_dir(0), "", 0700u}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::mkfifo((dir + "/input_blocked").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir((dir + "/deep").c_str(), 0777), 0);
    { std::ofstream(dir + "/deep/input_blocked") << "1\n2\n"; }
    { std::ofstream(dir + "/ipc_service.pid") << "1"; }
    for (const std::string& p : {dir, dir + "/input_blocked", dir + "/deep", dir + "/deep/input_blocked",
                                 dir + "/ipc_service.pid"})
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    auto r = ipc_fs::ensure_parent_dir(ConfigPaths::ipc_path(postfix), postfix);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->repaired());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << dir;
    EXPECT_EQ(st.st_gid, 0u) << dir << ": a folder of root's own";
    EXPECT_EQ(st.st_mode & 07777, mode) << dir;
    EXPECT_TRUE(stdfs::is_empty(dir)) << dir;
  }
  // What stood there is gone too, not left under another name.
  for (const auto& e : stdfs::directory_iterator(stdfs::path(service_dir()).parent_path())) {
    struct stat st {};
    if (e.path().filename().string().starts_with(".") && ::lstat(e.path().c_str(), &st) == 0) {
      EXPECT_NE(st.st_uid, 65534u) << e.path();
    }
  }

  ASSERT_EQ(::mkdir(user_dir(65534).c_str(), 0755), 0);
  const int refused = marivolte::testing::run_as_nobody([said = user_dir(65534) + " belongs to uid 0: remove it"] {
    auto user = ipc_fs::ensure_parent_dir(ConfigPaths::ipc_path(""), "");
    return !user.ok() && user.error().starts_with(said) ? 0 : 1;
  });
  EXPECT_EQ(refused, 0);
}

// A plant many folders deep at root's name: root's folder takes its place
// and the plant is removed whole, leaving nothing beside root's folder (no
// folder root took over on the way, made root's and closed).
TEST_F(IpcFsTest, ADeepPlantAtRootsNameLeavesNothingBehind) {
  const std::string dir = service_dir();
  const stdfs::path base = stdfs::path(dir).parent_path();
  const int planted = marivolte::testing::run_as_nobody([&] {
    std::string at = dir;
    for (int depth = 0; depth < 20; ++depth, at += "/d")
      if (::mkdir(at.c_str(), 0777) != 0) return 1;
    std::ofstream(at + "/bottom") << "x";
    return 0;
  });
  ASSERT_EQ(planted, 0);
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(base)) out.insert(e.path().filename().string());
    return out;
  };
  const auto before = names();
  auto r = ipc_fs::ensure_parent_dir(ConfigPaths::ipc_path("_service"), "_service");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(names(), before) << "something of the plant stayed beside " << dir;
  EXPECT_TRUE(stdfs::is_empty(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Root connects to a socket itself, of the owner it expects: a link that a
// user put at its own socket's name (here to root's daemon socket) leads
// nowhere, and a socket of another owner is refused before connecting.
TEST_F(IpcFsTest, ConnectingTakesTheSocketItselfNeverALinkAtItsName) {
  ASSERT_GT(spawn_server("_service"), 0);
  const std::string daemon = ConfigPaths::ipc_path("_service");
  const std::string users = ConfigPaths::ipc_path_for_uid(65534, "");
  ASSERT_EQ(run_as_nobody([&] {
              const std::string dir = stdfs::path(users).parent_path().string();
              return ::mkdir(dir.c_str(), 0700) == 0 && ::symlink(daemon.c_str(), users.c_str()) == 0 ? 0 : 1;
            }),
            0);
  struct Case {
    const char* what;
    std::string path;
    std::optional<uint32_t> owner;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {"a link at the user's name", users, 65534u, users + " is not a socket but a link"},
      {"a link, no owner named", users, std::nullopt, users + " is not a socket but a link"},
      {"root's socket as another user's", daemon, 65534u, daemon + " belongs to uid 0, not to uid 65534"},
      {"root's socket", daemon, 0u, ""},
      {"root's socket, its folder's owner", daemon, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto r = block_on(io, connect_path(c.path, 2000, "", c.owner));
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.what;
  }
}

// Root's starts at once before its folder exists (its server, its window's
// link listener, a connection manager: one folder holds their sockets) all
// end in the one folder at the name: none swaps another's out as a plant and
// removes it, which would take the socket the other binds there.
TEST_F(IpcFsTest, RootsStartsAtOnceBeforeItsFolderExistsShareTheOneAtItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's folder is swapped in";
  constexpr int kStarts = 8, kRounds = 100;
  const std::string path = ConfigPaths::ipc_path("");
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::optional<kmr_common::Result<ipc_fs::PinnedDir>>> got(kStarts);
    std::latch together(kStarts);
    {
      std::vector<std::jthread> starts;
      for (auto& g : got)
        starts.emplace_back([&] {
          together.arrive_and_wait();
          g.emplace(ipc_fs::ensure_parent_dir(path, ""));
        });
    }
    for (const auto& g : got) {
      ASSERT_TRUE(g->ok()) << g->error();
      lost += (*g)->still_at_path().ok() ? 0 : 1;
    }
    std::error_code ec;
    stdfs::remove_all(user_dir(0), ec);
  }
  EXPECT_EQ(lost, 0) << "starts whose folder went from under them";
}

// A link (to a folder or a file) or a file planted at root's folder name
// before it starts: root puts a folder of its own there and leaves what the
// link pointed to alone; another user's process is refused such a plant.
TEST_F(IpcFsTest, APlantedLinkOrFileIsReplacedForRootWithoutFollowingIt) {
  const std::string target_dir = home_ + "/elsewhere";
  const std::string target_file = home_ + "/victim";
  ASSERT_EQ(::mkdir(target_dir.c_str(), 0755), 0);
  { std::ofstream(target_file) << "secret"; }
  ASSERT_EQ(::chmod(target_file.c_str(), 0600), 0);
  const std::function<void(const std::string&)> plants[] = {
      [&](const std::string& at) { ASSERT_EQ(::symlink(target_dir.c_str(), at.c_str()), 0); },
      [&](const std::string& at) { ASSERT_EQ(::symlink(target_file.c_str(), at.c_str()), 0); },
      [&](const std::string& at) { std::ofstream(at) << "planted"; },
  };
  for (size_t i = 0; i < std::size(plants); ++i) {
    for (const auto& [dir, postfix, mode] :
         {std::tuple{service_dir(), "_service", 0711u}, std::tuple{user_dir(0), "", 0700u}}) {
      plants[i](dir);
      auto r = ipc_fs::ensure_parent_dir(ConfigPaths::ipc_path(postfix), postfix);
      ASSERT_TRUE(r.ok()) << i << " " << dir << ": " << r.error();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << i << " " << dir;
      EXPECT_EQ(st.st_uid, 0u) << i << " " << dir;
      EXPECT_EQ(st.st_mode & 07777, mode) << i << " " << dir;
      ASSERT_EQ(::rmdir(dir.c_str()), 0);
    }
    plants[i](user_dir(65534));
    const int refused = marivolte::testing::run_as_nobody([] {
      auto user = ipc_fs::ensure_parent_dir(ConfigPaths::ipc_path(""), "");
      return !user.ok() && user.error().find("failed to open ipc parent dir (no-follow)") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(refused, 0) << i;
    ::unlink(user_dir(65534).c_str());
  }
  EXPECT_EQ(mode_of(target_dir), 0755u);
  EXPECT_TRUE(stdfs::is_empty(target_dir));
  EXPECT_EQ(mode_of(target_file), 0600u);
  std::ifstream in(target_file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "secret");
}

// Another user keeps swapping the service folder for a second one of theirs
// and for a link while root starts its listener again and again. Root never
// changes a file outside the folder it listens in, and every start listens
// in a folder of its own at the real path: the planter never keeps it down.
TEST_F(IpcFsTest, FolderSwappingUserNeverGetsTheServiceListenerToTouchAnotherFile) {
  const std::string victim = home_ + "/victim";
  { std::ofstream(victim) << "secret"; }
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string victim_dir = home_ + "/victim_dir";
  ASSERT_EQ(::mkdir(victim_dir.c_str(), 0755), 0);
  const std::string dir = service_dir();
  const std::string a = dir + ".a", b = dir + ".b";
  pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
    for (;;) {
      for (const std::string& d : {a, b}) {
        ::mkdir(d.c_str(), 0777);
        ::chmod(d.c_str(), 0777);
        (void)!::symlink(victim.c_str(), (d + "/ipc_service").c_str());
        (void)!::symlink(victim.c_str(), (d + "/ipc_service.pid").c_str());
        ::rename(d.c_str(), dir.c_str());
        ::rename(dir.c_str(), d.c_str());
      }
      (void)!::symlink(victim_dir.c_str(), dir.c_str());
      ::unlink(dir.c_str());
    }
  }
  children_.push_back(attacker);
  boost::asio::io_context ctx;
  int started = 0;
  for (int i = 0; i < 300; ++i) {
    auto l = run_on(ctx, new_listener("_service"));
    if (l.ok()) {
      ++started;
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << std::strerror(errno);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0711u);
      ASSERT_EQ(::lstat((dir + "/ipc_service").c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
    } else {
      ADD_FAILURE() << "start " << i << " lost to the planter: " << l.error();
    }
    std::error_code ec;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && st.st_uid == 0) stdfs::remove_all(dir, ec);
  }
  stop(attacker);
  std::error_code ec;
  for (const std::string& d : {dir, a, b}) stdfs::remove_all(d, ec);
  EXPECT_EQ(started, 300);
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(stdfs::is_empty(victim_dir));
}

TEST_F(IpcFsTest, PidFileHoldsTheDecimalPidWithMode0600) {
  const std::string pid_path = home_ + "/ipc.pid";
  {
    std::ofstream old(pid_path);
    old << "99999999 and more";
  }
  ::chmod(pid_path.c_str(), 0644);
  ASSERT_TRUE(ipc_fs::write_pid_file(pid_path).ok());
  std::ifstream in(pid_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(pid_path), 0600u);
  EXPECT_EQ(ipc_fs::read_pid_file(pid_path), static_cast<uint32_t>(::getpid()));
}

TEST_F(IpcFsTest, PlantedPidFilesAreRefused) {
  const std::string fifo = home_ + "/fifo.pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_FALSE(ipc_fs::write_pid_file(fifo).ok());  // no reader: refused at open, without blocking
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = ipc_fs::write_pid_file(fifo);  // with a reader the open succeeds; the type check refuses it
  ::close(reader);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().find("pid file path is not a regular file"), std::string::npos) << f.error();
  EXPECT_FALSE(ipc_fs::read_pid_file(fifo).has_value());

  const std::string victim = home_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  const std::string link = home_ + "/link.pid";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto l = ipc_fs::write_pid_file(link);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().find("failed to open pid file with no-follow"), std::string::npos) << l.error();
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  const std::string foreign = home_ + "/foreign.pid";
  { std::ofstream(foreign) << "1"; }
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto o = ipc_fs::write_pid_file(foreign);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().find("pid file owner mismatch"), std::string::npos) << o.error();
}

TEST_F(IpcFsTest, ReadPidFileTrimsAndRejectsJunk) {
  const std::string p = home_ + "/x.pid";
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  for (const Case& c : {Case{" 1234\n", 1234u}, Case{"0", std::nullopt}, Case{"12a", std::nullopt},
                        Case{"", std::nullopt}, Case{"-5", std::nullopt}}) {
    { std::ofstream(p, std::ios::trunc) << c.text; }
    EXPECT_EQ(ipc_fs::read_pid_file(p), c.want) << c.text;
  }
}

TEST_F(IpcFsTest, EntryRemovalStaysInTheFolder) {
  const std::string dir = home_ + "/d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string outside = home_ + "/outside";
  { std::ofstream(outside) << "x"; }
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/ipc").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/full").c_str(), 0700), 0);
  { std::ofstream(dir + "/full/f") << "x"; }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ipc_fs::remove_entry_at(fd, dir, "ipc").ok());  // the link, not its target
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir + "/ipc")));
  EXPECT_TRUE(ipc_fs::remove_entry_at(fd, dir, "missing").ok());
  EXPECT_FALSE(ipc_fs::remove_entry_at(fd, dir, "../outside").ok());
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_FALSE(ipc_fs::remove_entry_at(fd, dir, "full").ok());  // not emptied
  ::close(fd);
}

}  // namespace
}  // namespace marivolte::ipc::test
