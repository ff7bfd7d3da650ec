// The peer's replies to this side's file jobs: listings, blocks, digests,
// done and error, and its confirmations of uploads. Everything the peer names
// (ids, file numbers, names, offsets) is checked against the job it claims
// to belong to before the disk is touched.
#include <limits>

#include "base/fs/listing.hpp"
#include "base/fs/rules.hpp"
#include "client/file_jobs.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/file_transfer_rules.hpp"
#include "protocol/version.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

namespace asio = boost::asio;
namespace bfs = ::base::fs;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

bfs::TransferJob* find_job(std::vector<bfs::TransferJob>& jobs, int32_t id) {
  for (auto& j : jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

bool valid_file(const bfs::TransferJob& job, int32_t n) { return n >= 0 && static_cast<size_t>(n) < job.files.size(); }

// An upload continues at a byte position inside the file it announced; a
// position past its end is no resume point.
Status check_offset(const bfs::TransferJob& job, const kmr::FileTransferSendConfirmRequest& req) {
  if (!job.is_read_job() || !req.has_offset_blk() || req.offset_blk() == 0) return {};
  if (!valid_file(job, req.file_num)) return {};  // the job ignores it
  if (req.offset_blk() > job.files[static_cast<size_t>(req.file_num)].size) {
    return make_error("invalid resume offset " + std::to_string(req.offset_blk()));
  }
  return {};
}

}  // namespace

asio::awaitable<void> FileJobs::handle_file_action(kmr::FileAction action) {
  if (!action.has_send_confirm()) co_return;
  const kmr::FileTransferSendConfirmRequest req = action.send_confirm();
  bfs::TransferJob* job = find_job(read_jobs_, req.id);
  if (job == nullptr) co_return;
  if (Status s = check_offset(*job, req); !s.ok()) {
    KMR_LOG_WARN(logger, "job {}: {}", req.id, s.error());
    co_await fail_job(req.id, s.error());
    co_return;
  }
  auto op = job->apply_confirmation(pool_, req);
  const Status applied = co_await std::move(op);
  if (!applied.ok()) co_await send(bfs::new_error_message(req.id, applied.error(), req.file_num));
}

asio::awaitable<void> FileJobs::handle_file_response(kmr::FileResponse response) {
  using RC = kmr::FileResponse::UnionCase;
  switch (response.union_case()) {
    case RC::kDir:
      co_await on_dir(std::move(response.mut_dir()));
      break;
    case RC::kBlock:
      co_await on_block(response.block());
      break;
    case RC::kError:
      on_error(response.error());
      break;
    case RC::kDone:
      co_await on_done(response.done());
      break;
    case RC::kDigest:
      co_await on_digest(response.digest());
      break;
    case RC::kEmptyDirs:
      ui_.update_empty_dirs(response.empty_dirs());
      break;
    default:
      break;
  }
}

asio::awaitable<Status> FileJobs::replace_download_file_list(bfs::TransferJob& job, std::vector<kmr::FileEntry> files) {
  if (!job.files.empty() && accepted_lists_.count(job.id) != 0) {
    co_return make_error("cannot replace an accepted download file list");
  }
  KMR_CO_TRY(bfs::validate_file_names(files));
  if (const bfs::FilePath* p = job.data_source.file_path()) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    auto op = pool_.run([base = p->path, names = std::move(names)]() -> Status {
      for (const auto& n : names) KMR_TRY(bfs::check_path_component(base, n));
      return {};
    });
    KMR_CO_TRY(co_await std::move(op));
  }
  uint64_t total = 0;
  for (const auto& f : files) {
    total = total > std::numeric_limits<uint64_t>::max() - f.size ? std::numeric_limits<uint64_t>::max() : total + f.size;
  }
  job.total_size = total;
  job.files = std::move(files);
  accepted_lists_.insert(job.id);
  co_return Status{};
}

asio::awaitable<void> FileJobs::on_dir(kmr::FileDirectory dir) {
  const bool windows = peer_is_windows();
  protocol::normalize_entry_names(dir, session_.peer_platform());
  if (dir.id < 1) {
    if (Status s = bfs::check_remote_dir_listing(dir.entries, windows); !s.ok()) {
      handle_job_status(dir.id, -1, s.error());
      co_return;
    }
  }
  if (bfs::TransferJob* job = find_job(write_jobs_, dir.id)) {
    std::string names;
    for (const auto& e : dir.entries) names += (names.empty() ? "" : ", ") + e.name;
    KMR_LOG_INFO(logger, "job set_files: [{}]", names);
    const int32_t id = dir.id;
    auto op = replace_download_file_list(*job, std::move(dir.entries));
    const Status s = co_await std::move(op);
    if (!s.ok()) {
      KMR_LOG_WARN(logger, "Rejected unsafe file list from remote peer for job {}: {}", id, s.error());
      co_await fail_job(id, s.error());
      co_return;
    }
    set_resume_finished_size(*job);
    ui_.update_folder_files(id, job->files, dir.path, false, false);
    co_return;
  }
  if (auto it = remove_jobs_.find(dir.id); it != remove_jobs_.end()) it->second.files = dir.entries;
  ui_.update_folder_files(dir.id, dir.entries, dir.path, false, false);
}

asio::awaitable<void> FileJobs::on_block(const kmr::FileTransferBlock& block) {
  bfs::TransferJob* job = find_job(write_jobs_, block.id);
  if (job == nullptr) co_return;
  auto op = job->write_block(pool_, block);
  const Status written = co_await std::move(op);
  if (job->transfer_job_type == FileType::Printer) co_return;  // a print job's losses are its own
  if (!written.ok()) {
    co_await fail_job(block.id, written.error());
    co_return;
  }
  update_jobs_status();
}

