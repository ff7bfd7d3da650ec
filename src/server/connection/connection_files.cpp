// File actions and file responses of a logged-in peer: what goes to the
// connection manager as FS requests, the read jobs this connection serves
// itself over its stream, the batched removal log, and the manager's answers.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/fs/listing.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/file_transfer_rules.hpp"
#include "protocol/version.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
namespace bfs = ::base::fs;
using namespace std::chrono_literals;
using protocol::SessionKind;
using FileType = kmr::FileTransferSendRequest::FileType;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

// Read jobs step every millisecond; without jobs the file timer idles at 30 s.
constexpr auto kFileTimerBusy = 1ms;
// A tick passes no sooner than 0.9 of the period after the last one.
constexpr auto kFileTimerGap = 900us;
constexpr auto kFileTimerIdle = 30s;
// Requests kept for a later refusal while the manager is being reached; a
// peer sending more hears nothing about the rest, as before.
constexpr size_t kMaxUnlinkedRequests = 64;
// The job list goes to the manager's transfer log at most once a second (the
// jobs step a thousand times a second).
constexpr auto kJobsLogPeriod = 1s;
constexpr std::string_view kRemotePrint = "Remote print";

kmr::Message file_message(kmr::FileResponse r) {
  kmr::Message m;
  m.set_file_response(std::move(r));
  return m;
}

std::string json_text(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (...) {
    return {};  // a text that is not UTF-8
  }
}

}  // namespace

OneWaySettings Connection::one_way() const {
  OneWaySettings w;
  if (env_.builtin) {
    w.clipboard = env_.builtin("one-way-clipboard-redirection") == "Y";
    w.file_transfer = env_.builtin("one-way-file-transfer") == "Y";
  }
  return w;
}

bfs::BlockingPool& Connection::blocking_pool() {
  if (!pool_) pool_ = std::make_unique<bfs::BlockingPool>(2);
  return *pool_;
}

void Connection::send_fs(ipc::FS fs) { send_to_cm(ipc::Data{ipc::data::FS{std::move(fs)}}); }

std::optional<std::string> Connection::cm_unavailable() const {
  if (!env_.cm.connect) return std::string("No connection manager");
  return cm_status_->unavailable();
}

asio::awaitable<void> Connection::answer_unlinked_requests() {
  if (unlinked_requests_.empty()) co_return;
  if (cm_status_->linked()) {
    unlinked_requests_.clear();
    co_return;
  }
  const auto why = cm_unavailable();
  if (!why) co_return;
  auto pending = std::move(unlinked_requests_);
  unlinked_requests_.clear();
  for (auto& r : pending) {
    r.mut_error().error = *why;
    const kmr::Message m = file_message(std::move(r));
    co_await send(m);
  }
}

