#include "client/file_jobs.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/fs/listing.hpp"
#include "base/fs/rules.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/file_transfer_rules.hpp"
#include "protocol/version.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

namespace asio = boost::asio;
namespace bfs = ::base::fs;
namespace stdfs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bfs::TransferJob* find_job(std::vector<bfs::TransferJob>& jobs, int32_t id) {
  for (auto& j : jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

}  // namespace

// ---- TransferJobMeta ----

std::string TransferJobMeta::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["remote"] = remote;
  j["to"] = to;
  j["show_hidden"] = show_hidden;
  j["file_num"] = file_num;
  j["is_remote"] = is_remote;
  try {
    // A name that is not UTF-8 is kept in its lossy form rather than lost.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

Result<TransferJobMeta> TransferJobMeta::from_json(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return make_error("invalid transfer job: not a JSON object");
  TransferJobMeta m;
  const auto get = [&](const char* key, auto& out, auto is_type) -> Status {
    auto it = j.find(key);
    if (it == j.end() || !is_type(*it)) return make_error(std::string("invalid transfer job: ") + key);
    it->get_to(out);
    return {};
  };
  const auto is_int32 = [](const nlohmann::json& v) {
    if (!v.is_number_integer()) return false;
    const auto n = v.get<int64_t>();
    return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
  };
  const auto is_text = [](const nlohmann::json& v) { return v.is_string(); };
  const auto is_bool = [](const nlohmann::json& v) { return v.is_boolean(); };
  KMR_TRY(get("id", m.id, is_int32));
  KMR_TRY(get("remote", m.remote, is_text));
  KMR_TRY(get("to", m.to, is_text));
  KMR_TRY(get("show_hidden", m.show_hidden, is_bool));
  KMR_TRY(get("file_num", m.file_num, is_int32));
  KMR_TRY(get("is_remote", m.is_remote, is_bool));
  return m;
}

// ---- Local operations ----

namespace fs {

kmr::Message new_receive_message(int32_t id, std::string path, std::vector<kmr::FileEntry> files, int32_t file_num,
                                 uint64_t total_size) {
  kmr::FileAction a;
  kmr::FileTransferReceiveRequest& r = a.mut_receive();
  r.id = id;
  r.path = std::move(path);
  r.files = std::move(files);
  r.file_num = file_num;
  r.total_size = total_size;
  kmr::Message m;
  m.set_file_action(std::move(a));
  return m;
}

}  // namespace fs

kmr::Message new_file_action_message(kmr::FileAction action) {
  kmr::Message m;
  m.set_file_action(std::move(action));
  return m;
}

kmr::Message new_file_action_message(kmr::FileTransferSendConfirmRequest request) {
  return base::fs::new_send_confirm_message(std::move(request));
}

std::string join_path_if_not_empty(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  return (stdfs::path(dir) / name).string();
}

void set_resume_finished_size(bfs::TransferJob& job) {
  if (!job.is_resume || job.file_num <= 0) return;
  uint64_t sum = 0;
  const size_t n = std::min(job.files.size(), static_cast<size_t>(job.file_num));
  for (size_t i = 0; i < n; ++i) sum = saturating_add(sum, job.files[i].size);
  job.finished_size = sum;
}

// ---- FileJobs ----

FileJobs::FileJobs(kmr_common::Stream& peer, FileJobsUi& ui, FileJobsSession& session, Clock clock)
    : peer_(peer), ui_(ui), session_(session), clock_(std::move(clock)), last_progress_(clock_()) {}

bool FileJobs::overwrite_detection() const {
  return protocol::uses_digest_step(session_.peer_version(), kmr::FileTransferSendRequest::FileType::Generic);
}

bool FileJobs::peer_is_windows() const { return session_.peer_platform() == "Windows"; }

std::string FileJobs::path_sep(bool is_remote) const { return is_remote && peer_is_windows() ? "\\" : "/"; }

std::chrono::milliseconds FileJobs::timer_period() const {
  return read_jobs_.empty() ? std::chrono::milliseconds(kIdlePeriod) : kBusyPeriod;
}

asio::awaitable<void> FileJobs::send(kmr::Message m) {
  auto op = peer_.send(m);
  const Status s = co_await std::move(op);
  if (!s.ok()) KMR_LOG_DEBUG(logger, "{}, send file message, {}:{}", s.error(), __FILE__, __LINE__);
}

asio::awaitable<void> FileJobs::handle_command(FileCommand command) {
  if (auto* c = std::get_if<SendFiles>(&command)) {
    co_await send_files(*c, false);
  } else if (auto* a = std::get_if<AddJob>(&command)) {
    co_await send_files(*a, true);
  } else if (auto* r = std::get_if<ResumeJob>(&command)) {
    co_await resume_job(*r);
  } else if (auto* o = std::get_if<SetConfirmOverrideFile>(&command)) {
    co_await confirm_override(*o);
  } else if (auto* x = std::get_if<CancelJob>(&command)) {
    co_await cancel_job(x->id);
  } else if (auto* d = std::get_if<RemoveDirAll>(&command)) {
    co_await remove_dir_all(*d);
  } else if (auto* n = std::get_if<SetNoConfirm>(&command)) {
    if (auto it = remove_jobs_.find(n->id); it != remove_jobs_.end()) it->second.no_confirm = true;
  } else if (std::holds_alternative<ConfirmDeleteFiles>(command)) {
    // The UI's own bookkeeping; nothing to do here.
  } else if (auto* rd = std::get_if<RemoveDir>(&command)) {
    kmr::FileAction action;
    auto& remove = action.mut_remove_dir();
    remove.id = rd->id;
    remove.path = rd->path;
    remove.recursive = true;
    co_await send(new_file_action_message(std::move(action)));
  } else if (auto* rf = std::get_if<RemoveFile>(&command)) {
    co_await remove_file(*rf);
  } else if (auto* cd = std::get_if<CreateDir>(&command)) {
    co_await create_dir(*cd);
  } else if (auto* rn = std::get_if<RenameFile>(&command)) {
    co_await rename_file(*rn);
  }
}

asio::awaitable<void> FileJobs::send_files(const SendFiles& c, bool waiting) {
  const bool detection = overwrite_detection();
  if (c.is_remote) {
    if (waiting) {
      KMR_LOG_DEBUG(logger, "new write waiting job {}, write to {} from remote {}", c.id, c.to, c.path);
    } else {
      KMR_LOG_INFO(logger, "send files, is remote true");
      KMR_LOG_DEBUG(logger, "New job {}, write to {} from remote {}", c.id, c.to, c.path);
    }
    std::string to = c.to;
    if (c.file_type == FileType::Generic) {
      if (!waiting) {
        if (auto s = bfs::check_download_file_name(c.path, peer_is_windows()); !s.ok()) {
          handle_job_status(c.id, -1, s.error());
          co_return;
        }
      }
    } else {
      to.clear();
    }
    // A document to print arrives in memory; it is no file of ours.
    bfs::DataSource target = c.file_type == FileType::Printer ? bfs::DataSource(bfs::MemoryCursor{})
                                                               : bfs::DataSource(bfs::FilePath{to});
    bfs::TransferJob job = bfs::TransferJob::new_write(c.id, c.file_type, c.path, std::move(target), c.file_num,
                                                       c.include_hidden, true, detection);
    job.is_last_job = waiting;
    accepted_lists_.erase(c.id);
    write_jobs_.push_back(std::move(job));
    if (!waiting) co_await send(bfs::new_send_message(c.id, c.file_type, c.path, c.file_num, c.include_hidden));
    co_return;
  }
  if (!waiting) KMR_LOG_INFO(logger, "send files, is remote false");
  // The walk of the local tree reads the disk.
  auto op = pool_.run([c, detection] {
    return bfs::TransferJob::new_read(c.id, c.file_type, c.to, bfs::FilePath{c.path}, c.file_num, c.include_hidden,
                                      false, detection);
  });
  auto made = co_await std::move(op);
  if (!made.ok()) {
    handle_job_status(c.id, -1, made.error());
    co_return;
  }
  bfs::TransferJob job = std::move(made).value();
  KMR_LOG_DEBUG(logger, "{} {}, read {} to remote {}, {} files", waiting ? "new read waiting job" : "New job", c.id,
                c.path, c.to, job.files.size());
  ui_.update_folder_files(c.id, job.files, c.path, false, true);
  job.is_last_job = waiting;
  const uint64_t total = job.total_size;
  std::vector<kmr::FileEntry> files = job.files;
  read_jobs_.push_back(std::move(job));
  if (!waiting) co_await send(fs::new_receive_message(c.id, c.to, std::move(files), c.file_num, total));
}

asio::awaitable<void> FileJobs::resume_job(const ResumeJob& c) {
  if (c.is_remote) {
    bfs::TransferJob* job = find_job(write_jobs_, c.id);
    if (job == nullptr) co_return;
    job->is_last_job = false;
    job->is_resume = true;
    co_await send(bfs::new_send_message(job->id, FileType::Generic, job->remote, job->file_num, job->show_hidden));
    co_return;
  }
  bfs::TransferJob* job = find_job(read_jobs_, c.id);
  if (job == nullptr) co_return;
  if (job->data_source.file_path() == nullptr) {
    KMR_LOG_ERROR(logger, "Resume job with memory cursor");
    co_return;
  }
  job->is_last_job = false;
  job->is_resume = true;
  set_resume_finished_size(*job);
  co_await send(fs::new_receive_message(job->id, job->remote, job->files, job->file_num, job->total_size));
}

asio::awaitable<void> FileJobs::confirm_override(const SetConfirmOverrideFile& c) {
  kmr::FileTransferSendConfirmRequest req;
  req.id = c.id;
  req.file_num = c.file_num;
  if (c.need_override) {
    req.set_offset_blk(0);
  } else {
    req.set_skip(true);
  }
  bfs::TransferJob* job = find_job(c.is_upload ? read_jobs_ : write_jobs_, c.id);
  if (job == nullptr) co_return;
  awaiting_decision_.erase(c.id);
  if (c.remember) job->default_overwrite_strategy = c.need_override;
  auto op = job->apply_confirmation(pool_, req);
  const Status applied = co_await std::move(op);
  if (!applied.ok()) KMR_LOG_WARN(logger, "job {}: {}", c.id, applied.error());
  if (!c.is_upload) co_await send(new_file_action_message(std::move(req)));
}

asio::awaitable<void> FileJobs::cancel_job(int32_t id) {
  kmr::FileAction a;
  a.mut_cancel().id = id;
  co_await send(new_file_action_message(std::move(a)));
  accepted_lists_.erase(id);
  awaiting_decision_.erase(id);
  if (auto job = bfs::remove_job(id, write_jobs_)) {
    auto op = pool_.run([j = std::move(*job)]() mutable -> Status {
      j.remove_download_files();
      return {};
    });
    (void)co_await std::move(op);
  }
  (void)bfs::remove_job(id, read_jobs_);
  remove_jobs_.erase(id);
}

asio::awaitable<void> FileJobs::remove_dir_all(const RemoveDirAll& c) {
  const std::string sep = path_sep(c.is_remote);
  if (c.is_remote) {
    kmr::FileAction a;
    auto& r = a.mut_all_files();
    r.id = c.id;
    r.path = c.path;
    r.include_hidden = c.include_hidden;
    co_await send(new_file_action_message(std::move(a)));
    remove_jobs_[c.id] = RemoveJob{{}, c.path, sep, true, false, clock_()};
    co_return;
  }
  auto op = pool_.run([path = c.path, hidden = c.include_hidden] { return bfs::get_recursive_files(path, hidden); });
  auto listed = co_await std::move(op);
  if (!listed.ok()) {
    handle_job_status(c.id, -1, listed.error());
    co_return;
  }
  ui_.update_folder_files(c.id, *listed, c.path, true, false);
  remove_jobs_[c.id] = RemoveJob{std::move(listed).value(), c.path, sep, false, false, clock_()};
}

asio::awaitable<void> FileJobs::remove_file(const RemoveFile& c) {
  if (c.is_remote) {
    kmr::FileAction a;
    auto& r = a.mut_remove_file();
    r.id = c.id;
    r.path = c.path;
    r.file_num = c.file_num;
    co_await send(new_file_action_message(std::move(a)));
    co_return;
  }
  auto op = pool_.run([path = c.path] { return fs::remove_file(path); });
  co_await report_step(c.id, c.file_num, std::move(op));
}

asio::awaitable<void> FileJobs::create_dir(const CreateDir& c) {
  if (c.is_remote) {
    kmr::FileAction a;
    auto& r = a.mut_create();
    r.id = c.id;
    r.path = c.path;
    co_await send(new_file_action_message(std::move(a)));
    co_return;
  }
  auto op = pool_.run([path = c.path] { return fs::create_dir(path); });
  co_await report_step(c.id, -1, std::move(op));
}

asio::awaitable<void> FileJobs::rename_file(const RenameFile& c) {
  if (c.is_remote) {
    kmr::FileAction a;
    auto& r = a.mut_rename();
    r.id = c.id;
    r.path = c.path;
    r.new_name = c.new_name;
    co_await send(new_file_action_message(std::move(a)));
    co_return;
  }
  auto op = pool_.run([path = c.path, name = c.new_name] { return fs::rename_file(path, name); });
  co_await report_step(c.id, -1, std::move(op));
}

asio::awaitable<void> FileJobs::report_step(int32_t id, int32_t file_num, asio::awaitable<Status> step) {
  const Status s = co_await std::move(step);
  handle_job_status(id, file_num, s.ok() ? std::nullopt : std::optional<std::string>(s.error()));
}

void FileJobs::handle_job_status(int32_t id, int32_t file_num, std::optional<std::string> error) {
  if (auto it = remove_jobs_.find(id); it != remove_jobs_.end() && it->second.no_confirm) {
    RemoveJob& job = it->second;
    const int64_t next = static_cast<int64_t>(file_num) + 1;
    if (next >= 0 && static_cast<uint64_t>(next) < job.files.size()) {
      RemoveFile c;
      c.path = job.path + job.sep + job.files[static_cast<size_t>(next)].name;
      c.id = id;
      c.file_num = static_cast<int32_t>(next);
      c.is_remote = job.is_remote;
      (void)session_.queue_command(std::move(c));
      const auto now = clock_();
      if (now - job.last_update_job_status < kReportPeriod) return;
      job.last_update_job_status = now;
    } else {
      remove_jobs_.erase(it);
    }
  }
  if (error) {
    ui_.job_error(id, *error, file_num);
  } else {
    ui_.job_done(id, file_num);
  }
}

void FileJobs::update_jobs_status() {
  const auto now = clock_();
  const auto elapsed = now - last_progress_;
  if (elapsed < kReportPeriod) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  for (const auto& j : read_jobs_) report_job_progress(j, ms);
  for (const auto& j : write_jobs_) report_job_progress(j, ms);
  last_progress_ = now;
}

void FileJobs::report_job_progress(const bfs::TransferJob& job, double elapsed_ms) {
  uint64_t& last = last_transferred_[job.id];
  // A resumed job may count from below its previous report.
  const double moved = job.transferred >= last ? static_cast<double>(job.transferred - last) : 0.0;
  const double speed = moved / (elapsed_ms / 1000.0);
  last = job.transferred;
  ui_.job_progress(job.id, job.file_num - 1, speed, static_cast<double>(job.finished_size));
}

asio::awaitable<Status> FileJobs::upload_step() {
  auto op = bfs::advance_read_jobs(read_jobs_, peer_, pool_);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return kmr_common::Error{r.error()};
  update_jobs_status();
  co_return Status{};
}

bool FileJobs::sync_jobs_status_to_local() {
  if (!session_.has_peer_info()) return false;
  kmr_common::config::PeerConfig config = session_.load_peer_config();
  const auto meta = [](const bfs::TransferJob& j) {
    return TransferJobMeta{j.id, j.remote, j.data_source.path_text(), j.show_hidden, j.file_num, j.is_remote}.to_json();
  };
  std::vector<std::string> reads, writes;
  for (const auto& j : read_jobs_) reads.push_back(meta(j));
  for (const auto& j : write_jobs_) writes.push_back(meta(j));
  KMR_LOG_INFO(logger, "meta: {}, {}", nlohmann::json(reads).dump(), nlohmann::json(writes).dump());
  if (config.transfer.read_jobs == reads && config.transfer.write_jobs == writes) return false;
  config.transfer.read_jobs = std::move(reads);
  config.transfer.write_jobs = std::move(writes);
  session_.save_config(config);
  return true;
}

}  // namespace marivolte::client
