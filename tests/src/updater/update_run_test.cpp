// The self-update runs as this machine can run them: the checks on real
// folders, the user-side and root-side runs through a recording runner (the
// macOS tools are absent here, and the real runner says so), and the shell
// programs checked with `bash -n` and against their snapshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "root_service/service_jobs.hpp"
#include "tests/fakes/platform/recording_commands.hpp"
#include "updater/root_update.hpp"
#include "updater/self_update.hpp"
#include "updater/update_checks.hpp"
#include "updater/update_scripts.hpp"

namespace marivolte::updater {
namespace {

namespace fs = std::filesystem;
using platform::CommandOutput;
using platform::make_system_commands;
using root_service::correct_app_name;
using root_service::embedded_resource;
using root_service::start_service_mode;
using kmr_common::log::ScopedCapture;

// Gives every test its own folder and sets the process-wide application name, which TearDown
// resets so it doesn't carry over into other tests.
class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kmr_common::config::APP_NAME().set("Veltrano");
    // Cases that start afresh inside one test call this again: the folder of
    // the case before goes first.
    if (!dir_.empty()) fs::remove_all(dir_);
    char tmpl[] = "/tmp/update_run_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // remove_all accepts a path that is already gone, so tests that call TearDown inside a loop
    // can let the framework call it once more at the end.
    fs::remove_all(dir_);
    kmr_common::config::APP_NAME().reset();
  }
  // A file that can't be opened reads as an empty string, so a missing snapshot shows up as a
  // difference and not as a crash.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // `bash -n` of a text: true when it parses.
  bool bash_parses(const std::string& text) {
    const fs::path f = dir_ / "parse.sh";
    std::ofstream(f, std::ios::binary) << text;
    // With -n, bash reads the program and checks its syntax without running any of it, so update
    // scripts can be tested here without their effects. std::system gives 0 only when the shell
    // exits with 0.
    return std::system(("/bin/bash -n " + f.string() + " 2>/dev/null").c_str()) == 0;
  }
  // Equal to the checked-in snapshot; a difference leaves the text beside it.
  void expect_snapshot(const std::string& name, const std::string& text) {
    const fs::path snap = fs::path(VELTRANO_SOURCE_DIR) / "tests/src/updater/snapshots" / name;
    if (read(snap) != text) {
      std::ofstream(fs::path(::testing::TempDir()) / name, std::ios::binary) << text;
      ADD_FAILURE() << name << " differs from its snapshot; the text is in " << ::testing::TempDir() << name;
    }
  }
  fs::path dir_;
};

TEST_F(UpdateRunTest, ApplicationNamesThatGoIntoShellText) {
  // Must outlive the table below, which stores c_str() pointers into it.
  const std::string rule =
      "Application name must start with a letter, number, or underscore and contain only letters, numbers, hyphens, "
      "and underscores.";
  // A null error marks a name that is accepted. Hyphens are allowed inside a name but not in
  // front, where a command would take the name for an option: "_a-b" passes and "-x" doesn't.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Application name must not be empty."}, {"-x", rule.c_str()}, {"a b", rule.c_str()}, {"a;b", rule.c_str()},
      {"_a-b", nullptr}, {"7up", nullptr}, {"Veltrano", nullptr}};
  for (const auto& [name, error] : cases) {
    auto r = validate_app_name(name);
    if (error) {
      EXPECT_EQ(r.ok() ? "" : r.error(), error) << name;
    } else {
      EXPECT_TRUE(r.ok()) << name;
    }
  }
}

