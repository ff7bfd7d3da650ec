#include "updater/scheduler.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/process.hpp"
#include "common/text.hpp"
#include "kmr_common/base/build_info.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "updater/active_connections.hpp"
#include "updater/artifact.hpp"
#include "updater/download.hpp"
#include "updater/update_check.hpp"

namespace marivolte::updater {

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;
using std::chrono::seconds;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::updater"};

std::string os_error() { return std::strerror(errno); }

std::string trimmed(std::string_view s) { return std::string(marivolte::common::trim(s)); }

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

void remove_dir_warned(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) KMR_LOG_WARN(logger, "[root-update] Failed to remove temp dir {}: {}", dir.string(), ec.message());
}

// The cycle's lock: held while the descriptor is open.
kmr_common::Result<common::OwnedFd> take_update_lock(const UpdateSchedulerEnv& env) {
  common::OwnedFd fd(::open(env.lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.fd < 0) return make_error(os_error());
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return make_error(os_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != env.root_uid) {
    return make_error("[root-update] update lock is not a root-owned regular file");
  }
  if (::fchmod(fd.fd, 0600) != 0) return make_error(os_error());
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return make_error("[root-update] another update is already running");
    return make_error(os_error());
  }
  return fd;
}

kmr_common::Result<fs::path> make_download_dir(const UpdateSchedulerEnv& env) {
  const std::string templ = (env.tmp_dir / ".veltranodownload-XXXXXX").string();
  KMR_TRY_ASSIGN(auto out, env.commands->capture({"/usr/bin/mktemp", "-d", templ}, std::chrono::seconds(30)));
  if (out.exit_code != 0) {
    return make_error("[root-update] Failed to create private download directory: " + trimmed(out.out));
  }
  if (!kmr_common::is_valid_utf8(out.out)) return make_error("[root-update] mktemp output error: invalid UTF-8 sequence");
  const std::string dir = trimmed(out.out);
  if (dir.empty()) return make_error("[root-update] mktemp returned an empty download directory");
  if (::chmod(dir.c_str(), 0700) != 0) return make_error(os_error());
  return fs::path(dir);
}

// The cycle's steps after the lock; the error fails the cycle.
kmr_common::Result<seconds> locked_cycle(const UpdateSchedulerEnv& env) {
  if (!env.allow_auto_update()) {
    KMR_LOG_INFO(logger, "[root-update] Auto update is disabled, skipping.");
    return seconds(kNoUpdateRetry);
  }
  if (env.app_name() != "Veltrano") {
    KMR_LOG_INFO(logger, "[root-update] Custom client detected, skipping stock update.");
    return seconds(kNoUpdateRetry);
  }
  remove_stale_update_dirs(env);
  if (auto c = env.check_software_update(); !c.ok()) {
    return make_error("[root-update] Failed to check for software update: " + c.error());
  }
  const std::string release = env.software_update_url();
  if (release.empty()) {
    KMR_LOG_INFO(logger, "[root-update] No update available.");
    return seconds(kNoUpdateRetry);
  }
  KMR_TRY_ASSIGN(VerifiedArtifact artifact, env.fetch_update_metadata(release));
  KMR_TRY(check_newer_release(artifact.version));
  KMR_LOG_INFO(logger, "[root-update] New version: {}, downloading from {}", artifact.version, artifact.url);
  if (!env.update_download_path(artifact.url)) {
    return make_error("[root-update] URL failed allowlist check: " + artifact.url);
  }
  KMR_TRY_ASSIGN(fs::path dir, make_download_dir(env));
  const fs::path dest = dir / artifact.file_name;
  if (auto d = env.download_update_artifact(artifact.url, dest, artifact.size, artifact.sha256); !d.ok()) {
    remove_dir_warned(dir);
    return make_error(d.error());
  }
  KMR_LOG_INFO(logger, "[root-update] Downloaded and verified at {}", dest.string());
  if (!env.no_active_sessions()) {
    remove_dir_warned(dir);
    return make_error("[root-update] Active session started during download, deferring update.");
  }
  auto installed = env.root_update_check(dest, artifact.version);
  remove_dir_warned(dir);
  if (!installed.ok()) return make_error(installed.error());
  return seconds(kFailedCycleRetry);
}

}  // namespace

Status check_newer_release(std::string_view version) {
  if (kmr_common::get_version_number(version) > kmr_common::get_version_number(kmr_common::kBuildVersion)) return {};
  return make_error("update version " + std::string(version) + " is not newer than the running version " +
                    std::string(kmr_common::kBuildVersion));
}

