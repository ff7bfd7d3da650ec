// The root scheduler's cycles over an injected clock, sleep and network
// steps, with the real lock file, mktemp and folders in a private folder:
// each path of a cycle ends in its log line and its sleep, and leaves no
// download folder or lock behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "common/signed_text.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_client.hpp"
#include "tests/fakes/file_server/file_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/scoped_env.hpp"
#include "updater/artifact.hpp"
#include "updater/download.hpp"
#include "updater/scheduler.hpp"

namespace marivolte::updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using kmr_common::log::ScopedCapture;

// Runs the scheduler's functions against an UpdateSchedulerEnv whose lambdas read the fixture's
// fields at call time, so a case sets a field and the next cycle sees it. What a cycle did is read
// back from counters and paths that the same lambdas write: checks_, downloaded_, installed_ and
// sleeps_. The members are public because the case tables reach them through a SchedulerTest&,
// which a derived test class may not do with protected ones.
class SchedulerTest : public ::testing::Test {
 public:
  // Puts back the fields that cases change and assigns the lambdas anew, since a case may have
  // replaced one, as "no update" does with software_update_url. now_ and max_sleeps_ are not
  // touched here.
  void SetUp() override {
    sessions_idle_ = {true};
    asked_ = 0;
    allow_ = true;
    app_ = "Veltrano";
    checks_ = 0;
    artifact_ = kArtifact;
    downloaded_.clear();
    installed_.clear();
    sleeps_.clear();
    // A case that starts afresh inside one test calls this again: the folder
    // of the case before goes first.
    if (!dir_.empty()) fs::remove_all(dir_);
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/scheduler_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "tmp");
    env_.failure_marker = dir_ / "failed";
    env_.lock_path = dir_ / "update.lock";
    // A folder of its own, apart from the marker and the lock, so that download_dirs() and the
    // stale-folder clean-up look only at what a cycle or a test put there.
    env_.tmp_dir = dir_ / "tmp";
    // The test's own user stands in for root, so files made here pass the owner check without the
    // test running as root.
    env_.root_uid = ::geteuid();
    env_.now = [this] { return now_; };
    // Records the length and returns at once. The push comes before the comparison: with
    // max_sleeps_ at 100 the first 99 calls return true and the hundredth false.
    env_.sleep = [this](std::stop_token, std::chrono::nanoseconds d) {
      sleeps_.push_back(d);
      return sleeps_.size() < max_sleeps_;
    };
    // Answers in list order and then repeats the last one: {true, false} gives true, false, false
    // and so on. The list must not be empty, as size() - 1 would then wrap around.
    env_.no_active_sessions = [this] { return sessions_idle_[std::min(asked_++, sessions_idle_.size() - 1)]; };
    env_.allow_auto_update = [this] { return allow_; };
    env_.app_name = [this] { return app_; };
    env_.check_software_update = [this] {
      ++checks_;
      return kmr_common::Status();
    };
    env_.software_update_url = [] { return std::string("https://download.veltrano.com/indir/veltrano/v1.2.3"); };
    env_.fetch_update_metadata = [this](const std::string&) { return kmr_common::Result<VerifiedArtifact>(artifact_); };
    // No test looks at the value "/x"; what counts is that there is one. The allowlist case swaps
    // in an empty optional to refuse the URL.
    env_.update_download_path = [](const std::string&) { return std::optional<fs::path>("/x"); };
    // Size and digest are ignored here: "image" does not hash to the 64 a's of kArtifact, and the
    // cycle still goes on to the installer. Verification belongs to the download step, and the
    // cycle relies on its status.
    env_.download_update_artifact = [this](const std::string&, const fs::path& dest, uint64_t, const std::string&) {
      downloaded_ = dest;
      std::ofstream(dest) << "image";
      return kmr_common::Status();
    };
    // The image has to be there at the moment of the hand-off. The path and version are kept as
    // one string for the "installed" case to compare.
    env_.root_update_check = [this](const fs::path& image, const std::string& version) {
      installed_ = image.string() + " " + version;
      EXPECT_TRUE(fs::exists(image));
      return kmr_common::Status();
    };
    env_.commands = platform::make_system_commands();
  }
  // EachCycleEndsInItsLineAndSleep also calls this by hand, so it can run twice on one folder;
  // remove_all on a path that is gone does nothing and reports no error.
  void TearDown() override { fs::remove_all(dir_); }

  // The folders of mktemp's that are still there.
  size_t download_dirs() const {
    // Counted by name prefix; starts_with gives a bool, which adds 0 or 1.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(env_.tmp_dir)) n += e.path().filename().string().starts_with(".veltranodownload-");
    return n;
  }

  fs::path dir_;
  UpdateSchedulerEnv env_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::vector<std::chrono::nanoseconds> sleeps_;
  size_t max_sleeps_ = 100;
  std::vector<bool> sessions_idle_ = {true};
  size_t asked_ = 0;
  bool allow_ = true;
  std::string app_ = "Veltrano";
  int checks_ = 0;
  // 1.2.3 is newer than 1.0.0, the running version that the log lines name, and 5 is the length of
  // the "image" written by the download step above.
  const VerifiedArtifact kArtifact{"1.2.3", "https://download.veltrano.com/indir/veltrano/v1.2.3/veltrano-1.2.3.dmg",
                             "veltrano-1.2.3.dmg", std::string(64, 'a'), 5};
  VerifiedArtifact artifact_;
  fs::path downloaded_;
  std::string installed_;
};