// Builds one valid bundle and adds a single offending entry at a time. The first two are removed
// again after their check, as the tree check would otherwise still have an earlier entry to
// complain about.
TEST_F(UpdateRunTest, StagedBundleTreeAllowsOnlyLinksInsideItsFrameworks) {
  const fs::path app = dir_ / "Veltrano.app";
  const fs::path fw = app / "Contents/Frameworks/Core.framework";
  fs::create_directories(fw / "Versions/A");
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Resources");
  std::ofstream(fw / "Versions/A/Core") << "lib";
  std::ofstream(app / "Contents/MacOS/service") << "exe";
  // Relative to Versions, so Current leads to Versions/A, the usual macOS framework layout. A rule
  // that refused every link would refuse ordinary bundles.
  fs::create_directory_symlink("A", fw / "Versions/Current");
  EXPECT_TRUE(validate_update_bundle_tree(app).ok()) << "a link to a sibling inside the framework";

  // From Versions/A the four steps up pass Versions, Core.framework and Frameworks and end in
  // Contents, so the link reaches Contents/MacOS/service. That file exists and is inside the
  // bundle, yet it is outside the framework, and that is enough to refuse the link.
  fs::create_symlink("../../../../MacOS/service", fw / "Versions/A/out");
  auto out = validate_update_bundle_tree(app);
  EXPECT_EQ(out.ok() ? "" : out.error(), "[root-update] symlink in update bundle: " + (fw / "Versions/A/out").string());
  fs::remove(fw / "Versions/A/out");

  // Outside a framework a link is refused wherever it points, and with a different message from
  // the one above.
  fs::create_symlink("/etc/passwd", app / "Contents/Resources/icon");
  auto res = validate_update_bundle_tree(app);
  EXPECT_EQ(res.ok() ? "" : res.error(),
            "[root-update] symlink outside framework: " + (app / "Contents/Resources/icon").string());
  fs::remove(app / "Contents/Resources/icon");

  // A pipe is neither file, folder nor link. Copying or hashing a tree could block on opening it,
  // so it has to be caught by type.
  ASSERT_EQ(::mkfifo((app / "Contents/Resources/pipe").c_str(), 0600), 0);
  auto fifo = validate_update_bundle_tree(app);
  EXPECT_EQ(fifo.ok() ? "" : fifo.error(),
            "[root-update] unsupported file in update bundle: " + (app / "Contents/Resources/pipe").string());

  // The link is made before its target, which the next line creates. By the time of the check it
  // leads to a regular file, so the refusal shows that the link itself is examined and not what it
  // points to.
  fs::create_symlink(dir_ / "real.plist", dir_ / "link.plist");
  std::ofstream(dir_ / "real.plist") << "x";
  auto link = copy_required_plist(dir_ / "link.plist", dir_ / "copy.plist");
  EXPECT_EQ(link.ok() ? "" : link.error(), "[root-update] plist is not a regular file: " + (dir_ / "link.plist").string());
  auto missing = copy_required_plist(dir_ / "none.plist", dir_ / "copy.plist");
  EXPECT_EQ(missing.ok() ? "" : missing.error(),
            "[root-update] required installed plist is missing: " + (dir_ / "none.plist").string());
  // Neither refused copy may leave a target behind.
  EXPECT_FALSE(fs::exists(dir_ / "copy.plist"));
}

