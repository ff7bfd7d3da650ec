// Recording doubles of the file jobs' UI and session interfaces, and the
// part of the session loop that drives the jobs in tests.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/file_jobs.hpp"
#include "tests/fakes/file_transfer_peer.hpp"

namespace marivolte::client::testing {

namespace asio = boost::asio;
using fakes::FilePeer;
using fakes::Inbox;
using fakes::yield;

struct JobEvent {
  std::string kind;  // "done", "error"
  int32_t id = 0;
  int32_t file_num = 0;
  std::string error;
  friend bool operator==(const JobEvent&, const JobEvent&) = default;
  friend std::ostream& operator<<(std::ostream& o, const JobEvent& e) {
    return o << e.kind << "(" << e.id << ", " << e.file_num << (e.error.empty() ? "" : ", " + e.error) << ")";
  }
};

class RecordingUi : public FileJobsUi {
 public:
  void job_done(int32_t id, int32_t n) override { events.push_back({"done", id, n, ""}); }
  void job_error(int32_t id, const std::string& e, int32_t n) override { events.push_back({"error", id, n, e}); }
  void job_progress(int32_t id, int32_t, double speed, double) override { progress.emplace_back(id, speed); }
  void update_folder_files(int32_t id, const std::vector<kmr::FileEntry>& entries, const std::string&, bool,
                           bool) override {
    folders.emplace_back(id, entries.size());
  }
  void update_empty_dirs(const kmr::ReadEmptyDirsResponse&) override {}
  void override_file_confirm(int32_t id, int32_t n, const std::string& to, bool upload, bool identical) override {
    questions.push_back({id, n, to, upload, identical});
  }
  bool has(const JobEvent& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  bool any_for(int32_t id) const {
    return std::any_of(events.begin(), events.end(), [&](const JobEvent& e) { return e.id == id; });
  }

  struct Question {
    int32_t id, file_num;
    std::string to;
    bool upload, identical;
  };
  std::vector<JobEvent> events;
  std::vector<std::pair<int32_t, double>> progress;
  std::vector<std::pair<int32_t, size_t>> folders;
  std::vector<Question> questions;
};

class FakeSession : public FileJobsSession {
 public:
  std::string version = "1.4.2";
  std::string platform = "Linux";
  bool peer_info = true;
  kmr_common::config::PeerConfig stored;
  int saves = 0;
  std::deque<FileCommand> commands;

  std::string peer_version() const override { return version; }
  std::string peer_platform() const override { return platform; }
  bool has_peer_info() const override { return peer_info; }
  kmr_common::config::PeerConfig load_peer_config() override { return stored; }
  void save_config(const kmr_common::config::PeerConfig& c) override {
    stored = c;
    ++saves;
  }
  bool queue_command(FileCommand c) override {
    commands.push_back(std::move(c));
    return true;
  }
};

// The session loop's part for files, as far as the tests need it: peer
// messages, queued commands and upload steps, until `stop` holds or the
// stream ends.
inline asio::awaitable<void> drive(FileJobs& jobs, Inbox& in, FakeSession& session, std::function<bool()> stop) {
  for (;;) {
    if (stop()) co_return;
    if (auto m = in.try_next()) {
      if (m->has_file_response()) co_await jobs.handle_file_response(std::move(m->mut_file_response()));
      if (m->has_file_action()) co_await jobs.handle_file_action(std::move(m->mut_file_action()));
      continue;
    }
    if (!session.commands.empty()) {
      FileCommand c = std::move(session.commands.front());
      session.commands.pop_front();
      co_await jobs.handle_command(std::move(c));
      continue;
    }
    if (jobs.uploading()) {
      auto op = jobs.upload_step();
      if (!(co_await std::move(op)).ok()) co_return;
      co_await yield();
      continue;
    }
    if (in.ended()) co_return;
    co_await in.wait();
  }
}

}  // namespace marivolte::client::testing
