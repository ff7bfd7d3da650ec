#include "kmr_common/config/settings_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config_fixture.hpp"
#include "kmr_common/config/file_lock.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/status.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/user_default.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace kmr_common::config {
namespace {

using SettingsFile = ConfigFixture;

Result<std::string> write_text(const std::string& s) { return s; }

TEST_F(SettingsFile, StoreCreatesTheFolderAndAnOwnerOnlyFile) {
  auto target = folder() / "deep" / "x.toml";
  ::umask(022);
  ASSERT_TRUE(store_settings_file(target, std::string("a = 1\n"), write_text).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The folder it made is the owner's only, whatever the umask.
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(target), "a = 1\n");
  EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"x.toml"});  // no temporary left
}

TEST_F(SettingsFile, LoadFailuresGiveDefaultsAndOneLine) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::string> line_tail;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"invalid utf-8", std::string("id = '\xff\xfe'\n"), "Failed to read configuration file"},
      {"not toml", std::string("id = [\n"), "Bad TOML data"},
      {"duplicate key", std::string("salt = 'a'\nsalt = 'b'\n"), "Bad TOML data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = folder() / (std::string(c.name) + ".toml");
    if (c.content) write_file(p, *c.content);
    kmr_common::log::ScopedCapture cap;
    Config cfg = load_settings_file<Config>(p, Config::read_toml);
    EXPECT_EQ(cfg, Config{});
    auto lines = cap.lines();
    if (!c.line_tail) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "Failed to load config '" + p.string() + "': " + *c.line_tail);
      EXPECT_EQ(lines[0].target, "kmr_common::config");
    }
  }
}

TEST_F(SettingsFile, TakenTemporaryNamesAreNeverWrittenThrough) {
  auto target = folder() / "Veltrano.toml";
  std::filesystem::create_directories(folder());
  // The first name is a file of someone else's, the second a link planted to
  // redirect the write: both stay as they are, the third name is used.
  auto first = temporary_store_path(target, 1);
  auto second = temporary_store_path(target, 2);
  write_file(first, "theirs");
  auto victim = root_ / "victim";
  write_file(victim, "untouched");
  std::filesystem::create_symlink(victim, second);
  ASSERT_NE(first, second);

  ASSERT_TRUE(store_settings_file(target, std::string("a = 1\n"), write_text).ok());
  EXPECT_EQ(read_file(target), "a = 1\n");
  EXPECT_EQ(read_file(first), "theirs");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(folder_entries(folder()).size(), 3u);
}

TEST_F(SettingsFile, FailedStoreLeavesTargetAndNoTemporary) {
  auto target = folder() / "Veltrano.toml";
  std::filesystem::create_directories(target / "sub");  // a folder in the way: rename fails
  auto st = store_settings_file(target, std::string("a = 1\n"), write_text);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Failed to write configuration file");
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"Veltrano.toml"});
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST_F(SettingsFile, ErrorsOfThePathAndTheWriter) {
  auto no_parent = write_settings_file("", "x");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().text(), "Bad configuration directory:  is a root or prefix");
  auto root = write_settings_file("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().text(), "Bad configuration directory: / is a root or prefix");

  write_file(root_ / "file", "x");  // a file where a folder must be made
  auto dir = write_settings_file(root_ / "file" / "sub" / "a.toml", "x");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "Failed to create directory");

  auto ser = store_settings_file(folder() / "a.toml", 0,
                                 [](int) -> Result<std::string> { return make_error("no"); });
  ASSERT_FALSE(ser.ok());
  EXPECT_EQ(ser.error().text(), "Failed to serialize configuration data into TOML");
  EXPECT_FALSE(std::filesystem::exists(folder() / "a.toml"));
}

// A file that exists but cannot be read may hold the identity: a store that
// first reads it (to keep what it holds) must then write nothing. Root owns
// the file (0600); the stores run as another user in a folder open to all.
TEST_F(SettingsFile, StoresNeverReplaceAFileTheyCannotRead) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    const char* skipped_line;
    std::function<void()> store;
  };
  const Case cases[] = {
      {"main", Config::file(), "Failed to read config; skipping save: Failed to load configuration file",
       [] { (void)Config::get_id(); }},  // first use: makes an id and stores it
      {"local", LocalConfig::file(), "Failed to read config_local; skipping save: ",
       [] { LocalConfig::set_option("a", "b"); }},
      {"status", Status::file(), "Failed to read config_status; skipping save: ", [] { Status::set("a", "b"); }},
  };
  for (auto p : {root_, home_, home_ / ".config"}) {
    std::filesystem::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  const std::string kept = "enc_id = '00keep'\nsalt = 'keep'\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, kept);
    ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);
    const int status = marivolte::testing::run_as_nobody([&] {
      kmr_common::log::ScopedCapture logs;
      c.store();
      return logs.count(c.skipped_line) == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(c.file), kept);
    std::filesystem::path bad = c.file;
    EXPECT_FALSE(std::filesystem::exists(bad += ".bad"));
  }
  EXPECT_EQ(folder_entries(folder()),
            (std::vector<std::string>{"Veltrano.toml", "Veltrano_local.toml", "Veltrano_local.toml.lock",
                                      "Veltrano_status.toml", "Veltrano_status.toml.lock"}));
}