TEST_F(UpdateRunTest, BundlePlistValuesThroughPlistBuddy) {
  fakes::RecordingCommands cmds;
  // The recording runner looks up its answers by the whole command line, joined with spaces, so
  // this text also pins the exact program and argument order.
  const std::string line = "/usr/libexec/PlistBuddy -c Print :CFBundleIdentifier /b.app/Contents/Info.plist";
  // Each answer is an exit code and the output. White space alone trims to nothing and counts as
  // empty, a nonzero exit passes the tool's own message on, and the byte 0xff can't occur in
  // UTF-8.
  const std::pair<CommandOutput, std::string> cases[] = {
      {{0, " \n\t "}, "[root-update] bundle plist value CFBundleIdentifier is empty"},
      {{1, "Does Not Exist\n"}, "[root-update] failed to read bundle plist value CFBundleIdentifier: Does Not Exist"},
      {{0, "\xff\n"}, "[root-update] bundle plist value CFBundleIdentifier is not UTF-8: invalid UTF-8 sequence"},
  };
  for (const auto& [answer, error] : cases) {
    cmds.answers[line] = answer;
    auto r = read_bundle_identifier(cmds, "/b.app");
    EXPECT_EQ(r.ok() ? "" : r.error(), error);
  }
  // The leading space and the newline are trimmed from a good answer as well.
  cmds.answers[line] = {0, " com.dovrent.veltrano\n"};
  EXPECT_EQ(read_bundle_identifier(cmds, "/b.app").value_or(""), "com.dovrent.veltrano");
  // The real runner on a machine without PlistBuddy: the missing tool is reported by name as an
  // error. This expectation holds only where the tool is absent, so not on macOS.
  auto here = make_system_commands();
  auto absent = read_bundle_identifier(*here, "/b.app");
  EXPECT_EQ(absent.ok() ? "" : absent.error(), "/usr/libexec/PlistBuddy is not available on this machine");
  ScopedCapture log;
  // The fallback marker appears twice among the lines but is logged once, and the line "x" is no
  // marker.
  report_update_script_markers("x\nUPDATE_DMG_FALLBACK\nUPDATE_CLEANUP_FAILED_AFTER_COMMIT\nUPDATE_DMG_FALLBACK\n");
  EXPECT_EQ(log.count("Update committed, but temporary update cleanup failed"), 1u);
  EXPECT_EQ(log.count("/usr/sbin/diskutil not found; fell back to hdiutil for DMG operations"), 1u);
}

// The scripts' stop of the old bundle, run for real: of two processes of the
// same name, only the one started from the installed bundle is ended, and
// the caller it is told to spare lives on.
TEST_F(UpdateRunTest, OnlyTheOldBundlesProcessesAreEnded) {
  const fs::path bundle = dir_ / "Applications/Sleepy.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(dir_ / "other");
  for (const fs::path& p : {bundle / "Contents/MacOS/Sleepy", dir_ / "other/Sleepy"}) {
    // A copy of sleep under the new name makes the kernel report the process as "Sleepy". Both
    // copies share that name, so the path of the program is the only thing that tells them apart.
    fs::copy_file("/bin/sleep", p);
    fs::permissions(p, fs::perms::owner_all);
  }
  // If the exec fails, the child must leave through _exit at once; otherwise it would go on
  // running the rest of this test as a second process.
  auto start = [](const fs::path& exe) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t old_one = start(bundle / "Contents/MacOS/Sleepy");
  const pid_t spared = start(bundle / "Contents/MacOS/Sleepy");
  const pid_t elsewhere = start(dir_ / "other/Sleepy");
  // The programs have replaced the forks once their names show.
  for (pid_t p : {old_one, spared, elsewhere}) {
    // Until its exec is done, a child still carries the test program's name, and the script would
    // not recognise it. The wait is bounded at 500 reads, so a failed exec ends in a test failure
    // and not in a hang.
    std::string comm;
    for (int i = 0; i < 500 && comm != "Sleepy\n"; ++i) {
      comm = read("/proc/" + std::to_string(p) + "/comm");
      if (comm != "Sleepy\n") std::this_thread::yield();
    }
    ASSERT_EQ(comm, "Sleepy\n");
  }
  const fs::path script = dir_ / "stop.sh";
  // The shared shell text is written between the variables it uses and the call under test. The
  // trap line drops an exit handler, should that text have set one, so that only the stop function
  // acts. Its arguments are the user id and the process to spare.
  std::ofstream(script) << "SHA=\nAPP=Sleepy\nAPP_BUNDLE='" << bundle.string() << "'\n"
                        << update_common_shell() << "trap - EXIT\nstop_old_bundle_processes " << ::getuid() << " "
                        << spared << "\n";
  // Reaped at once, as a parent would, so the script sees it gone.
  int old_status = 0;
  // An ended child stays in the process table until its parent waits for it, so a script that
  // watches for the process to vanish would keep seeing it. The wait has to run alongside the
  // script, hence the thread.
  std::thread reaper([&] { ::waitpid(old_one, &old_status, 0); });
  EXPECT_EQ(std::system(("/bin/bash " + script.string()).c_str()), 0);
  // Joined before old_status is read, because the thread writes it.
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(old_status) && WTERMSIG(old_status) == SIGTERM) << "asked to end, not killed outright";
  int status = 0;
  for (pid_t p : {spared, elsewhere}) {
    // With WNOHANG, waitpid returns 0 for a child that is still running and the child's id for one
    // that has ended, so 0 is the wanted result. The two sleepers are then killed and reaped so
    // they don't outlast the test.
    EXPECT_EQ(::waitpid(p, &status, WNOHANG), 0) << "still running";
    ::kill(p, SIGKILL);
    ::waitpid(p, &status, 0);
  }
}