// The wait is what is left of 1800 seconds since the marker was written: an age of 600 leaves
// 1200, and 3600 leaves nothing, so there is no sleep. A marker dated 60 seconds ahead would come
// to 1860, but the wait is held at 1800.
TEST_F(SchedulerTest, AFailureMarkerHoldsTheFirstCycleBackForHalfAnHour) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::optional<std::string> line;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  const Case cases[] = {
      {"ten minutes", seconds(600), "[root-update] Previous update failed; retrying in 1200 seconds.", {seconds(1200)}},
      {"older than half an hour", seconds(3600), std::nullopt, {}},
      {"in the future", -seconds(60), "[root-update] Previous update failed; retrying in 1800 seconds.", {seconds(1800)}},
  };
  for (const auto& c : cases) {
    std::ofstream(env_.failure_marker) << "x";
    fs::last_write_time(env_.failure_marker, fs::file_time_type::clock::now() - c.age);
    // The clock stands exactly `age` after the marker was written.
    struct stat st {};
    ASSERT_EQ(::stat(env_.failure_marker.c_str(), &st), 0);
    // The time is read back from the file and not taken from the value written, because a file
    // system may store it more coarsely. Whole seconds and nanoseconds are both added, so the
    // difference is the age exactly and the expected 1200 seconds can be compared for equality.
    now_ = std::chrono::system_clock::time_point(seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)) + c.age;
    // SetUp is not run between these cases, so the sleeps of the case before would be counted too.
    sleeps_.clear();
    ScopedCapture log;
    // A default stop_token has no stop state, so no stop can ever be asked for through it.
    ASSERT_TRUE(wait_out_failure_marker(env_, {}));
    if (c.line) {
      EXPECT_EQ(log.count(*c.line), 1u) << c.name;
    } else {
      EXPECT_EQ(log.count("retrying in"), 0u) << c.name;
    }
    ASSERT_EQ(sleeps_.size(), c.sleeps.size()) << c.name;
    EXPECT_EQ(sleeps_, c.sleeps) << c.name;
    // The marker goes in each case, also when it was too old to cause a wait.
    EXPECT_FALSE(fs::exists(env_.failure_marker)) << c.name;
    EXPECT_EQ(log.count("[root-update] Previous update retry interval elapsed."), 1u) << c.name;
  }
}

