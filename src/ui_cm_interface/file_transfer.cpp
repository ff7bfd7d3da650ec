// The file-system requests of a connection (Data::FS): what each does, and
// how it is answered (raw peer messages, IPC results, job log lines).
#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "base/fs/listing.hpp"
#include "base/fs/local_ops.hpp"
#include "base/fs/rules.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/file_transfer_rules.hpp"
#include "ui_cm_interface/connection_manager.hpp"

namespace marivolte::ui_cm_interface {
namespace {

namespace asio = boost::asio;
namespace bfs = ::base::fs;
namespace data = ipc::data;
namespace ifs = ipc::fs;
using kmr_common::Result;
using kmr_common::Status;

const kmr_common::log::Logger logger{"vuzadozedid::ui_cm_interface"};

kmr::Message response_message(kmr::FileResponse r) {
  kmr::Message m;
  m.set_file_response(std::move(r));
  return m;
}


bfs::TransferJob* find_job(std::vector<bfs::TransferJob>& jobs, int32_t id) {
  for (auto& j : jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

// The done answer, or the error of the operation (or of its task).
void send_file_response(DataQueue& tx, int32_t id, int32_t file_num, const Status& outcome) {
  ConnectionManager::send_raw(outcome.ok() ? bfs::new_done_message(id, file_num)
                                           : bfs::new_error_message(id, outcome.error(), file_num),
                              tx);
}

// False when the log channel is closed (or absent).
bool send_log(LogQueue* tx_log, std::string line) {
  return tx_log != nullptr && tx_log->try_send(boost::system::error_code{}, std::move(line));
}
void send_job_done_log(LogQueue* tx_log, const bfs::TransferJob& job) {
  (void)send_log(tx_log, bfs::serialize_transfer_job(job, true, false, ""));
}
void send_job_error_log(LogQueue* tx_log, const bfs::TransferJob& job, const std::string& err) {
  (void)send_log(tx_log, bfs::serialize_transfer_job(job, false, false, err));
}
void send_job_cancel_log(LogQueue* tx_log, const bfs::TransferJob& job) {
  if (tx_log && !send_log(tx_log, bfs::serialize_transfer_job(job, false, true, "")))
    KMR_LOG_ERROR(logger, "error sending transfer job log via IPC: channel closed");
}

ipc::IpcResult<kmr_common::Bytes> encoded_listing(int32_t id, const std::string& path,
                                                  std::vector<kmr::FileEntry> entries) {
  kmr::FileDirectory dir;
  dir.id = id;
  dir.path = path;
  dir.entries = std::move(entries);
  auto bytes = dir.write_to_bytes();
  if (!bytes.ok()) return ipc::Newtype<"Err", std::string>{"serialize failed: " + bytes.error()};
  return ipc::Newtype<"Ok", kmr_common::Bytes>{std::move(bytes).value()};
}

ipc::IpcResult<kmr_common::Bytes> failure(std::string text) { return ipc::Newtype<"Err", std::string>{std::move(text)}; }

// What every file-system request works on: the manager, the connection's
// jobs, its two queues and the blocking pool. One handler per request kind below.
struct FsContext {
  ConnectionManager& cm;
  std::vector<bfs::TransferJob>& write_jobs;
  std::vector<bfs::TransferJob>& read_jobs;
  DataQueue& tx;
  LogQueue* tx_log;
  bfs::BlockingPool& pool;
  const std::function<std::string()>& home;
};

asio::awaitable<void> on_fs(FsContext& c, ifs::ReadEmptyDirs* r) {
  auto op = c.pool.run([dir = r->dir, hidden = r->include_hidden] { return bfs::read_empty_dirs_recursive(dir, hidden); });
  auto found = co_await std::move(op);
  if (!found.ok()) {
    // An unanswered request leaves the peer's file manager waiting for ever.
    ConnectionManager::send_raw(response_message(protocol::listing_error(0, found.error())), c.tx);
    co_return;
  }
  kmr::FileResponse resp;
  auto& e = resp.mut_empty_dirs();
  e.path = r->dir;
  e.empty_dirs = std::move(found).value();
  ConnectionManager::send_raw(response_message(std::move(resp)), c.tx);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::ReadDir* r) {
  std::string dir = r->dir.empty() && c.home ? c.home() : r->dir;
  auto op = c.pool.run([dir, hidden = r->include_hidden] { return bfs::read_dir(dir, hidden); });
  auto listed = co_await std::move(op);
  ConnectionManager::send_raw(response_message(protocol::listing_answer(std::move(listed))), c.tx);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::RemoveDir* r) {
  auto op = c.pool.run([path = r->path, recursive = r->recursive]() -> Status {
    if (recursive) return protocol::remove_dir_recursive(path);
    return bfs::remove_empty_dir(path);
  });
  send_file_response(c.tx, r->id, 0, co_await std::move(op));
}

asio::awaitable<void> on_fs(FsContext& c, ifs::RemoveFile* r) {
  auto op = c.pool.run([path = r->path] { return bfs::remove_file(path); });
  send_file_response(c.tx, r->id, r->file_num, co_await std::move(op));
}

asio::awaitable<void> on_fs(FsContext& c, ifs::CreateDir* r) {
  auto op = c.pool.run([path = r->path] { return bfs::create_dir(path); });
  send_file_response(c.tx, r->id, 0, co_await std::move(op));
}

asio::awaitable<void> on_fs(FsContext& c, ifs::Rename* r) {
  auto op = c.pool.run([path = r->path, name = r->new_name] { return bfs::rename_file(path, name); });
  send_file_response(c.tx, r->id, 0, co_await std::move(op));
}

asio::awaitable<void> on_fs(FsContext& c, ifs::NewWrite* r) {
  std::vector<kmr::FileEntry> entries;
  entries.reserve(r->files.size());
  for (const auto& [name, modified] : r->files) {
    kmr::FileEntry e;
    e.name = name;
    e.modified_time = modified;
    entries.push_back(std::move(e));
  }
  bfs::TransferJob job = bfs::TransferJob::new_write(r->id, bfs::FileType::Generic, "", bfs::FilePath{r->path},
                                                     r->file_num, false, false, r->overwrite_detection);
  // Every name must stay below the destination and never pass a link.
  Status checked = bfs::validate_file_names(entries);
  if (checked.ok()) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    auto op = c.pool.run([base = r->path, names = std::move(names)]() -> Status {
      for (const auto& n : names) KMR_TRY(bfs::check_path_component(base, n));
      return {};
    });
    checked = co_await std::move(op);
  }
  if (!checked.ok()) {
    KMR_LOG_WARN(logger, "Reject unsafe transfer file list for {}: {}", r->path, checked.error());
    ConnectionManager::send_raw(bfs::new_error_message(r->id, checked.error(), r->file_num), c.tx);
    co_return;
  }
  job.files = std::move(entries);
  job.total_size = r->total_size;
  job.conn_id = r->conn_id;
  c.write_jobs.push_back(std::move(job));
}

asio::awaitable<void> on_fs(FsContext& c, ifs::CancelWrite* r) {
  auto job = bfs::remove_job(r->id, c.write_jobs);
  if (!job) co_return;
  job->remove_download_files();
  send_job_cancel_log(c.tx_log, *job);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::WriteBlock* r) {
  bfs::TransferJob* job = find_job(c.write_jobs, r->id);
  if (job == nullptr) co_return;
  kmr::FileTransferBlock block;
  block.id = r->id;
  block.file_num = r->file_num;
  block.data = std::move(r->data);
  block.compressed = r->compressed;
  // A file that lost a block refuses the rest of it; the peer hears it once.
  const bool failed_before = job->file_failure(r->file_num).has_value();
  auto op = job->write_block(c.pool, block);
  if (auto s = co_await std::move(op); !s.ok() && !failed_before) {
    KMR_LOG_WARN(logger, "job {} file {}: {}", r->id, r->file_num, s.error());
    ConnectionManager::send_raw(bfs::new_error_message(r->id, s.error(), r->file_num), c.tx);
  }
}

asio::awaitable<void> on_fs(FsContext& c, ifs::WriteDone* r) {
  auto job = bfs::remove_job(r->id, c.write_jobs);
  if (!job) co_return;
  // A failed write of the last blocks ends the job as it would have at its block.
  auto flush = job->flush_writes();
  if (auto s = co_await std::move(flush); !s.ok()) {
    ConnectionManager::send_raw(bfs::new_error_message(r->id, s.error(), r->file_num), c.tx);
    send_job_error_log(c.tx_log, *job, s.error());
    co_return;
  }
  const int32_t finishing = job->file_num;
  auto op = c.pool.run([&job]() -> Status {
    job->finish_download();
    return {};
  });
  (void)co_await std::move(op);
  // A file that lost a block, or ended with another size than announced, is no done file.
  for (int32_t n : {r->file_num, finishing}) {
    if (auto failed = job->file_failure(n)) {
      ConnectionManager::send_raw(bfs::new_error_message(r->id, *failed, n), c.tx);
      send_job_error_log(c.tx_log, *job, *failed);
      co_return;
    }
  }
  ConnectionManager::send_raw(bfs::new_done_message(r->id, r->file_num), c.tx);
  send_job_done_log(c.tx_log, *job);
}

// Nothing to do: the write goes on at the offset it reached.
asio::awaitable<void> on_fs(FsContext&, ifs::WriteOffset*) { co_return; }

asio::awaitable<void> on_fs(FsContext& c, ifs::WriteError* r) {
  auto job = bfs::remove_job(r->id, c.write_jobs);
  if (!job) co_return;
  send_job_error_log(c.tx_log, *job, r->err);
  ConnectionManager::send_raw(bfs::new_error_message(job->id, r->err, r->file_num), c.tx);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::CheckDigest* r) {
  bfs::TransferJob* job = find_job(c.write_jobs, r->id);
  if (job == nullptr || r->file_num < 0 || static_cast<size_t>(r->file_num) >= job->files.size()) co_return;
  const bfs::FilePath* dest = job->data_source.file_path();
  if (dest == nullptr) co_return;
  const std::string& name = job->files[static_cast<size_t>(r->file_num)].name;
  const std::string local = name.empty() ? dest->path.string() : (dest->path / name).string();
  if (!kmr_common::is_valid_utf8(local)) {
    // An empty text would have the digest check look at the wrong file.
    ConnectionManager::send_raw(bfs::new_error_message(r->id, "the local path is not valid UTF-8", r->file_num), c.tx);
    co_return;
  }
  kmr::FileTransferDigest digest;
  digest.id = r->id;
  digest.file_num = r->file_num;
  digest.last_modified = r->last_modified;
  digest.file_size = r->file_size;
  job->is_resume = r->is_resume;
  auto op = c.pool.run([job, digest] { return job->handle_digest(true, digest); });
  auto check = co_await std::move(op);
  if (!check.ok()) {
    ConnectionManager::send_raw(bfs::new_error_message(r->id, check.error(), r->file_num), c.tx);
    co_return;
  }
  job->remote_digest = bfs::FileDigest{r->file_size, r->last_modified};
  kmr::FileTransferSendConfirmRequest confirm;
  confirm.id = r->id;
  confirm.file_num = r->file_num;
  if (std::holds_alternative<bfs::NoLocalFile>(*check)) {
    confirm.set_offset_blk(0);
    ConnectionManager::send_raw(bfs::new_send_confirm_message(std::move(confirm)), c.tx);
    co_return;
  }
  auto reply = std::get<kmr::FileTransferDigest>(std::move(*check));
  if (reply.is_identical && reply.transferred_size == 0) {
    confirm.set_skip(true);
    ConnectionManager::send_raw(bfs::new_send_confirm_message(std::move(confirm)), c.tx);
    co_return;
  }
  reply.is_upload = r->is_upload;
  kmr::FileResponse resp;
  resp.set_digest(std::move(reply));
  ConnectionManager::send_raw(response_message(std::move(resp)), c.tx);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::SendConfirm* r) {
  auto req = kmr::FileTransferSendConfirmRequest::parse_from_bytes(r->value);
  if (!req.ok()) co_return;
  bfs::TransferJob* job = find_job(c.write_jobs, req->id);
  if (job == nullptr) co_return;
  auto op = job->apply_confirmation(c.pool, *req);
  if (auto s = co_await std::move(op); !s.ok())
    ConnectionManager::send_raw(bfs::new_error_message(req->id, s.error(), req->file_num), c.tx);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::SendConfirmForRead* r) {
  bfs::TransferJob* job = find_job(c.read_jobs, r->id);
  if (job == nullptr) co_return;
  kmr::FileTransferSendConfirmRequest req;
  req.id = r->id;
  req.file_num = job->file_num;
  if (r->skip) {
    req.set_skip(true);
  } else {
    req.set_offset_blk(r->offset_blk);
  }
  auto op = job->apply_confirmation(c.pool, req);
  (void)co_await std::move(op);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::ReadFile* r) {
  auto op = c.pool.run([r = *r] {
    return bfs::TransferJob::new_read(r.id, bfs::FileType::Generic, "", bfs::FilePath{r.path}, r.file_num,
                                      r.include_hidden, true, r.overwrite_detection);
  });
  auto made = co_await std::move(op);
  data::ReadJobInitResult out{r->id, r->file_num, r->include_hidden, r->conn_id, failure("")};
  std::optional<bfs::TransferJob> job;
  if (!made.ok()) {
    out.result = failure("validation failed: " + made.error());
  } else if (auto over = c.cm.check_file_count_limit(made->files.size())) {
    out.result = failure(*over);
  } else {
    out.result = encoded_listing(r->id, r->path, made->files);
    if (std::holds_alternative<ipc::Newtype<"Ok", kmr_common::Bytes>>(out.result)) job = std::move(made).value();
  }
  if (!queue_data(c.tx, ipc::Data{std::move(out)}))
    KMR_LOG_ERROR(logger, "error sending ReadJobInitResult via IPC: channel closed");
  if (job) {
    job->conn_id = r->conn_id;
    c.read_jobs.push_back(std::move(*job));
  }
}

asio::awaitable<void> on_fs(FsContext& c, ifs::CancelRead* r) {
  auto job = bfs::remove_job(r->id, c.read_jobs);
  if (!job) co_return;
  send_job_cancel_log(c.tx_log, *job);
}

asio::awaitable<void> on_fs(FsContext& c, ifs::ReadAllFiles* r) {
  auto op = c.pool.run([path = r->path, hidden = r->include_hidden] { return bfs::get_recursive_files(path, hidden); });
  auto listed = co_await std::move(op);
  data::AllFilesResult out{r->id, r->conn_id, r->path, failure("")};
  if (!listed.ok()) {
    out.result = failure(listed.error());
  } else if (auto over = c.cm.check_file_count_limit(listed->size())) {
    out.result = failure(*over);
  } else {
    out.result = encoded_listing(r->id, r->path, std::move(listed).value());
  }
  if (!queue_data(c.tx, ipc::Data{std::move(out)}))
    KMR_LOG_ERROR(logger, "error sending AllFilesResult via IPC: channel closed");
}

}  // namespace

std::optional<ipc::Data> ConnectionManager::fail_write_block(const ifs::WriteBlock& head, const std::string& error,
                                                             std::vector<bfs::TransferJob>& write_jobs,
                                                             LogQueue* tx_log) {
  auto job = bfs::remove_job(head.id, write_jobs);
  if (!job) return std::nullopt;
  // A file missing a block must not be finished later as if it were whole.
  job->remove_download_files();
  const std::string text = "file block lost: " + error;
  send_job_error_log(tx_log, *job, text);
  auto bytes = bfs::new_error_message(head.id, text, head.file_num).write_to_bytes();
  if (!bytes.ok()) return std::nullopt;
  return ipc::Data{data::RawMessage{std::move(bytes).value()}};
}

asio::awaitable<void> ConnectionManager::handle_fs(ipc::FS fs, std::vector<bfs::TransferJob>& write_jobs,
                                                   std::vector<bfs::TransferJob>& read_jobs, DataQueue& tx,
                                                   LogQueue* tx_log, bfs::BlockingPool& pool) {
  FsContext c{*this, write_jobs, read_jobs, tx, tx_log, pool, env_.home};
  auto to_handler = [&c](auto& request) { return on_fs(c, &request); };
  auto op = std::visit(to_handler, fs);
  co_await std::move(op);
}

}  // namespace marivolte::ui_cm_interface