// Runs the user-side update against an environment made of callbacks. They read the fixture's
// fields when called, so a test can change installed_, stop_, server_ or bundle_ after SetUp and
// the next run sees the new value.
class UserUpdateTest : public UpdateRunTest {
 protected:
  void SetUp() override {
    UpdateRunTest::SetUp();
    // Set again here although the members have initialisers, because a test that loops over cases
    // calls SetUp on the same object each time.
    installed_ = true;
    stop_ = false;
    server_ = false;
    bundle_ = "com.dovrent.veltrano";
    cmds_ = std::make_shared<fakes::RecordingCommands>();
    env_.commands = cmds_;
    env_.app_name = [] { return std::string("Veltrano"); };
    env_.services_installed = [this] { return installed_; };
    env_.stop_service = [this] { return stop_; };
    env_.bundle_identifier = [this] { return bundle_; };
    env_.console_user_name = [] { return std::string("alice"); };
    env_.is_server = [this] { return server_; };
    // A fixed process id, so that the expected command lines can spell it out as 42.
    env_.pid = [] { return 42u; };
    env_.installed_bundle = "/Applications/Veltrano.app";
    // Returns at once, so waits inside the update take no test time.
    env_.pause = [](std::chrono::milliseconds) {};
    env_.quit = [this] { ++quits_; };
  }
  std::shared_ptr<fakes::RecordingCommands> cmds_;
  SelfUpdateEnv env_;
  bool installed_ = true, stop_ = false, server_ = false;
  std::optional<std::string> bundle_ = "com.dovrent.veltrano";
  int quits_ = 0;
  const std::string sha_ = std::string(64, 'a');
};

TEST_F(UserUpdateTest, TheScriptAndItsValuesFollowTheJobsAndStopService) {
  struct Case {
    const char* name;
    bool installed, stop;
    std::string values;  // what follows the script text
  };
  // The plain script receives name, process id, source, user, a 0 or 1, digest and bundle
  // identifier in this order. The service script takes the user first and neither name nor
  // identifier.
  const std::string plain_tail = " Veltrano 42 /src.dmg alice ";
  // The service script is used only with jobs installed and stop-service off. With stop-service
  // on, or with no jobs installed, the plain script runs, and the digit after the user is 0 in the
  // first case and 1 in the second.
  const Case cases[] = {
      {"stop-service Y", true, true, plain_tail + "0 " + sha_ + " com.dovrent.veltrano"},
      {"no definitions", false, false, plain_tail + "1 " + sha_ + " com.dovrent.veltrano"},
      {"service script", true, false, " alice 42 /src.dmg " + sha_},
  };
  for (const auto& c : cases) {
    SetUp();
    // Must follow SetUp, which puts both fields back to their defaults.
    installed_ = c.installed;
    stop_ = c.stop;
    ASSERT_TRUE(update_me("/src.dmg", sha_, env_).ok()) << c.name;
    const auto lines = cmds_->lines();
    // Exactly two commands: the script through osascript and then the start of the new bundle. The
    // order matters, as the bundle must be replaced before it is opened.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("osascript -e on run {")) << c.name;
    EXPECT_TRUE(lines[0].ends_with(c.values)) << c.name << ": " << lines[0].substr(lines[0].size() - 120);
    EXPECT_EQ(lines[1], "open -n /Applications/Veltrano.app") << c.name;
    TearDown();
  }
}