// Each case changes one thing in an otherwise successful cycle. The sleeps fall into three
// lengths: ten minutes while a session is active at the start, a day when there is nothing to do,
// and half an hour after a failure, a deferral or a hand-off to the installer.
TEST_F(SchedulerTest, EachCycleEndsInItsLineAndSleep) {
  struct Case {
    const char* name;
    std::function<void(SchedulerTest&)> set;
    // A part of the log line is enough: "same version" leaves out the prefix, and "installed"
    // stops before the path, which differs on each run.
    std::string line;
    std::chrono::seconds sleep;
    // Whether the counting check_software_update of SetUp ran. "check failed" has false although
    // its check is called, because its own lambda takes the place of the one that counts.
    bool checked;
  };
  const std::vector<Case> cases = {
      {"sessions active", [](SchedulerTest& t) { t.sessions_idle_ = {false}; },
       "[root-update] Active session in progress, retrying in 10 min.", seconds(600), false},
      {"auto update unset", [](SchedulerTest& t) { t.allow_ = false; }, "[root-update] Auto update is disabled, skipping.",
       seconds(86400), false},
      {"custom client", [](SchedulerTest& t) { t.app_ = "Other"; },
       "[root-update] Custom client detected, skipping stock update.", seconds(86400), false},
      {"no update", [](SchedulerTest& t) { t.env_.software_update_url = [] { return std::string(); }; },
       "[root-update] No update available.", seconds(86400), true},
      {"check failed",
       [](SchedulerTest& t) { t.env_.check_software_update = [] { return kmr_common::Status(kmr_common::make_error("offline")); }; },
       "[root-update] Update check failed: [root-update] Failed to check for software update: offline", seconds(1800), false},
      {"downgrade", [](SchedulerTest& t) { t.artifact_.version = "0.9.0"; },
       "[root-update] Update check failed: update version 0.9.0 is not newer than the running version 1.0.0",
       seconds(1800), true},
      {"same version", [](SchedulerTest& t) { t.artifact_.version = "1.0.0"; },
       "update version 1.0.0 is not newer than the running version 1.0.0", seconds(1800), true},
      {"not on the allowlist",
       [](SchedulerTest& t) { t.env_.update_download_path = [](const std::string&) { return std::optional<fs::path>(); }; },
       "[root-update] URL failed allowlist check: https://download.veltrano.com/indir/veltrano/v1.2.3/veltrano-1.2.3.dmg",
       seconds(1800), true},
      {"session during download", [](SchedulerTest& t) { t.sessions_idle_ = {true, false}; },
       "[root-update] Update check failed: [root-update] Active session started during download, deferring update.",
       seconds(1800), true},
      {"installed", [](SchedulerTest&) {}, "[root-update] Downloaded and verified at ", seconds(1800), true},
  };
  for (const auto& c : cases) {
    // gtest has already run SetUp once; running it per case gives each a new folder and default
    // answers. It has to come before c.set, whose changes it would otherwise undo.
    SetUp();
    c.set(*this);
    ScopedCapture log;
    const CycleOutcome o = run_update_cycle(env_);
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    EXPECT_EQ(o.sleep, c.sleep) << c.name;
    EXPECT_EQ(checks_ > 0, c.checked) << c.name << ": no update request unless enabled";
    EXPECT_EQ(download_dirs(), 0u) << c.name << ": the download folder is always removed";
    // The first answer, true, lets the cycle start and the second, false, comes after the
    // download. So there was an image, and it must be gone without the installer having been
    // called.
    if (std::string(c.name) == "session during download") {
      EXPECT_FALSE(downloaded_.empty());
      EXPECT_FALSE(fs::exists(downloaded_)) << "the image is removed";
      EXPECT_TRUE(installed_.empty());
    }
    if (std::string(c.name) == "installed") {
      EXPECT_EQ(installed_, downloaded_.string() + " 1.2.3");
      struct stat st {};
      // The installer step saw the image in place, so a missing folder here means that it was
      // removed only after that step returned.
      ASSERT_EQ(::stat(downloaded_.parent_path().c_str(), &st), -1) << "removed after the hand-off";
    }
    TearDown();
  }
}

