#include "kmr_common/config/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config_fixture.hpp"
#include "kmr_common/config/settings_maps.hpp"

namespace kmr_common::config {
namespace {

using Paths = ConfigFixture;

TEST_F(Paths, SettingsFilesFollowTheApplicationName) {
  struct Case {
    const char* org;
    const char* app;
    const char* folder;
    const char* main;
    const char* second;
  };
  const Case cases[] = {
      {"com.dovrent", "Veltrano", "com.dovrent.Veltrano", "Veltrano.toml", "Veltrano2.toml"},
      {"com.dovrent", "My App", "com.dovrent.My-App", "My App.toml", "My App2.toml"},
      {"com.dovrent", "My.App", "com.dovrent.My.App", "My.App.toml", "My.App2.toml"},
      {"", "Solo", "Solo", "Solo.toml", "Solo2.toml"},
      {"my org", "", "my-org", ".toml", "2.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    ORG().set(c.org);
    APP_NAME().set(c.app);
    auto folder = home_ / ".config" / c.folder;
    EXPECT_EQ(Config::file(), folder / c.main);
    EXPECT_EQ(Config2::file(), folder / c.second);
    EXPECT_EQ(Config::file_("_local"), folder / (std::string(c.app) + "_local.toml"));
    EXPECT_EQ(Config::path("peers"), folder / "peers");
  }
}

TEST_F(Paths, XdgFoldersWinOverTheHomeDefaults) {
  EXPECT_EQ(Config::log_path(), home_ / ".local/state/Veltrano/log");
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  EXPECT_EQ(Config::file(), root_ / "cfg/com.dovrent.Veltrano/Veltrano.toml");
  EXPECT_EQ(Config::log_path(), root_ / "state/Veltrano/log");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored, as XDG says
  EXPECT_EQ(Config::file(), folder() / "Veltrano.toml");
}

TEST_F(Paths, ApplicationSupportInTheHomeIsRewritten) {
  ::setenv("HOME", "/Users/a/Application Support/x", 1);
  EXPECT_EQ(Config::get_home(), "/Users/a/Preferences/x");
  EXPECT_EQ(Config::file(), "/Users/a/Preferences/x/.config/com.dovrent.Veltrano/Veltrano.toml");
  EXPECT_EQ(to_preferences_path("/a/Application Support/b/Application Support"), "/a/Preferences/b/Preferences");
  EXPECT_EQ(to_preferences_path("/a/\xff/Application Support"), "/a/\xff/Application Support");
}

// Root's folders lie below /run, where only root makes names: the daemon's
// one for all, and one for root's other sockets.
TEST_F(Paths, IpcSocketsOfRootLieBelowRunAndTheDaemonsShareOneFolder) {
  const std::string me = ::geteuid() == 0 ? "/run/veltrano/root" : "/tmp/Veltrano-" + std::to_string(::geteuid());
  struct Case {
    const char* postfix;
    std::string path;
  };
  const Case cases[] = {
      {"", me + "/ipc"},
      {"_cm", me + "/ipc_cm"},
      {"_service", "/run/veltrano/service/ipc_service"},
      {"_uinput_kbd", "/run/veltrano/service/ipc_uinput_kbd"},
      {"_uinput_", "/run/veltrano/service/ipc_uinput_"},
      {"_uinput", me + "/ipc_uinput"},
      {"_service2", me + "/ipc_service2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Config::ipc_path(c.postfix), c.path) << c.postfix;
  EXPECT_EQ(Config::ipc_path_for_uid(501, "_url"), "/tmp/Veltrano-501/ipc_url");
  EXPECT_EQ(Config::ipc_path_for_uid(0, "_url"), "/run/veltrano/root/ipc_url");
  EXPECT_EQ(ipc_dir(501, "_service"), "/run/veltrano/service");
  APP_NAME().set("Acme");
  EXPECT_EQ(ipc_dir(0, ""), "/run/acme/root");
  EXPECT_EQ(ipc_dir(501, "_service"), "/run/acme/service");
}

// A user's sockets go to its runtime folder only when that folder is what the
// login manager makes: a real folder of that user, under a root folder no one
// else writes to. Anything else, and root, keeps the /tmp folder.
TEST_F(Paths, UserSocketsLiveInTheRuntimeFolderOnlyWhenItIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to other users";
  const auto base = root_ / "run-user";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& own)> make;  // makes base/<uid>
    bool runtime;
  };
  const uid_t uid = 65534;
  const auto folder_of = [](uid_t owner) {
    return [owner](const std::filesystem::path& own) {
      std::filesystem::create_directory(own);
      (void)::chown(own.c_str(), owner, owner);
    };
  };
  const Case cases[] = {
      {"the user's folder", folder_of(uid), true},
      {"no folder: no session", [](const auto&) {}, false},
      {"a folder of another user", folder_of(1000), false},
      {"a link to the user's folder", [&](const auto& own) {
         std::filesystem::create_directory(root_ / "elsewhere");
         (void)::chown((root_ / "elsewhere").c_str(), uid, uid);
         std::filesystem::create_directory_symlink(root_ / "elsewhere", own);
       }, false},
      {"a base others may write to", [&](const auto& own) {
         std::filesystem::create_directory(own);
         (void)::chown(own.c_str(), uid, uid);
         ::chmod(base.c_str(), 01777);
       }, false},
  };
  testing::set_runtime_base(base.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::filesystem::remove_all(root_ / "elsewhere", ec);
    ASSERT_TRUE(std::filesystem::create_directory(base));
    ::chmod(base.c_str(), 0755);
    c.make(base / std::to_string(uid));
    const std::string want = c.runtime ? (base / "65534/Veltrano").string() : "/tmp/Veltrano-65534";
    EXPECT_EQ(ipc_dir(uid, ""), want);
    EXPECT_EQ(Config::ipc_path_for_uid(uid, "_cm"), want + "/ipc_cm");
    EXPECT_EQ(ipc_dir(uid, "_service"), "/run/veltrano/service") << "the daemon's folder stays one for all";
  }
  std::filesystem::create_directory(base / "0");
  EXPECT_EQ(ipc_dir(0, ""), "/run/veltrano/root") << "root's folder never moves";
}

}  // namespace
}  // namespace kmr_common::config