TEST_F(UserUpdateTest, RefusalsAndTheMissingToolOfThisMachine) {
  // Without a digest nothing ties the source to a verified download, so the run stops before a
  // command is issued.
  auto unsigned_run = update_me("/src.app", std::nullopt, env_);
  EXPECT_EQ(unsigned_run.ok() ? "" : unsigned_run.error(), "an update without a verified SHA-256 digest is refused");
  // The path has the layout of an installed bundle, so the run gets past finding its folder and is
  // stopped by the missing digest, which this way of updating doesn't supply.
  env_.current_exe = [] { return fs::path("/Applications/Veltrano.app/Contents/MacOS/Veltrano"); };
  auto bundle_run = update_from_current_bundle(env_);
  EXPECT_EQ(bundle_run.ok() ? "" : bundle_run.error(), "an update without a verified SHA-256 digest is refused");
  // "/x" has too few parent folders to lie inside a bundle, so this run fails earlier than the one
  // above, while looking for its folder.
  env_.current_exe = [] { return fs::path("/x"); };
  auto shallow = update_from_current_bundle(env_);
  EXPECT_EQ(shallow.ok() ? "" : shallow.error(), "Unknown app directory of current exe file: \"/x\"");
  // stop_ selects the plain script, whose values include the bundle identifier, so a missing
  // identifier has to end the run. The digest is given here to get past the earlier refusal.
  stop_ = true;
  bundle_ = std::nullopt;
  auto no_id = update_me("/src.dmg", sha_, env_);
  EXPECT_EQ(no_id.ok() ? "" : no_id.error(), "client bundle identifier is missing");
  EXPECT_TRUE(cmds_->lines().empty()) << "nothing ran";
  // A name with a space breaks the rule for names that go into shell text, so the run is refused.
  env_.app_name = [] { return std::string("a b"); };
  EXPECT_FALSE(update_me("/src.dmg", sha_, env_).ok());

  env_.app_name = [] { return std::string("Veltrano"); };
  bundle_ = "com.dovrent.veltrano";
  // All refusals are lifted and the real runner is in place, so the run gets as far as its first
  // command and fails there. The error is both returned and logged, and the log must hold it just
  // once.
  env_.commands = make_system_commands();
  ScopedCapture log;
  auto here = update_me("/src.dmg", sha_, env_);
  EXPECT_EQ(here.ok() ? "" : here.error(), "run osascript failed: osascript is not available on this machine");
  EXPECT_EQ(log.count("run osascript failed: osascript is not available on this machine"), 1u);
}

TEST_F(UserUpdateTest, TheBackgroundServerLeavesItsRestartToADetachedProgram) {
  server_ = true;
  stop_ = true;
  ASSERT_TRUE(update_me("/src.dmg", sha_, env_).ok());
  const auto lines = cmds_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // In place of "open -n", the server hands the name, its own process id and the bundle to a shell
  // program. A server that is about to end can't wait for its own exit, so another process has to
  // do the restart.
  EXPECT_EQ(lines[1], "/bin/sh -c " + relaunch_program() + " Veltrano 42 /Applications/Veltrano.app");
  cmds_->exit_codes.clear();
  auto fails = std::make_shared<fakes::RecordingCommands>();
  // Only the shell is missing, so the osascript step still succeeds and the failure falls after
  // the installation. The message has to say that the new version is in place, as repeating the
  // update would not help.
  fails->missing = {"/bin/sh"};
  env_.commands = fails;
  auto r = update_me("/src.dmg", sha_, env_);
  EXPECT_EQ(r.ok() ? "" : r.error(),
            "The new version is installed, but automatic restart failed. Please quit and reopen the application. Error: "
            "/bin/sh is not available on this machine");
}

