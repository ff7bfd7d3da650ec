/*
 * Tests the log filter, the rotating files and the file-log setup against real files in temporary
 * folders. Times, limits and the environment lookup are passed in, so rotation does not wait on
 * the clock and the machine's own variables play no part. The setup tests start a log, write
 * through the shared logger, and read the file back once it is flushed or its handle is gone. The
 * filter belongs to the whole process, so every test that starts a log sets the level back to info
 * at its end.
 */
#include "kmr_common/log/log_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_files.hpp"
#include "kmr_common/log/log_filter.hpp"
#include "tests/support/read_file.hpp"

namespace kmr_common::log {
namespace {

namespace fs = std::filesystem;

const Logger logger{"kmr_common::log_setup_test"};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer of our own, not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "kmr_log_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  // A directory is read in no fixed order. Sorted, the dated names run from oldest to newest, so
  // front() and back() have a meaning below.
  std::sort(out.begin(), out.end());
  return out;
}

using marivolte::testing::read_file;

// Local noon of a fixed day, so a few seconds either way stay on that day.
std::chrono::system_clock::time_point local_noon(int mday) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 4 is May.
  tm.tm_mon = 4;
  tm.tm_mday = mday;
  tm.tm_hour = 12;
  // A negative value lets mktime find out whether summer time applies, so noon stays noon in any
  // zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogFilter, ParsesLevelsAndModulePaths) {
  // The spaces around entries and the capitals of OFF are part of the test: both must be accepted.
  auto spec = FilterSpec::parse("warn, kmr_common::udp=trace ,kmr_common::udp::quiet=OFF");
  ASSERT_TRUE(spec);
  // The longest matching module path decides: udp::quiet is off although udp is at trace. A path
  // matches only whole parts, so udpx is not under udp and falls back to the bare warn, which
  // refuses info.
  struct Case {
    const char* target;
    Level level;
    bool allowed;
  } cases[] = {
      {"kmr_common::config", Level::warn, true},     {"kmr_common::config", Level::info, false},
      {"kmr_common::udp", Level::trace, true},       {"kmr_common::udp::socket", Level::trace, true},
      {"kmr_common::udpx", Level::info, false},      {"kmr_common::udp::quiet", Level::error, false},
  };
  for (const auto& c : cases) EXPECT_EQ(spec->allows(c.target, c.level), c.allowed) << c.target;
  // One bad entry refuses the whole text, as in "info,x=verbose", where the first half alone would
  // be valid.
  for (const char* bad : {"", " , ", "loud", "=info", "kmr_common=", "a b=info", "info,x=verbose"})
    EXPECT_FALSE(FilterSpec::parse(bad)) << bad;
}

TEST(LogFilter, DefaultQuietensThirdPartyTargets) {
  auto spec = FilterSpec::parse(kDefaultLogFilter);
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->allows("kmr_common::tcp", Level::debug));
  EXPECT_FALSE(spec->allows("kmr_common::tcp", Level::trace));
  EXPECT_FALSE(spec->allows("curl", Level::info));
  EXPECT_TRUE(spec->allows("openssl", Level::warn));
  EXPECT_FALSE(spec->allows("gstreamer::nice::agent", Level::warn));
  EXPECT_TRUE(spec->allows("gstreamer::webrtc::peer_connection", Level::error));
}