namespace {

// The refusal of an action only the manager serves, while none can: the
// peer hears why instead of waiting for an answer that never comes.
std::optional<kmr::FileResponse> manager_refusal(const kmr::FileAction& a, const std::string& why) {
  using AC = kmr::FileAction::UnionCase;
  switch (a.union_case()) {
    case AC::kReadDir:
    case AC::kReadEmptyDirs: return protocol::listing_error(0, why);
    case AC::kReceive: return protocol::file_error(a.receive().id, why, a.receive().file_num);
    case AC::kCreate: return protocol::file_error(a.create().id, why, 0);
    case AC::kRemoveDir: return protocol::file_error(a.remove_dir().id, why, 0);
    case AC::kRemoveFile: return protocol::file_error(a.remove_file().id, why, a.remove_file().file_num);
    case AC::kRename: return protocol::file_error(a.rename().id, why, 0);
    default: return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> Connection::on_file_action(kmr::FileAction a) {
  using AC = kmr::FileAction::UnionCase;
  const bool file_session = kind_ == SessionKind::kFileTransfer;
  if (!file_session && !(a.has_send() && a.send().file_type == FileType::Printer)) co_return;
  if (auto refusal = protocol::nul_path_refusal(a)) {
    KMR_LOG_WARN(logger, "#{} {}: file action refused", args_.id, protocol::kNulInPath);
    const kmr::Message m = file_message(std::move(*refusal));
    co_await send(m);
    co_return;
  }
  if (one_way().file_transfer) {
    if (auto refusal = protocol::one_way_refusal(a)) {
      const kmr::Message m = file_message(std::move(*refusal));
      co_await send(m);
      co_return;
    }
  }
  if (auto refusal = manager_refusal(a, "")) {
    if (auto why = cm_unavailable()) {
      KMR_LOG_DEBUG(logger, "#{} file action refused: {}", args_.id, *why);
      refusal->mut_error().error = *why;
      const kmr::Message m = file_message(std::move(*refusal));
      co_await send(m);
      co_return;
    }
    // Queued for a manager being reached: refused later if it never is.
    if (cm_status_->linked()) {
      unlinked_requests_.clear();
    } else if (unlinked_requests_.size() < kMaxUnlinkedRequests) {
      unlinked_requests_.push_back(std::move(*refusal));
    }
  }
  const auto overwrite_detection = [this](FileType t) {
    return login_request_ && protocol::uses_digest_step(login_request_->version, t);
  };
  switch (a.union_case()) {
    case AC::kReadDir:
      send_fs(ipc::fs::ReadDir{a.read_dir().path, a.read_dir().include_hidden});
      break;
    case AC::kSend: {
      const auto& s = a.send();
      if (s.file_type == FileType::Printer) {
        auto data = env_.take_print_job ? env_.take_print_job(s.path) : std::nullopt;
        if (!data) break;
        bfs::DataSource source = bfs::MemoryCursor{std::move(*data), 0};
        co_await start_read_job(std::move(source), s.id, FileType::Printer, s.file_num, s.include_hidden,
                                overwrite_detection(FileType::Printer), false);
      } else {
        bfs::DataSource source = bfs::FilePath{s.path};
        co_await start_read_job(std::move(source), s.id, FileType::Generic, s.file_num, s.include_hidden,
                                overwrite_detection(FileType::Generic), true);
      }
      file_transferred_ = true;
      break;
    }
    case AC::kReceive: {
      const auto& r = a.receive();
      ipc::fs::NewWrite w;
      w.path = r.path;
      w.id = r.id;
      w.file_num = r.file_num;
      for (const auto& f : r.files) w.files.emplace_back(f.name, f.modified_time);
      w.overwrite_detection = overwrite_detection(FileType::Generic);
      w.total_size = r.total_size;
      w.conn_id = args_.id;
      send_fs(std::move(w));
      post_file_audit(1, r.path, r.files, false);
      file_transferred_ = true;
      break;
    }
    case AC::kCreate: {
      const auto& c = a.create();
      send_fs(ipc::fs::CreateDir{c.path, c.id});
      nlohmann::ordered_json j;
      j["id"] = c.id;
      j["connId"] = args_.id;
      j["path"] = c.path;
      j["dir"] = true;
      send_to_cm(ipc::Data{ipc::data::FileTransferLog{"create_dir", json_text(j)}});
      break;
    }
    case AC::kRemoveDir: {
      const auto& d = a.remove_dir();
      send_fs(ipc::fs::RemoveDir{d.path, d.id, d.recursive});
      if (!remove_log_) remove_log_.emplace(args_.id, now());
      remove_log_->on_remove_dir(d, now());
      break;
    }
    case AC::kRemoveFile: {
      const auto& f = a.remove_file();
      send_fs(ipc::fs::RemoveFile{f.path, f.id, f.file_num});
      if (!remove_log_) remove_log_.emplace(args_.id, now());
      remove_log_->on_remove_file(f, now());
      break;
    }
    case AC::kAllFiles:
      co_await all_files(a.all_files());
      break;
    case AC::kCancel: {
      const int32_t id = a.cancel().id;
      send_fs(ipc::fs::CancelWrite{id});
      send_fs(ipc::fs::CancelRead{id, args_.id});
      if (auto job = bfs::remove_job(id, read_jobs_)) {
        send_to_cm(ipc::Data{ipc::data::FileTransferLog{"transfer", bfs::serialize_transfer_job(*job, false, true, "")}});
      }
      break;
    }
    case AC::kSendConfirm: {
      const auto& c = a.send_confirm();
      auto job = std::find_if(read_jobs_.begin(), read_jobs_.end(), [&](const auto& j) { return j.id == c.id; });
      if (job != read_jobs_.end()) {
        auto op = job->apply_confirmation(blocking_pool(), c);
        auto applied = co_await std::move(op);
        if (!applied.ok()) {
          const kmr::Message m = bfs::new_error_message(c.id, applied.error(), c.file_num);
          co_await send(m);
        }
      } else if (auto bytes = c.write_to_bytes(); bytes.ok()) {
        send_fs(ipc::fs::SendConfirm{std::move(bytes).value()});
      }
      break;
    }
    case AC::kRename: {
      const auto& r = a.rename();
      send_fs(ipc::fs::Rename{r.id, r.path, r.new_name});
      nlohmann::ordered_json j;
      j["connId"] = args_.id;
      j["path"] = r.path;
      j["newName"] = r.new_name;
      send_to_cm(ipc::Data{ipc::data::FileTransferLog{"rename", json_text(j)}});
      break;
    }
    case AC::kReadEmptyDirs:
      send_fs(ipc::fs::ReadEmptyDirs{a.read_empty_dirs().path, a.read_empty_dirs().include_hidden});
      break;
    case AC::kNone:
      break;
  }
}

void Connection::on_file_response(kmr::FileResponse r) {
  using RC = kmr::FileResponse::UnionCase;
  switch (r.union_case()) {
    case RC::kBlock: {
      auto& b = r.mut_block();
      send_fs(ipc::fs::WriteBlock{b.id, b.file_num, std::move(b.data), b.compressed});
      break;
    }
    case RC::kError:
      send_fs(ipc::fs::WriteError{r.error().id, r.error().file_num, r.error().error});
      break;
    case RC::kDone:
      send_fs(ipc::fs::WriteDone{r.done().id, r.done().file_num});
      break;
    case RC::kDigest: {
      // A digest from the peer is always of a file it uploads: the manager's answer must
      // reach the peer's read job, whatever flag the peer's reader left in it.
      const auto& d = r.digest();
      send_fs(ipc::fs::CheckDigest{d.id, d.file_num, d.file_size, d.last_modified, true, d.is_resume});
      break;
    }
    default:
      break;
  }
}

asio::awaitable<void> Connection::all_files(const kmr::ReadAllFiles& r) {
  const std::string limit_option = env_.option(protocol::kMaxFilesOption);
  const uint64_t limit = limit_option.empty() ? protocol::kDefaultMaxFiles : protocol::max_files_limit(limit_option);
  // A walk of a large tree takes seconds: it runs on the pool while this
  // loop goes on, stops one file past the limit, and its answer goes
  // through the main queue (dropped once the connection has ended).
  const size_t cap = limit >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<size_t>(limit) + 1;
  blocking_pool().post([inner = *inner_, id = r.id, path = std::string(r.path), hidden = r.include_hidden, limit, cap] {
    auto listed = bfs::get_recursive_files(path, hidden, cap);
    if (!listed.ok()) {
      KMR_LOG_ERROR(logger, "Failed to get recursive files for {}: {}", path, listed.error());
      inner.send(file_message(protocol::listing_error(id, listed.error())));
      return;
    }
    if (auto over = protocol::check_file_count(listed->size(), limit); !over.ok()) {
      KMR_LOG_WARN(logger, "{}", over.error());
      inner.send(file_message(protocol::listing_error(id, over.error())));
      return;
    }
    kmr::FileResponse resp;
    auto& dir = resp.mut_dir();
    dir.id = id;
    dir.path = path;
    dir.entries = std::move(listed).value();
    inner.send(file_message(std::move(resp)));
  });
  co_return;
}

asio::awaitable<void> Connection::send_first_listing() {
  std::string path;
  bool hidden = false;
  if (login_request_ && login_request_->has_file_transfer()) {
    path = login_request_->file_transfer().dir;
    hidden = login_request_->file_transfer().show_hidden;
  }
  auto op = blocking_pool().run([path, hidden]() -> kmr_common::Result<kmr::FileDirectory> {
    std::error_code ec;
    std::string dir = path;
    // A NUL would cut the path short: such a folder counts as none.
    if (dir.empty() || dir.find('\0') != std::string::npos || !std::filesystem::is_directory(dir, ec)) {
      const char* home = std::getenv("HOME");
      dir = home != nullptr ? home : "/";
    }
    return bfs::read_dir(dir, hidden);
  });
  auto listed = co_await std::move(op);
  const kmr::Message m = file_message(protocol::listing_answer(std::move(listed)));
  co_await send(m);
}

asio::awaitable<void> Connection::start_read_job(bfs::DataSource source, int32_t id, bfs::FileType type,
                                                 int32_t file_num, bool include_hidden, bool overwrite_detection,
                                                 bool check_count_limit) {
  // Listing the files reads the disk: off the connection's thread.
  auto op = blocking_pool().run([&]() -> kmr_common::Result<bfs::TransferJob> {
    return bfs::TransferJob::new_read(id, type, "", source, file_num, include_hidden, false, overwrite_detection);
  });
  auto made = co_await std::move(op);
  if (!made.ok()) {
    const kmr::Message m = bfs::new_error_message(id, made.error(), 0);
    co_await send(m);
    co_return;
  }
  bfs::TransferJob job = std::move(made).value();
  if (check_count_limit) {
    const std::string limit_option = env_.option(protocol::kMaxFilesOption);
    const uint64_t limit =
        limit_option.empty() ? protocol::kDefaultMaxFiles : protocol::max_files_limit(limit_option);
    if (auto over = protocol::check_file_count(job.files.size(), limit); !over.ok()) {
      KMR_LOG_WARN(logger, "{}", over.error());
      const kmr::Message m = bfs::new_error_message(id, over.error(), -1);
      co_await send(m);
      co_return;
    }
  }
  const bool printer = type == FileType::Printer;
  kmr::FileResponse resp;
  auto& dir = resp.mut_dir();
  dir.id = id;
  dir.path = job.data_source.path_text();
  dir.entries = job.files;
  const kmr::Message listing = file_message(std::move(resp));
  co_await send(listing);
  post_file_audit(0, printer ? std::string(kRemotePrint) : job.data_source.path_text(), job.files, printer);
  job.is_remote = true;
  job.conn_id = args_.id;
  read_jobs_.push_back(std::move(job));
  next_file_tick_ = now() + kFileTimerBusy;
}

void Connection::post_file_audit(int type, std::string path, const std::vector<kmr::FileEntry>& files,
                                 bool remote_print) {
  std::vector<audit::FileEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.name, f.size});
  audit_->post_file(type, std::move(path), audit::file_audit_entries(std::move(entries), remote_print),
                    nlohmann::json::object());
}

asio::awaitable<bool> Connection::on_file_timer() {
  if (read_jobs_.empty()) {
    next_file_tick_ = now() + kFileTimerIdle;
    co_return true;
  }
  // A periodic timer behind a gap: the ticks keep to their schedule whatever
  // a step or a late wake-up takes (either would otherwise add to every
  // period), and one passes only 0.9 of a period after the last that passed.
  // Ticks missed meanwhile come at once, as the timer delivers them; those
  // the gap would drop are not waited for.
  const SteadyTime t = now();
  next_file_tick_ += kFileTimerBusy;
  const bool passes = t >= file_gap_until_;
  if (passes) file_gap_until_ = t + kFileTimerGap;
  if (next_file_tick_ < t && next_file_tick_ < file_gap_until_) next_file_tick_ = file_gap_until_;
  if (!passes) co_return true;
  if (now() - last_jobs_log_ >= kJobsLogPeriod) {
    last_jobs_log_ = now();
    send_to_cm(ipc::Data{ipc::data::FileTransferLog{"transfer", bfs::serialize_transfer_jobs(read_jobs_)}});
  }
  auto op = bfs::advance_read_jobs(read_jobs_, stream_, blocking_pool());
  auto log = co_await std::move(op);
  if (!log.ok()) {
    on_close(log.error(), false);
    co_return false;
  }
  if (!log->empty()) send_to_cm(ipc::Data{ipc::data::FileTransferLog{"transfer", std::move(log).value()}});
  co_return true;
}

asio::awaitable<bool> Connection::on_cm_file_data(ipc::Data& d) {
  namespace data = ipc::data;
  // The manager serves no read of ours (we never ask it to), so these name
  // no job here: each is dropped with one line.
  auto mine = [&](int32_t conn_id) { return conn_id == args_.id; };
  if (auto* r = std::get_if<data::ReadJobInitResult>(&d)) {
    if (mine(r->conn_id)) KMR_LOG_WARN(logger, "Received ReadJobInitResult for unknown or stale job id={}, ignoring", r->id);
  } else if (auto* b = std::get_if<data::FileBlockFromCM>(&d)) {
    if (mine(b->conn_id))
      KMR_LOG_DEBUG(logger, "Dropping file block for cancelled/unknown job id={}, file_num={}", b->id, b->file_num);
  } else if (auto* e = std::get_if<data::FileReadDone>(&d)) {
    if (mine(e->conn_id))
      KMR_LOG_DEBUG(logger, "Dropping FileReadDone for cancelled/unknown job id={}, file_num={}", e->id, e->file_num);
  } else if (auto* f = std::get_if<data::FileReadError>(&d)) {
    if (mine(f->conn_id))
      KMR_LOG_DEBUG(logger, "Dropping FileReadError for cancelled/unknown job id={}, file_num={}", f->id, f->file_num);
  } else if (auto* g = std::get_if<data::FileDigestFromCM>(&d)) {
    if (mine(g->conn_id))
      KMR_LOG_DEBUG(logger, "Dropping digest for cancelled/unknown job id={}, file_num={}", g->id, g->file_num);
  } else if (auto* a = std::get_if<data::AllFilesResult>(&d)) {
    if (!mine(a->conn_id)) co_return true;
    if (const auto* err = std::get_if<1>(&a->result)) {
      const kmr::Message m = file_message(protocol::listing_error(a->id, err->value));
      co_await send(m);
      co_return true;
    }
    auto dir = kmr::FileDirectory::parse_from_bytes(std::get<0>(a->result).value);
    if (!dir.ok()) {
      const kmr::Message m =
          file_message(protocol::listing_error(a->id, "deserialize failed for " + a->path + ": " + dir.error()));
      co_await send(m);
      co_return true;
    }
    kmr::FileResponse resp;
    resp.set_dir(std::move(dir).value());
    const kmr::Message m = file_message(std::move(resp));
    co_await send(m);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace marivolte::server::connection