TEST_F(UserUpdateTest, BothScriptsParseAndEqualTheirSnapshots) {
  const std::string plain = plain_update_shell();
  EXPECT_TRUE(bash_parses(plain));
  expect_snapshot("plain_update.sh", plain);
  // The AppleScript carries the program escaped; reading it back gives it whole.
  EXPECT_EQ(shell_of_apple_script(plain_update_apple_script()), plain);
  const auto resource = embedded_resource("update.scpt");
  ASSERT_TRUE(resource.has_value());
  // The name is corrected after the shared shell text has been merged in, so the correction
  // reaches that part too. The shell program is then taken back out of the AppleScript, because
  // bash can parse only that.
  const auto service = shell_of_apple_script(correct_app_name(with_common_shell(*resource, true)));
  ASSERT_TRUE(service.has_value());
  EXPECT_TRUE(bash_parses(*service));
  expect_snapshot("service_update.sh", *service);
  // Searches for these commands directly, so that refreshing a snapshot can't silently drop the
  // digest check or bring back a forced kill.
  for (const std::string& s : {plain, *service}) {
    EXPECT_NE(s.find("/usr/bin/env -i /usr/bin/shasum -a 256"), std::string::npos) << "the root copy is rehashed";
    EXPECT_EQ(s.find("kill -9"), std::string::npos) << "no blanket kill of same-named processes";
    EXPECT_NE(s.find("/bin/kill -TERM"), std::string::npos);
  }
}

// Drives the root-side check with a prepared work folder and scripted answers in place of the
// macOS tools. The callbacks count how often they are asked, which lets a test change the answer
// at one particular point of the run.
class RootUpdateTest : public UpdateRunTest {
 protected:
  void SetUp() override {
    UpdateRunTest::SetUp();
    // One answer for each of the four connection checks of a complete run. The callback reads with
    // at(), so a fifth check would throw and not go unnoticed.
    idle_ = {true, true, true, true};
    asked_ = 0;
    users_ = {{0, 501}};
    user_reads_ = 0;
    work_ = dir_ / "work";
    // Already holds the staged bundle that copying from the image would produce, since the
    // recorded commands copy nothing.
    fs::create_directories(work_ / "Veltrano.app/Contents/MacOS");
    std::ofstream(work_ / "Veltrano.app/Contents/MacOS/service") << "exe";
    std::ofstream(work_ / "Veltrano.app/Contents/Info.plist") << "plist";
    fs::create_directories(dir_ / "Applications/Veltrano.app");
    std::ofstream(dir_ / "agent.plist") << "agent";
    std::ofstream(dir_ / "daemon.plist") << "daemon";
    cmds_ = std::make_shared<fakes::RecordingCommands>();
    // The run is handed the prepared folder as its new temporary one, so it finds the files made
    // above and its clean-up is visible on disk. The newline is part of the answer, as the real
    // tool prints it too.
    cmds_->answers["/usr/bin/mktemp -d /tmp/.veltranoupdate-root-XXXXXX"] = {0, work_.string() + "\n"};
    cmds_->answers["/usr/bin/mktemp -d /tmp/.veltranomount-XXXXXX"] = {0, "/m\n"};
    const std::string pb = "/usr/libexec/PlistBuddy -c Print :";
    // Installed and staged bundle report the same identifier, and the staged version equals the
    // "1.2.3" the tests ask for, so an unchanged SetUp describes an update that goes through.
    cmds_->answers[pb + "CFBundleIdentifier " + (dir_ / "Applications/Veltrano.app/Contents/Info.plist").string()] = {
        0, "com.dovrent.veltrano\n"};
    cmds_->answers[pb + "CFBundleIdentifier " + (work_ / "Veltrano.app/Contents/Info.plist").string()] = {
        0, "com.dovrent.veltrano\n"};
    cmds_->answers[pb + "CFBundleShortVersionString " + (work_ / "Veltrano.app/Contents/Info.plist").string()] = {
        0, "1.2.3\n"};
    env_.commands = cmds_;
    env_.app_name = [] { return std::string("Veltrano"); };
    env_.installed_bundle = dir_ / "Applications/Veltrano.app";
    env_.agent_definition = dir_ / "agent.plist";
    env_.daemon_definition = dir_ / "daemon.plist";
    env_.failure_marker = dir_ / ".veltranoupdate_failed";
    env_.no_active_connections = [this] { return idle_.at(asked_++); };
    // Successive reads walk through users_ and then stay on the last entry. With {{0, 501}, {0,
    // 501, 502}} the first read gives two users and each later one three; with a single entry the
    // set never changes.
    env_.gui_session_uids = [this] { return users_.at(std::min(user_reads_++, users_.size() - 1)); };
    env_.pause = [](std::chrono::milliseconds) {};
  }
  std::shared_ptr<fakes::RecordingCommands> cmds_;
  RootUpdateEnv env_;
  fs::path work_;
  std::vector<bool> idle_ = {true, true, true, true};
  size_t asked_ = 0;
  std::vector<std::vector<uint32_t>> users_ = {{0, 501}};
  size_t user_reads_ = 0;
};