// The planted entry is neither replaced nor removed by a cycle: the second one meets it again and
// fails in the same way. Each failure is an ordinary one, logged once and followed by the
// half-hour sleep.
TEST_F(SchedulerTest, ALockThatIsNotAPrivateRootFileFailsEveryCycle) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  // The first two errors are the system's own texts for ELOOP and EISDIR: the link is not
  // followed, and a folder cannot be opened as the lock file.
  std::vector<Case> cases = {
      {"symlink", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, "Too many levels of symbolic links"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
  };
  // Only root may give a file to another user, so this case is left out in other runs.
  if (::geteuid() == 0) {
    cases.push_back({"other owner",
                     [](const fs::path& p) {
                       std::ofstream(p) << "";
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     "[root-update] update lock is not a root-owned regular file"});
  }
  for (const auto& c : cases) {
    c.plant(env_.lock_path);
    for (int cycle = 0; cycle < 2; ++cycle) {
      ScopedCapture log;
      const CycleOutcome o = run_update_cycle(env_);
      EXPECT_EQ(o.error, c.error) << c.name;
      EXPECT_EQ(o.sleep, seconds(1800)) << c.name;
      EXPECT_EQ(log.count("[root-update] Update check failed: " + c.error), 1u) << c.name;
    }
    // The lock comes before the update request: a cycle that cannot take it asks the server
    // nothing. The count runs over all cases, as SetUp is not repeated.
    EXPECT_EQ(checks_, 0) << c.name;
    fs::remove_all(env_.lock_path);
  }
  // A held lock: the second cycle is refused at once.
  ASSERT_TRUE(run_update_cycle(env_).error.empty());
  struct stat st {};
  // With the plants gone the cycle made the file itself, and the file stays after the cycle. The
  // mask 07777 takes in the set-id and sticky bits, so the mode must be 0600 and nothing more.
  ASSERT_EQ(::stat(env_.lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The inner cycle starts while the outer one is in its settings step and holds the lock. It is
  // refused although both run in one process and one thread, and before it reads the setting, or
  // this lambda would call itself without end. Returning false then ends the outer cycle.
  env_.allow_auto_update = [this] {
    EXPECT_EQ(run_update_cycle(env_).error, "[root-update] another update is already running");
    return false;
  };
  run_update_cycle(env_);
}

TEST_F(SchedulerTest, OnlyOldPrivateRootFoldersOfUpdatesAreCleanedUp) {
  // Makes a folder with a file in it, so that cleaning up has to remove contents too. The mode is
  // set by chmod because the one given at creation passes through the umask.
  auto make = [&](const std::string& name, mode_t mode, std::chrono::seconds age) {
    const fs::path p = env_.tmp_dir / name;
    fs::create_directory(p);
    std::ofstream(p / "f") << "x";
    ::chmod(p.c_str(), mode);
    // Last, because writing the file inside gives the folder a new modification time.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  };
  now_ = std::chrono::system_clock::now();
  // Both prefixes count as folders of updates. The limit lies between 29 and 31 minutes; the
  // minute on each side absorbs the short time that passes between reading now_ and stamping a
  // folder.
  const fs::path gone[] = {make(".veltranodownload-aaaaaa", 0700, seconds(31 * 60)),
                           make(".veltranoupdate-root-bbbbbb", 0700, seconds(31 * 60))};
  // Each of these breaks one rule and keeps the others: the mode is open to other users, the age
  // is two minutes less, or the prefix is another. The root-only entry below has the wrong owner.
  std::vector<fs::path> stay = {make(".veltranodownload-cccccc", 0755, seconds(31 * 60)),
                                make(".veltranodownload-dddddd", 0700, seconds(29 * 60)),
                                make(".other-eeeeee", 0700, seconds(31 * 60))};
  if (::geteuid() == 0) {
    stay.push_back(make(".veltranodownload-ffffff", 0700, seconds(31 * 60)));
    ASSERT_EQ(::chown(stay.back().c_str(), 65534, 65534), 0);
    fs::last_write_time(stay.back(), fs::file_time_type::clock::now() - seconds(31 * 60));
  }
  remove_stale_update_dirs(env_);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : stay) EXPECT_TRUE(fs::exists(p)) << p;
}

// The scheduler's own thread returns within a second of the stop signal, also
// from its day-long sleep, with the production sleep.
TEST_F(SchedulerTest, StopEndsEvenTheLongestSleep) {
  const auto real = process_scheduler_env(nullptr).sleep;
  // The first sleep is recorded with the length asked for but passes at once, so the thread gets
  // to the second without waiting. From there the production sleep runs with its full length and
  // the thread's own stop token.
  env_.sleep = [&](std::stop_token s, std::chrono::nanoseconds d) {
    sleeps_.push_back(d);
    return real(s, sleeps_.size() == 1 ? std::chrono::nanoseconds(0) : d);
  };
  allow_ = false;
  std::atomic<bool> done{false};
  // jthread hands its stop token to a callable that accepts one, so request_stop() below reaches
  // the scheduler and the sleep it is in.
  std::jthread t([&](std::stop_token s) {
    run_update_scheduler(env_, s);
    done = true;
  });
  while (sleeps_.size() < 2) std::this_thread::yield();
  EXPECT_EQ(sleeps_.back(), seconds(86400));
  // Taken before the stop is asked for, so the second allowed covers waking up, leaving the loop
  // and the join.
  const auto asked = std::chrono::steady_clock::now();
  t.request_stop();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(1));
}

// One whole cycle over the network steps of the product: the signed metadata
// (a test key) and the image come from an HTTPS file server, the image is
// verified in a private mktemp folder, and the installer gets exactly the
// signed bytes, after which the folder is gone.
class SchedulerOverHttpsTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_GE(sodium_init(), 0);
    auto s = testing::trusted_file_server(root_, env_);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    // A new key pair for each test. It has to exist before keys_ and update_ are filled, since the
    // trusted key carries the public half.
    crypto_sign_keypair(pk_.data(), sk_.data());
    keys_.push_back(TrustedUpdateKey{"testsigner-2026", "ed25519", pk_});
    update_ = UpdateServer{server_->base_url() + "/indir/", keys_};
  }
  void TearDown() override {
    // sodium_memzero is used because a plain memset before the memory is given up may be optimised
    // away.
    sodium_memzero(sk_.data(), sk_.size());
    server_->stop();
    env_.restore();
    kmrs_http::reset_tls_cache();
    LinkFixture::TearDown();
  }
  // Serves a release as three documents: the metadata, its detached signature and the image. Size
  // and digest in the metadata are computed from the image passed in, so the three agree for any
  // content.
  void publish(const std::string& image) {
    uint8_t d[32];
    crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(image.data()), image.size());
    // Two hex digits for each of the 32 digest bytes and one terminating zero.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    const std::string folder = update_.base_url + "veltrano/v1.2.3/";
    nlohmann::ordered_json a = {{"platform", "macos"}, {"arch", "aarch64"}, {"format", "dmg"},
                                {"url", folder + "veltrano-1.2.3.dmg"}, {"file_name", "veltrano-1.2.3.dmg"},
                                {"size", image.size()}, {"sha256", hex}};
    const std::string md =
        nlohmann::ordered_json{{"schema_version", 1}, {"app", "veltrano"}, {"package_id", "veltrano"},
                               {"version", "1.2.3"}, {"release_id", "v1.2.3"}, {"published_at", "now"},
                               {"signature_key_id", "testsigner-2026"}, {"artifacts", nlohmann::ordered_json::array({a})}}
            .dump();
    // The signature covers the context bytes followed by the metadata text. md is dumped once and
    // the same string is signed and served; a second dump with other spacing or key order would no
    // longer match the signature.
    std::vector<uint8_t> msg(kUpdateSignatureContext.begin(), kUpdateSignatureContext.end());
    msg.insert(msg.end(), md.begin(), md.end());
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk_.data());
    const std::string sig_doc = nlohmann::ordered_json{{"schema_version", 1}, {"algorithm", "ed25519"},
                                                       {"key_id", "testsigner-2026"},
                                                       {"signature", common::base64_encode(sig, common::Base64Kind::kStandard)}}
                                    .dump();
    auto route = [&](const std::string& path, const std::string& body) {
      testing::FileRoute r;
      r.body = body;
      server_->route(path, r);
    };
    route("/indir/veltrano/v1.2.3/guncelleme.json", md);
    route("/indir/veltrano/v1.2.3/guncelleme.json.sig", sig_doc);
    route("/indir/veltrano/v1.2.3/veltrano-1.2.3.dmg", image);
  }

  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<testing::FileServer> server_;
  // The Ed25519 key lengths of libsodium: 32 bytes public, 64 bytes secret.
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
  std::vector<TrustedUpdateKey> keys_;
  UpdateServer update_;
};

