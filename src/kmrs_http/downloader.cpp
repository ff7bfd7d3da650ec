#include "kmrs_http/downloader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "kmr_common/log/log.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::downloader"};

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(os_error(errno));
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string percentage(uint64_t done, uint64_t total) {
  if (total == 0) return "0";
  return fmt::format("{:.2f}", static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

}  // namespace

std::string DownloadState::to_json() const {
  nlohmann::ordered_json j;
  j["data"] = data;
  j["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  j["total_size"] = total_size;
  j["downloaded_size"] = downloaded_size;
  j["finished"] = finished;
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a path that is not UTF-8
  }
}

Downloader& downloader() {
  static Downloader d;
  return d;
}

Downloader::~Downloader() {
  std::map<std::string, Job> gone;
  {
    std::lock_guard g(mu_);
    gone.swap(jobs_);
  }
  gone.clear();  // closes every cancel channel
  std::vector<Worker> workers;
  {
    std::lock_guard g(threads_mu_);
    workers.swap(threads_);
  }
  for (auto& w : workers) w.thread.join();
}

void Downloader::reap_finished_threads() {
  std::vector<Worker> done;
  {
    std::lock_guard g(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w.thread.join();
}

Result<std::string> Downloader::create_job(const DownloadRequest& req) {
  reap_finished_threads();
  CancelSender sender;
  auto receiver = sender.receiver();
  {
    std::lock_guard g(mu_);
    if (auto it = jobs_.find(req.id); it != jobs_.end()) {
      Job& old = it->second;
      if (!old.error) {
        if (old.path == req.path && old.total_size == req.total_size && old.artifact == req.artifact) return req.id;
        return make_error("Existing download job does not match requested artifact");
      }
      const auto old_path = old.path;
      jobs_.erase(it);
      if (old_path && old_path != req.path) {
        std::error_code ec;
        std::filesystem::remove(*old_path, ec);
        if (ec) KMR_LOG_WARN(logger, "Failed to remove stale download file {}: {}", old_path->string(), ec.message());
      }
    }
    if (req.path) {
      std::error_code ec;
      std::filesystem::remove(*req.path, ec);
      if (ec) return make_error(ec.message());
      if (req.path->has_parent_path()) {
        std::filesystem::create_directories(req.path->parent_path(), ec);
        if (ec) return make_error(ec.message());
      }
    }
    Job job;
    job.id = req.id;
    job.artifact = req.artifact;
    job.path = req.path;
    job.total_size = req.total_size;
    job.cancel = std::move(sender);
    jobs_.emplace(req.id, std::move(job));
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(threads_mu_);
  threads_.push_back(Worker{std::thread([this, req, receiver, done] {
                              download_thread(req, receiver);
                              *done = true;
                            }),
                            done});
  return req.id;
}

void Downloader::cancel(const std::string& id) {
  std::lock_guard g(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.cancel.send();
}

void Downloader::remove(const std::string& id) {
  std::lock_guard g(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) jobs_.erase(it);
}

Result<DownloadState> Downloader::get_state(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return make_error("Downloader not found");
  const Job& j = it->second;
  DownloadState s;
  if (j.finished && !j.path) s.data = j.data;
  if (j.path) s.path = j.path->string();
  s.total_size = j.total_size;
  s.downloaded_size = j.downloaded_size;
  s.finished = j.finished;
  s.error = j.error;
  return s;
}

Result<Downloader::RunResult> Downloader::run(const DownloadRequest& req,
                                              const std::shared_ptr<CancelSignal>& cancel) {
  // No time-out anywhere: a stalled download waits for its cancel.
  KMR_TRY_ASSIGN(StrictTls strict, strict_tls_for_url(req.url, cancel, 0));
  if (strict.cancelled) return RunResult{false};
  const TlsChoice tls = strict.tls;

  // Mutations of this run's own job: one replaced under the same id is another's.
  auto with_job = [&](auto&& fn) -> Status {
    std::lock_guard g(mu_);
    auto it = jobs_.find(req.id);
    if (it == jobs_.end() || it->second.cancel.receiver() != cancel) return make_error("Downloader not found");
    fn(it->second);
    return {};
  };

  Fd file;
  bool opened = false;
  auto open_target = [&]() -> Status {
    if (opened || !req.path) return {};
    opened = true;
    file.fd = ::open(req.path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) return make_error(os_error(errno));
    return {};
  };
  uint64_t so_far = 0;
  auto on_chunk = [&](std::string_view chunk) -> Status {
    KMR_TRY(open_target());
    if (chunk.size() > std::numeric_limits<uint64_t>::max() - so_far) return make_error("Download size overflow");
    const uint64_t next = so_far + chunk.size();
    if (next > req.total_size) {
      return make_error("Download size exceeds expected size: expected " + std::to_string(req.total_size) +
                        ", got " + std::to_string(next));
    }
    if (req.path) {
      KMR_TRY(write_all(file.fd, chunk));
    } else {
      KMR_TRY(with_job([&](Job& j) { j.data.insert(j.data.end(), chunk.begin(), chunk.end()); }));
    }
    so_far = next;
    return with_job([&](Job& j) { j.downloaded_size = next; });
  };
  StreamRequest get;
  get.url = req.url;
  get.tls = tls;
  get.https_only = true;
  StreamOutcome o = stream_request(get, cancel, on_chunk);
  if (o.end == StreamEnd::kCancelled) return RunResult{false};
  if (o.callback_error) return make_error(*o.callback_error);
  if (!o.end) {
    if (o.status != 0) KMR_LOG_ERROR(logger, "Download {} failed: {}", req.id, o.error.text);
    return make_error(o.error.text);
  }
  KMR_TRY(open_target());
  if (file.fd >= 0) {
    if (::fsync(file.fd) != 0 && errno != EINVAL) return make_error(os_error(errno));
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return make_error(os_error(errno));
  }
  if (so_far != req.total_size) {
    return make_error("Download size mismatch: expected " + std::to_string(req.total_size) + ", got " +
                      std::to_string(so_far));
  }
  KMR_TRY(with_job([](Job& j) { j.finished = true; }));
  return RunResult{true};
}

void Downloader::download_thread(DownloadRequest req, std::shared_ptr<CancelSignal> cancel) {
  auto r = run(req, cancel);
  std::lock_guard g(mu_);
  auto it = jobs_.find(req.id);
  const bool own = it != jobs_.end() && it->second.cancel.receiver() == cancel;
  if (!r.ok()) {
    KMR_LOG_ERROR(logger, "Download {}, failed: {}", req.id, r.error());
    if (own) it->second.error = r.error();
    return;
  }
  const uint64_t done = own ? it->second.downloaded_size : 0, total = own ? it->second.total_size : 0;
  KMR_LOG_INFO(logger, "Download {} end, {}/{}, {} %", req.id, done, total, percentage(done, total));
  if (r->read_to_end) return;
  // A job replaced under the same id owns the path now; otherwise the partial file goes.
  const bool replaced = it != jobs_.end() && !own;
  if (own) jobs_.erase(it);
  if (req.path && !replaced) {
    std::error_code ec;
    std::filesystem::remove(*req.path, ec);
  }
}

}  // namespace marivolte::kmrs_http