void FileJobs::on_error(const kmr::FileTransferError& e) {
  auto job = bfs::remove_job(e.id, write_jobs_);
  accepted_lists_.erase(e.id);
  awaiting_decision_.erase(e.id);
  if (job && job->transfer_job_type == FileType::Printer) {
    KMR_LOG_ERROR(logger, "Printer job error: {}", e.error);
    return;
  }
  // The peer gave up on its end of an upload: sending on would go nowhere.
  if (!job) (void)bfs::remove_job(e.id, read_jobs_);
  handle_job_status(e.id, e.file_num, e.error);
}

asio::awaitable<void> FileJobs::on_done(const kmr::FileTransferDone& d) {
  // The last blocks may still be on their way to the disk; a failed write
  // ends the job as it would have at its block.
  if (bfs::TransferJob* pending = find_job(write_jobs_, d.id)) {
    auto op = pending->flush_writes();
    const Status flushed = co_await std::move(op);
    if (!flushed.ok()) {
      co_await fail_job(d.id, flushed.error());
      co_return;
    }
  }
  accepted_lists_.erase(d.id);
  awaiting_decision_.erase(d.id);
  auto job = bfs::remove_job(d.id, write_jobs_);
  if (!job) {
    handle_job_status(d.id, d.file_num, std::nullopt);
    co_return;
  }
  if (job->transfer_job_type == FileType::Printer) {
    size_t len = 0;
    if (job->data_stream) {
      if (const auto* m = std::get_if<bfs::MemoryStream>(&*job->data_stream)) len = m->data.size();
    }
    KMR_LOG_INFO(logger, "Receive print job done, data len: {}", len);
    co_return;
  }
  auto op = pool_.run([j = std::move(*job)]() mutable -> Result<std::optional<std::string>> {
    const Status finished = j.finish_download_checked();
    j.data_stream.reset();
    if (!finished.ok()) return std::optional<std::string>(finished.error());
    return j.skip_state_text();
  });
  auto text = co_await std::move(op);
  handle_job_status(d.id, d.file_num, text.ok() ? *text : std::optional<std::string>(text.error()));
}

asio::awaitable<void> FileJobs::apply_and_send(bfs::TransferJob& job, kmr::FileTransferSendConfirmRequest req) {
  const int32_t id = job.id;
  if (Status s = check_offset(job, req); !s.ok()) {
    co_await fail_job(id, s.error());
    co_return;
  }
  auto op = job.apply_confirmation(pool_, req);
  const Status applied = co_await std::move(op);
  if (!applied.ok()) KMR_LOG_WARN(logger, "job {}: {}", id, applied.error());
  co_await send(new_file_action_message(std::move(req)));
}

asio::awaitable<void> FileJobs::decide(bfs::TransferJob& job, const kmr::FileTransferDigest& d, bool identical,
                                       uint64_t transferred, bool is_upload) {
  // The writer's side of the comparison: the peer's digest in an upload, ours in a download.
  kmr::FileTransferDigest writer;
  writer.id = d.id;
  writer.file_num = d.file_num;
  writer.is_identical = identical;
  writer.transferred_size = transferred;
  using protocol::StandingChoice;
  const StandingChoice choice = !job.default_overwrite_strategy  ? StandingChoice::kNone
                                : *job.default_overwrite_strategy ? StandingChoice::kOverwrite
                                                                  : StandingChoice::kSkip;
  auto req = protocol::upload_decision(writer, job.is_resume, choice);
  if (!req) {
    const std::string base = is_upload ? job.remote : job.data_source.path_text();
    const std::string path = join_path_if_not_empty(base, job.files[static_cast<size_t>(d.file_num)].name);
    awaiting_decision_.insert(job.id);
    ui_.override_file_confirm(d.id, d.file_num, path, is_upload, identical);
    co_return;
  }
  co_await apply_and_send(job, std::move(*req));
}

asio::awaitable<void> FileJobs::on_digest(const kmr::FileTransferDigest& d) {
  auto& jobs = d.is_upload ? read_jobs_ : write_jobs_;
  bfs::TransferJob* job = find_job(jobs, d.id);
  if (job == nullptr || !valid_file(*job, d.file_num) || awaiting_decision_.count(d.id) != 0) co_return;
  if (d.is_upload) {
    co_await decide(*job, d, d.is_identical, d.transferred_size, true);
    co_return;
  }
  job->remote_digest = bfs::FileDigest{d.file_size, d.last_modified};
  const bool resume_allowed = protocol::peer_can_resume(session_.peer_version());
  auto op = pool_.run([job, resume_allowed, d] { return job->handle_digest(resume_allowed, d); });
  auto check = co_await std::move(op);
  if (!check.ok()) {
    co_await fail_job(d.id, check.error());
    co_return;
  }
  if (std::holds_alternative<bfs::NoLocalFile>(*check)) {
    // Nothing of this file is here: it starts from its first byte.
    kmr::FileTransferSendConfirmRequest req;
    req.id = d.id;
    req.file_num = d.file_num;
    req.set_offset_blk(0);
    co_await send(new_file_action_message(std::move(req)));
    co_return;
  }
  const auto& reply = std::get<kmr::FileTransferDigest>(*check);
  co_await decide(*job, d, reply.is_identical, reply.transferred_size, false);
}

asio::awaitable<void> FileJobs::fail_job(int32_t id, const std::string& error) {
  co_await cancel_job(id);
  handle_job_status(id, -1, error);
}

}  // namespace marivolte::client