TEST_F(RootUpdateTest, EachActiveConnectionCheckStopsTheRun) {
  // The flag tells whether the work folder exists afterwards. Before the first check the run has
  // not touched the folder SetUp made. The second check comes after extraction and the folder is
  // removed, while a stop at the third or fourth leaves it in place.
  const std::pair<const char*, bool> texts[] = {
      {"[root-update] Active session detected, deferring update.", true},
      {"[root-update] Active session detected after extraction, deferring update.", false},
      {"[root-update] active session started before update launch", true},
      {"[root-update] active session started before update launch", true},
  };
  for (size_t i = 0; i < 4; ++i) {
    SetUp();
    // One check reports a connection and the others don't. Set after SetUp, which makes all four
    // idle again.
    idle_[i] = false;
    auto r = root_update_check("/i.dmg", "1.2.3", env_);
    EXPECT_EQ(r.ok() ? "" : r.error(), texts[i].first) << "check " << i + 1;
    EXPECT_EQ(fs::exists(work_), texts[i].second) << "check " << i + 1;
    // Wherever the run stops, the script must not have been started.
    for (const auto& l : cmds_->lines()) EXPECT_FALSE(l.starts_with("/bin/bash")) << "check " << i + 1;
    TearDown();
  }
}

TEST_F(RootUpdateTest, RefusalsBeforeTheScriptIsWritten) {
  const std::string version_line = "/usr/libexec/PlistBuddy -c Print :CFBundleShortVersionString " +
                                   (work_ / "Veltrano.app/Contents/Info.plist").string();
  // Overrides SetUp's answer, so the image holds an older bundle than the requested version. The
  // staged files are removed along with the refusal.
  cmds_->answers[version_line] = {0, "1.2.2\n"};
  auto old = root_update_check("/i.dmg", "1.2.3", env_);
  EXPECT_EQ(old.ok() ? "" : old.error(), "[root-update] staged bundle version mismatch: expected \"1.2.3\", found \"1.2.2\"");
  EXPECT_FALSE(fs::exists(work_));

  SetUp();
  // A leftover .bak folder may be the only good copy after an interrupted update, so the run asks
  // for an inspection and doesn't overwrite it.
  fs::create_directory(dir_ / "Applications/Veltrano.app.bak");
  auto bak = root_update_check("/i.dmg", "1.2.3", env_);
  EXPECT_EQ(bak.ok() ? "" : bak.error(),
            "[root-update] stale application recovery path requires inspection: " +
                (dir_ / "Applications/Veltrano.app.bak").string());
  EXPECT_FALSE(fs::exists(work_));
  fs::remove(dir_ / "Applications/Veltrano.app.bak");

  SetUp();
  // The second read finds user 502 logged in as well. The script is written for a fixed set of
  // users, so a change between the reads has to end the run.
  users_ = {{0, 501}, {0, 501, 502}};
  auto changed = root_update_check("/i.dmg", "1.2.3", env_);
  EXPECT_EQ(changed.ok() ? "" : changed.error(), "[root-update] GUI session set changed before update launch");

  SetUp();
  // A file already stands where the script will go. Opening it for plain writing would keep its
  // owner and mode, so creation must fail if the name exists, and the old content has to remain as
  // it was.
  std::ofstream(work_ / "veltrano_update.sh") << "planted";
  auto planted = root_update_check("/i.dmg", "1.2.3", env_);
  EXPECT_FALSE(planted.ok()) << "the script is created exclusively";
  EXPECT_EQ(read(work_ / "veltrano_update.sh"), "planted");
  for (const auto& l : cmds_->lines()) EXPECT_FALSE(l.starts_with("/bin/bash")) << l;
}