TEST(RotatingLogFiles, RotatesBySizeAndDayAndKeepsTheNewest) {
  TempDir dir;
  auto t = local_noon(1);
  // At most 100 bytes before a new file is due, and at most 3 files kept.
  auto files = RotatingLogFiles::open(dir.path(), "srv", t, 100, 3);
  ASSERT_TRUE(files.ok()) << files.error();
  auto& f = **files;
  // With its line break a line is 61 bytes. The size is checked before a write, not after it: the
  // second line finds 61 bytes and still goes in, the third finds 122 and opens a new file.
  std::string line(60, 'a');
  line += '\n';
  f.write(line, t);
  f.write(line, t + std::chrono::seconds(1));  // still under 100 bytes before it
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
  f.write(line, t + std::chrono::seconds(2));  // 122 bytes written: a new file
  EXPECT_EQ(files_in(dir.path()).size(), 2u);
  f.write(line, local_noon(2));  // a new day
  auto names = files_in(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(f.current_path(), names.back());
  EXPECT_EQ(names.back().filename().string().substr(0, 14), "srv_2024-05-02");
  // Days 3 and 4 bring the total to five files; the two of day 1 are the oldest and go, which
  // leaves day 2 in front.
  f.write(line, local_noon(3));
  f.write(line, local_noon(4));
  names = files_in(dir.path());
  ASSERT_EQ(names.size(), 3u) << "only the newest three remain";
  EXPECT_EQ(names.front().filename().string().substr(0, 14), "srv_2024-05-02");
  // Written lines may still sit in a buffer, so flush before reading the file.
  f.flush();
  EXPECT_EQ(read_file(names.back()), line);
}

// They hold IDs and peer addresses: private files in private folders, and
// the newest kept within the total size as well as the count.
TEST(RotatingLogFiles, PrivateModesAndATotalSizeCap) {
  TempDir dir;
  auto t = local_noon(1);
  // Neither folder exists yet, so open has to make both, and the modes of both are checked below.
  const fs::path role = dir.path() / "log" / "server";
  RotatingLogFiles::Limits limits;
  limits.max_bytes = 100;
  // Six writes cannot reach 90 files, so only the total size can cause a removal here.
  limits.max_files = 90;
  limits.max_total_bytes = 250;
  auto files = RotatingLogFiles::open(role, "srv", t, limits);
  ASSERT_TRUE(files.ok()) << files.error();
  // 120 bytes is over the limit of 100 by itself, so each write after the first opens a new file.
  const std::string line = std::string(119, 'a') + "\n";
  for (int i = 0; i < 6; ++i) {
    (*files)->write(line, t + std::chrono::seconds(i));
    (*files)->flush();
  }
  // Five full files of 120 bytes were written and closed: two fit in 250 beside the current one.
  EXPECT_EQ(files_in(role).size(), 3u);
  for (const fs::path& d : {dir.path() / "log", role}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  for (const auto& f : files_in(role)) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
}

// A one-shot command's log: nothing is made unless a warning comes, and then
// the lines before it are in the file too.
TEST(LogSetup, OnlyIfWarnedMakesNoFileUntilAWarning) {
  TempDir dir;
  LogSetup setup;
  setup.log_dir = dir.path();
  // Answers info whatever variable is asked for, so the test does not depend on its name.
  setup.getenv = [](const char*) { return std::optional<std::string>("info"); };
  setup.only_if_warned = true;
  {
    auto handle = start_file_log(false, "get-id", setup);
    ASSERT_TRUE(handle);
    KMR_LOG_INFO(logger, "went well");
  }
  // Not even the role's folder is made. The handle is already gone here, so closing the log makes
  // none either.
  EXPECT_FALSE(fs::exists(dir.path() / "get-id"));
  {
    auto handle = start_file_log(false, "get-id", setup);
    ASSERT_TRUE(handle);
    KMR_LOG_INFO(logger, "before");
    KMR_LOG_ERROR(logger, "failed");
    handle->flush();
    const std::string text = read_file(handle->current_file());
    // A missing "before" would give npos, the largest value, and fail the comparison too.
    EXPECT_LT(text.find("before"), text.find("failed")) << text;
  }
  EXPECT_EQ(files_in(dir.path() / "get-id").size(), 1u);
  set_level(Level::info);
}

TEST(LogSetup, WritesFormattedLinesIntoTheRoleFolder) {
  TempDir dir;
  LogSetup setup;
  setup.log_dir = dir.path();
  setup.getenv = [](const char*) { return std::optional<std::string>("info"); };
  {
    auto handle = start_file_log(false, "server", setup);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->current_file().parent_path(), dir.path() / "server");
    KMR_LOG_INFO(logger, "hello {}", 1);
    KMR_LOG_DEBUG(logger, "hidden by the filter");
    handle->flush();
    auto text = read_file(handle->current_file());
    // regex_match has to cover the whole text, so this also proves that the debug line left
    // nothing in the file.
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] INFO \[kmr_common::log_setup_test:\d+\] hello 1\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  // Dropping the handle stops the file log.
  auto files = files_in(dir.path() / "server");
  ASSERT_EQ(files.size(), 1u);
  KMR_LOG_WARN(logger, "after the handle");
  EXPECT_EQ(read_file(files[0]).find("after the handle"), std::string::npos);
  set_level(Level::info);
}

// A text from outside in a message (a peer's close reason) writes one line:
// its line breaks, terminal escapes, separators and bidi overrides are
// written as escapes, so it cannot forge a line of its own or turn one round.
TEST(LogSetup, AForeignTextInAMessageStaysOnItsLine) {
  TempDir dir;
  LogSetup setup;
  setup.log_dir = dir.path();
  setup.getenv = [](const char*) { return std::optional<std::string>("info"); };
  struct Case {
    std::string text, written;
  };
  const std::vector<Case> cases = {
      {"bye\n[2027-01-01 00:00:00.000000 +00:00] ERROR [client:1] forged", "bye\\n[2027-01-01 00:00:00.000000 +00:00] ERROR [client:1] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Jcleared\x7f", "\\x1b[2Jcleared\\x7f"},
      {"next\u2028line \u0085 c1", "next\\u2028line \\u0085 c1"},
      {"Office-PC \u202Etxt.exe \u2066x\u2069", "Office-PC \\u202etxt.exe \\u2066x\\u2069"},
      {"plain \u00e9t\u00e9 \u05d0 stays", "plain \u00e9t\u00e9 \u05d0 stays"},
  };
  auto handle = start_file_log(false, "client", setup);
  ASSERT_TRUE(handle);
  // A second receiver of the same lines: it shows that the message is escaped before it is handed
  // out, not only when the file is written.
  ScopedCapture cap;
  for (const auto& c : cases) KMR_LOG_INFO(logger, "close reason: {}", c.text);
  handle->flush();
  const std::string text = read_file(handle->current_file());
  std::vector<std::string> lines;
  // Takes each piece that ends in a line break. One break left unescaped would give more lines
  // than cases and fail the count below.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("] close reason: " + cases[i].written)) << lines[i];
    EXPECT_EQ(cap.lines().at(i).message, "close reason: " + cases[i].written);
  }
  set_level(Level::info);
}