void remove_stale_update_dirs(const UpdateSchedulerEnv& env) {
  std::error_code ec;
  fs::directory_iterator it(env.tmp_dir, ec);
  if (ec) return;
  const auto now = env.now();
  for (const auto& entry : it) {
    const fs::path p = entry.path();
    const std::string name = p.filename().string();
    if (!name.starts_with(".veltranoupdate-root-") && !name.starts_with(".veltranodownload-")) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != env.root_uid) continue;
    const auto mtime = mtime_of(st);
    if (mtime > now || now - mtime < seconds(kStaleTempDirAge)) continue;
    fs::remove_all(p, ec);
    if (ec) KMR_LOG_WARN(logger, "[root-update] Failed to remove stale temp dir {}: {}", p.string(), ec.message());
  }
}

bool wait_out_failure_marker(const UpdateSchedulerEnv& env, std::stop_token stop) {
  struct stat st {};
  if (::stat(env.failure_marker.c_str(), &st) != 0) return true;
  const auto now = env.now();
  const auto mtime = mtime_of(st);
  std::chrono::nanoseconds wait = seconds(kFailureMarkerBackoff);
  if (mtime <= now) wait = std::max(std::chrono::nanoseconds(0), seconds(kFailureMarkerBackoff) - (now - mtime));
  if (wait > std::chrono::nanoseconds(0)) {
    KMR_LOG_INFO(logger, "[root-update] Previous update failed; retrying in {} seconds.",
                 std::chrono::duration_cast<seconds>(wait).count());
    if (!env.sleep(stop, wait)) return false;
  }
  if (::unlink(env.failure_marker.c_str()) == 0) {
    KMR_LOG_INFO(logger, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    KMR_LOG_WARN(logger, "[root-update] Failed to clear failure marker: {}", os_error());
  }
  return true;
}

CycleOutcome run_update_cycle(const UpdateSchedulerEnv& env) {
  KMR_LOG_INFO(logger, "[root-update] Running scheduled update check...");
  if (!env.no_active_sessions()) {
    KMR_LOG_INFO(logger, "[root-update] Active session in progress, retrying in 10 min.");
    return {seconds(kActiveSessionRetry), {}};
  }
  kmr_common::Result<seconds> r = make_error("");
  {
    auto lock = take_update_lock(env);
    r = lock.ok() ? locked_cycle(env) : kmr_common::Result<seconds>(make_error(lock.error()));
  }  // the lock is released here, before the sleep
  if (r.ok()) return {*r, {}};
  KMR_LOG_ERROR(logger, "[root-update] Update check failed: {}", r.error());
  return {seconds(kFailedCycleRetry), r.error()};
}

void run_update_scheduler(const UpdateSchedulerEnv& env, std::stop_token stop) {
  KMR_LOG_INFO(logger, "[root-update] Auto-update scheduler thread started.");
  if (!env.sleep(stop, seconds(kSchedulerStartDelay))) return;
  if (!wait_out_failure_marker(env, stop)) return;
  while (!stop.stop_requested()) {
    const CycleOutcome o = run_update_cycle(env);
    if (!env.sleep(stop, o.sleep)) return;
  }
}

UpdateSchedulerEnv process_scheduler_env(
    std::function<Status(const fs::path&, const std::string&)> root_update_check) {
  UpdateSchedulerEnv env;
  env.failure_marker = "/root/.veltranoupdate_failed";
  env.lock_path = "/run/veltrano-update.lock";
  env.tmp_dir = "/tmp";
  env.now = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](std::stop_token stop, std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  };
  env.no_active_sessions = [] { return no_user_has_active_connections(); };
  env.allow_auto_update = [] { return kmr_common::config::Config::get_bool_option("allow-auto-update"); };
  env.app_name = [] { return kmr_common::config::APP_NAME().get(); };
  env.check_software_update = [] { return check_software_update(); };
  env.software_update_url = [] { return software_update_url(); };
  env.fetch_update_metadata = [](const std::string& url) {
    return fetch_update_metadata(url, own_artifact_selector());
  };
  // Root downloads into a fresh folder of its own: the allowlist is all it asks here.
  env.update_download_path = [](const std::string& url) -> std::optional<fs::path> {
    auto name = update_file_name_for_url(url);
    if (!name) return std::nullopt;
    return fs::path(*name);
  };
  env.download_update_artifact = [](const std::string& url, const fs::path& dest, uint64_t size,
                                    const std::string& sha256) {
    return download_update_artifact(url, dest, size, sha256);
  };
  env.root_update_check = std::move(root_update_check);
  env.commands = platform::make_system_commands();
  return env;
}

}  // namespace marivolte::updater