TEST_F(SchedulerOverHttpsTest, ASignedReleaseReachesTheInstallerVerified) {
  const std::string image(50000, 'i');
  publish(image);
  const fs::path tmp = fs::path(root_) / "tmp";
  fs::create_directories(tmp);
  // Starts from the process's own environment and replaces the paths, the settings and the
  // addresses. The download step and the system commands stay as they are, which is what this test
  // is about.
  auto env = process_scheduler_env(nullptr);
  env.lock_path = fs::path(root_) / "update.lock";
  env.tmp_dir = tmp;
  env.root_uid = ::geteuid();
  env.no_active_sessions = [] { return true; };
  env.allow_auto_update = [] { return true; };
  env.app_name = [] { return std::string("Veltrano"); };
  env.check_software_update = [] { return kmr_common::Status(); };
  env.software_update_url = [] { return std::string("https://download.veltrano.com/indir/veltrano/v1.2.3"); };
  // The release URL names the public host, but the documents are served only by the local server,
  // whose base address and test key update_ carries.
  env.fetch_update_metadata = [this](const std::string& url) {
    return fetch_update_metadata(url, own_artifact_selector(), update_);
  };
  // Gives the bare file name, with no folder before it; an empty optional is a refusal.
  env.update_download_path = [this](const std::string& url) -> std::optional<fs::path> {
    auto name = update_file_name_for_url(url, update_);
    return name ? std::optional<fs::path>(*name) : std::nullopt;
  };
  std::string got;
  fs::path image_path;
  env.root_update_check = [&](const fs::path& p, const std::string& version) {
    image_path = p;
    std::ifstream in(p, std::ios::binary);
    // The bytes have to be read inside the step, as the folder no longer exists when the cycle
    // returns.
    got = std::string(std::istreambuf_iterator<char>(in), {}) + "|" + version;
    struct stat st {};
    EXPECT_EQ(::stat(p.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the download folder is private";
    return kmr_common::Status();
  };
  const CycleOutcome o = run_update_cycle(env);
  EXPECT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.sleep, seconds(1800));
  EXPECT_EQ(got, image + "|1.2.3");
  EXPECT_TRUE(image_path.parent_path().filename().string().starts_with(".veltranodownload-"));
  EXPECT_FALSE(fs::exists(image_path.parent_path()));
}

// Root's allowlist check touches no file: whatever a user planted under the
// old shared name in /tmp, an allowed URL passes and the plant stays as it was.
TEST(SchedulerAllowlist, APlantedDownloadNameInTmpDeniesNothing) {
  // The test writes to a fixed name directly under /tmp, so it runs only where /tmp belongs to the
  // test alone; otherwise the reason text is given as the skip message.
  if (const auto& why = testing::private_tmp(); !why.empty()) GTEST_SKIP() << why;
  const std::string url = "https://download.veltrano.com/indir/veltrano/v1.2.3/veltrano-1.2.3.dmg";
  const fs::path planted = "/tmp/.veltrano-download-" + std::to_string(::geteuid());
  auto env = process_scheduler_env(nullptr);
  // A link to a folder, a plain file, and a folder that another user owns and everyone may write
  // to.
  const std::function<void()> plants[] = {
      [&] { fs::create_directory_symlink("/etc", planted); },
      [&] { std::ofstream(planted) << "x"; },
      [&] {
        fs::create_directory(planted);
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
      },
  };
  for (size_t i = 0; i < std::size(plants); ++i) {
    plants[i]();
    struct stat before {};
    // lstat and not stat, so that for the first plant the link itself is compared and not /etc.
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    EXPECT_EQ(env.update_download_path(url), std::optional<fs::path>("veltrano-1.2.3.dmg")) << i;
    EXPECT_FALSE(env.update_download_path("https://download.veltrano.com/indir/other/v1/a.dmg").has_value()) << i;
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << i;
    EXPECT_EQ(after.st_uid, before.st_uid) << i;
    // Removes a link without touching its target, and the planted folder is empty, so a plain
    // remove is enough for all three.
    fs::remove(planted);
  }
}

}  // namespace
}  // namespace marivolte::updater
