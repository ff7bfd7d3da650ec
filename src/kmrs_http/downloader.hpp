// Background downloads for the UI: a table of jobs keyed by a text id, each
// running on a thread of its own until its body ends, fails or is cancelled.
// The UI polls a job's state as JSON ("download-data-"), cancels it, or
// removes it from the table.
//
// Lifecycle: create_job() inserts a job and starts its thread; the thread
// writes the job's progress, its error, or (after a cancel) removes the job
// and its partial file. cancel() and remove() never block on the network.
// The destructor cancels every job and joins every thread. One process-wide
// instance serves the core (downloader()); tests make their own.
//
// Threads: every method may be called from any thread; one mutex guards the
// table and is never held across a network or file wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/stream_transfer.hpp"

namespace marivolte::kmrs_http {

struct DownloadState {
  std::vector<uint8_t> data;  // only once finished, and only without a path
  std::optional<std::string> path;
  uint64_t total_size = 0;
  uint64_t downloaded_size = 0;
  bool finished = false;
  std::optional<std::string> error;
  // {"data":[..],"path":..,"total_size":..,"downloaded_size":..,"finished":..,"error":..}
  std::string to_json() const;
};

struct DownloadRequest {
  std::string id;
  std::string url;
  std::optional<std::filesystem::path> path;  // none: kept in memory
  uint64_t total_size = 0;
  // What identifies the requested artefact (its SHA-256); a repeated request
  // for the id must name the same one.
  std::string artifact;
};

class Downloader {
 public:
  Downloader() = default;
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // A running or finished job with the same id, path, size and artefact is
  // reused; one that failed is replaced (a stale file at another path is
  // removed); any other job with the id is an error. A file at the target
  // path is removed before the download starts from its first byte.
  kmr_common::Result<std::string> create_job(const DownloadRequest& req);
  // The job stays in the table; its thread removes it when the run stops early.
  void cancel(const std::string& id);
  // The job leaves the table; its running download stops at its next wait.
  // The file is left in place.
  void remove(const std::string& id);
  kmr_common::Result<DownloadState> get_state(const std::string& id) const;

  struct RunResult {
    bool read_to_end = false;
  };
  // The download itself, on the job's thread. Public for the thread body only.
  kmr_common::Result<RunResult> run(const DownloadRequest& req, const std::shared_ptr<CancelSignal>& cancel);

 private:
  struct Job {
    std::string id;
    std::vector<uint8_t> data;
    std::string artifact;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> error;
    uint64_t total_size = 0;
    uint64_t downloaded_size = 0;
    bool finished = false;
    CancelSender cancel;
  };

  void download_thread(DownloadRequest req, std::shared_ptr<CancelSignal> cancel);
  void reap_finished_threads();

  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;
  std::mutex threads_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;
};

// The table of this process.
Downloader& downloader();

}  // namespace marivolte::kmrs_http