// Bytes that are not UTF-8 given to a setter must not leave a record that the
// emitter refuses: the next, ordinary change still reaches the file.
TEST_F(SettingsFile, NoValueOfASetterBlocksLaterStores) {
  const std::string bad = "x\xff\xfe";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> set;  // called with the bad text, then with "good"
    std::function<std::string()> stored;           // what the file holds for "good"
  };
  const Case cases[] = {
      {"main option", [](const std::string& v) { Config::set_option(v == "good" ? "k2" : "k", v); },
       [&] { return parse_file(second_file())["options"]["k2"].value_or(std::string()); }},
      {"main options", [](const std::string& v) { Config::set_options({{v, v}, {"k3", v}}); },
       [&] { return parse_file(second_file())["options"]["k3"].value_or(std::string()); }},
      {"salt", [](const std::string& v) { Config::set_salt(v); },
       [&] { return parse_file(main_file())["salt"].value_or(std::string()); }},
      {"host confirmed", [](const std::string& v) { Config::set_host_key_confirmed(v, true); },
       [&] { return parse_file(main_file())["keys_confirmed"]["good"].value_or(false) ? "good" : ""; }},
      {"proxy", [](const std::string& v) { (void)Config::set_socks(Socks5Server{v, v, ""}); },
       [&] { return parse_file(second_file())["socks"]["proxy"].value_or(std::string()); }},
      {"local option", [](const std::string& v) { LocalConfig::set_option(v == "good" ? "k2" : "k", v); },
       [] { return LocalConfig::load().options["k2"]; }},
      {"local ui option", [](const std::string& v) { set_local_ux_option(v == "good" ? "k2" : "k", v); },
       [] { return LocalConfig::load().ui_ux["k2"]; }},
      {"favourites", [](const std::string& v) { main_store_fav({v}); },
       [] {
         auto fav = LocalConfig::load().fav;
         return fav.size() == 1 ? fav[0] : std::string();
       }},
      {"status", [](const std::string& v) { Status::set(v == "good" ? "k2" : "k", v); },
       [&] { return parse_file(Status::file())["values"]["k2"].value_or(std::string()); }},
      {"user default",
       [](const std::string& v) {
         UserDefaultConfig u = UserDefaultConfig::load();
         u.set(v == "good" ? "k2" : "k", v);
       },
       [] { return UserDefaultConfig::load().options["k2"]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kmr_common::log::ScopedCapture logs;
    c.set(bad);
    c.set("good");
    EXPECT_EQ(c.stored(), "good");
    EXPECT_EQ(logs.count("Failed to store"), 0u);
  }
}

TEST_F(SettingsFile, FileLockExcludesOtherProcessesAndFollowsNoLink) {
  const auto file = folder() / "x.toml";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileLock lock(file);
    char b = lock.held() ? 'y' : 'n';
    if (::write(from_child[1], &b, 1) != 1 || ::read(to_child[0], &b, 1) != 1) std::_Exit(1);
    std::_Exit(0);  // closing releases the lock
  }
  char held = 0;
  ASSERT_EQ(::read(from_child[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  for (int p : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(p);

  // A link planted at the lock's name is neither followed nor created through.
  const auto elsewhere = root_ / "elsewhere";
  std::filesystem::create_symlink(elsewhere, folder() / "y.toml.lock");
  FileLock planted(folder() / "y.toml");
  EXPECT_FALSE(planted.held());
  EXPECT_TRUE(planted.refusal());
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// A link planted at a settings file's lock: the store is refused with a line,
// never made unlocked, and nothing is created through the link.
TEST_F(SettingsFile, AStoreUnderAPlantedLockLinkIsRefused) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::function<void()> store;
  };
  const Case cases[] = {
      {"_local", LocalConfig::file(), [] { LocalConfig::set_option("a", "b"); }},
      {"_status", Status::file(), [] { Status::set("a", "b"); }},
  };
  std::filesystem::create_directories(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto elsewhere = root_ / (std::string("elsewhere") + c.name);
    std::filesystem::path lock = c.file;
    std::filesystem::create_symlink(elsewhere, lock += ".lock");
    kmr_common::log::ScopedCapture logs;
    c.store();
    EXPECT_EQ(logs.count(std::string("Failed to store ") + c.name + " config: the lock file"), 1u);
    EXPECT_FALSE(std::filesystem::exists(c.file));
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
}

TEST(TomlEmitter, QuotesAndKeys) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"a\"b\\c", "'a\"b\\c'"},
      {"it's", "\"it's\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"tab\tok", "'tab\tok'"},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x7f", "\"\\u007F\""},
      {"h\xc3\xa9", "'h\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(TomlEmitter::quote(c.in), c.quoted) << c.in;
  EXPECT_EQ(TomlEmitter::key("enable-keyboard_2"), "enable-keyboard_2");
  EXPECT_EQ(TomlEmitter::key("rs.example.com"), "'rs.example.com'");
  EXPECT_EQ(TomlEmitter::key(""), "''");
}

TEST(TomlEmitter, WritesWhatTomlReadsBack) {
  auto doc = toml::parse(R"(
    s = "it's \"q\"\n"
    i = -7
    f = 2.0
    e = 1e300
    b = true
    d = 1979-05-27T07:32:00Z
    ld = 1979-05-27
    arr = [1, [2, 3], { x = 'y' }, []]
    [t]
    k = 'v'
    [t.sub]
    "odd key" = 1
    [[t.list]]
    n = 1
  )");
  TomlEmitter e;
  for (const auto& [k, v] : doc) {
    if (!v.is_table()) e.value(k.str(), v);
  }
  e.value("t", *doc.get("t"));
  auto text = e.finish();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(toml::parse(text.value()), doc) << text.value();
}

TEST(TomlEmitter, RefusesPlainAfterTableAndInvalidText) {
  EXPECT_FALSE(TomlEmitter().bool_table("t", {}).text("late", "x").finish().ok());
  EXPECT_FALSE(TomlEmitter().text("bad", "\xff").finish().ok());
  EXPECT_FALSE(TomlEmitter().string_table("t", {{"\xfe", "x"}}).finish().ok());
}

}  // namespace
}  // namespace kmr_common::config