TEST(LogSetup, InvalidFilterFallsBackToTheDefaultAndEmptyNameUsesTheFolder) {
  TempDir dir;
  LogSetup setup;
  setup.log_dir = dir.path();
  // Not a valid filter: the log must start all the same.
  setup.getenv = [](const char*) { return std::optional<std::string>("very loud"); };
  {
    auto handle = start_file_log(true, "", setup);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->current_file().parent_path(), dir.path());
    KMR_LOG_DEBUG(logger, "debug passes the default filter");
  }
  auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 1u);
  // There was no flush: dropping the handle must have written the line out.
  EXPECT_NE(read_file(files[0]).find("debug passes the default filter"), std::string::npos);
  set_level(Level::info);
}

TEST(LogSetup, InitLogRunsOncePerProcess) {
  // The once-only mark outlives a test, so it is cleared here for this test and again at the end
  // for the next.
  reset_init_log_once();  // an earlier run in this process took the first call
  TempDir dir;
  LogSetup setup;
  setup.log_dir = dir.path();
  // No variable is set at all, unlike in the tests above.
  setup.getenv = [](const char*) { return std::optional<std::string>(); };
  auto first = init_log(false, "cm", setup);
  ASSERT_TRUE(first);
  EXPECT_FALSE(init_log(false, "tray", setup)) << "the second name is ignored";
  EXPECT_FALSE(fs::exists(dir.path() / "tray"));
  // The log has to stop before its folder is removed and the mark is cleared.
  first.reset();
  set_level(Level::info);
  reset_init_log_once();
}

}  // namespace
}  // namespace kmr_common::log