TEST_F(RootUpdateTest, TheScriptIsWrittenCheckedAndStartedDetached) {
  ASSERT_TRUE(root_update_check("/i.dmg", "1.2.3", env_).ok());
  const fs::path script = work_ / "veltrano_update.sh";
  const std::string text = read(script);
  // Built from the same values as the run's own environment, so this checks that each value lands
  // in its place; the wording of the script is left to the snapshot below.
  EXPECT_EQ(text, root_update_script({"Veltrano", env_.installed_bundle, work_, work_ / "Veltrano.app",
                                      env_.agent_definition, env_.daemon_definition, env_.failure_marker, {0, 501}}));
  EXPECT_TRUE(bash_parses(text));
  // Both definitions are copied into the work folder before the script starts, with their content
  // unchanged.
  EXPECT_EQ(read(work_ / "daemon_plist.bak"), "daemon");
  EXPECT_EQ(read(work_ / "agent_plist.bak"), "agent");
  const auto lines = cmds_->lines();
  // Only the last two commands are compared in order: the script must be made executable and
  // started after everything else has been done.
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"/bin/chmod +x " + script.string(), "/bin/bash " + script.string()}));
  // The image has to be attached read-only and without showing in the Finder, at the mount point
  // that the mktemp answer gave.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "/usr/bin/hdiutil attach -readonly -nobrowse -mountpoint /m " + std::string("/i.dmg")),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/usr/bin/hdiutil detach /m -force"), lines.end());
  // Fixed paths, because the test folder has a random name and a script built from it would differ
  // from the snapshot on every run.
  const std::string fixed = root_update_script({"Veltrano", "/Applications/Veltrano.app", "/tmp/.veltranoupdate-root-AbC123",
                                                "/tmp/.veltranoupdate-root-AbC123/Veltrano.app",
                                                "/Library/LaunchAgents/com.dovrent.Veltrano_server.plist",
                                                "/Library/LaunchDaemons/com.dovrent.Veltrano_service.plist",
                                                "/root/.veltranoupdate_failed", {0, 501}});
  EXPECT_TRUE(bash_parses(fixed));
  expect_snapshot("root_update.sh", fixed);
  EXPECT_EQ(fixed.find("kill -9"), std::string::npos);
}

// The daemon's scheduler thread ends within a second of the listener's end,
// from inside its first sleep.
TEST(RootUpdateScheduler, ServiceModeStopsItWithinASecond) {
  // Created before the scheduler starts, because the callback below waits for a line in this log
  // and would spin forever if the line were missed.
  ScopedCapture log;
  std::chrono::steady_clock::time_point asked;
  // The callback stands in for the listener: when it returns, service mode has to stop the
  // scheduler thread. The clock starts just before the return, so the time the thread took to
  // start isn't counted.
  auto r = start_service_mode(root_update_scheduler(), [&] {
    // Until the scheduler is on its way into the 30 s start delay.
    while (log.count("[root-update] Auto-update scheduler thread started.") == 0) std::this_thread::yield();
    asked = std::chrono::steady_clock::now();
    return kmr_common::Status(kmr_common::make_error("gone"));
  });
  // The listener's error must come through as the result and not be covered up by the orderly stop
  // of the scheduler.
  EXPECT_FALSE(r.ok());
  // A sleep that couldn't be interrupted would hold the return back for most of the 30 s start
  // delay, far beyond the one second allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

}  // namespace
}  // namespace marivolte::updater
