#include "base/fs/transfer_job.hpp"

#include <atomic>

#include "base/fs/rules.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"

namespace base::fs {
namespace {

static const kmr_common::log::Logger logger{"base::fs"};

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
using nlohmann::json;

std::atomic<int32_t> g_next_job_id{1};

ConfirmState initial_confirmation(bool write, bool is_remote, FileType type) {
  return write && is_remote && type == FileType::Generic ? ConfirmState::Unconfirmed : ConfirmState::NotRequired;
}

// Keys "size" and "modified" once each, other keys skipped at any depth.
class DigestSax : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(false, 0); }
  bool boolean(bool) override { return scalar(false, 0); }
  bool number_integer(number_integer_t v) override { return v < 0 ? scalar(false, 0) : scalar(true, static_cast<uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(true, v); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false, 0); }
  bool string(string_t&) override { return scalar(false, 0); }
  bool binary(binary_t&) override { return scalar(false, 0); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) kind_ = Kind::kObject;
    if (!nested_ok()) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && kind_ == Kind::kObject) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) kind_ = Kind::kArray;
    if (!nested_ok()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Result<FileDigest> result() const {
    if (bad_) return make_error("invalid digest");
    if (kind_ == Kind::kObject && size_count_ == 1 && modified_count_ == 1) return FileDigest{size_, modified_};
    if (kind_ == Kind::kArray && array_items_ == 2) return FileDigest{array_[0], array_[1]};
    return make_error("invalid digest");
  }

 private:
  enum class Kind { kNone, kObject, kArray };
  // A container as the value of "size" or "modified", or inside the array form, is no digest.
  bool nested_ok() {
    if (depth_ == 1 && (kind_ == Kind::kArray || key_ == "size" || key_ == "modified")) bad_ = true;
    return !bad_;
  }
  bool scalar(bool is_uint, uint64_t v) {
    if (depth_ == 0) return bad_ = true, false;  // a bare scalar
    if (kind_ == Kind::kArray) {
      if (depth_ != 1 || !is_uint || array_items_ >= 2) return bad_ = true, false;
      array_[array_items_++] = v;
      return true;
    }
    if (depth_ == 1) {
      if (key_ == "size") {
        if (!is_uint || ++size_count_ > 1) return bad_ = true, false;
        size_ = v;
      } else if (key_ == "modified") {
        if (!is_uint || ++modified_count_ > 1) return bad_ = true, false;
        modified_ = v;
      }
    }
    return true;
  }
  Kind kind_ = Kind::kNone;
  int depth_ = 0;
  std::string key_;
  int size_count_ = 0, modified_count_ = 0;
  uint64_t size_ = 0, modified_ = 0;
  uint64_t array_[2] = {0, 0};
  int array_items_ = 0;
  bool bad_ = false;
};

}  // namespace

std::string DataSource::display() const {
  if (const auto* p = file_path()) return "File: " + wire_text(p->path);
  return "Bytes";
}

std::string DataSource::path_text() const {
  if (const auto* p = file_path()) return wire_text(p->path);
  return "";
}

json FileDigest::to_json_value() const { return json{{"modified", modified}, {"size", size}}; }

Result<FileDigest> FileDigest::parse(std::string_view text) {
  DigestSax sax;
  if (!json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true)) {
    return make_error("invalid digest");
  }
  return sax.result();
}

namespace {

// The fields both kinds of job take from their caller.
void set_job_fields(TransferJob& job, int32_t id, FileType type, std::string remote, DataSource source,
                    int32_t file_num, bool show_hidden, bool is_remote, bool enable_overwrite_detection) {
  job.id = id;
  job.transfer_job_type = type;
  job.remote = std::move(remote);
  job.data_source = std::move(source);
  job.file_num = file_num;
  job.show_hidden = show_hidden;
  job.is_remote = is_remote;
  job.enable_overwrite_detection = enable_overwrite_detection;
}

}  // namespace

Result<TransferJob> TransferJob::new_read(int32_t id, FileType type, std::string remote, DataSource source,
                                          int32_t file_num, bool show_hidden, bool is_remote,
                                          bool enable_overwrite_detection) {
  KMR_LOG_INFO(logger, "new read {}", source.display());
  TransferJob job;
  if (const FilePath* p = source.file_path()) {
    if (!kmr_common::config::is_valid_utf8(p->path.native())) return make_error("Invalid path");
    KMR_TRY_ASSIGN(std::vector<LocalFile> found, get_recursive_local_files(p->path, show_hidden));
    for (LocalFile& f : found) {
      job.total_size += f.entry.size;
      job.files.push_back(std::move(f.entry));
      job.local_names_.push_back(std::move(f.local_name));
    }
  } else {
    job.total_size = source.memory()->buffer.size();
  }
  set_job_fields(job, id, type, std::move(remote), std::move(source), file_num, show_hidden, is_remote,
                 enable_overwrite_detection);
  job.read_job_ = true;
  return job;
}

TransferJob TransferJob::new_write(int32_t id, FileType type, std::string remote, DataSource source,
                                   int32_t file_num, bool show_hidden, bool is_remote,
                                   bool enable_overwrite_detection) {
  KMR_LOG_INFO(logger, "new write {}", source.display());
  TransferJob job;
  set_job_fields(job, id, type, std::move(remote), std::move(source), file_num, show_hidden, is_remote,
                 enable_overwrite_detection);
  job.overwrite_confirmation.state = initial_confirmation(true, is_remote, type);
  return job;
}

const std::string& TransferJob::local_name(size_t n) const {
  return local_names_.size() == files.size() ? local_names_[n] : files[n].name;
}

void TransferJob::set_file_confirmed(bool confirmed) {
  KMR_LOG_INFO(logger, "id: {}, file_confirmed: {}", id, confirmed);
  file_confirmed = confirmed;
  file_skipped = false;
}

bool TransferJob::skip_current_file() {
  KMR_LOG_DEBUG(logger, "skip file {} in job {}", file_num, id);
  data_stream.reset();
  set_file_confirmed(false);
  file_num += 1;
  file_skipped = true;
  file_is_waiting = false;
  return true;
}

std::optional<std::string> TransferJob::skip_state_text() const {
  if (file_skipped && files.size() == 1) return std::string("skipped");
  return std::nullopt;
}

Result<std::filesystem::path> TransferJob::download_path(int32_t n) const {
  if (n < 0 || static_cast<size_t>(n) >= files.size()) return make_error("Wrong file number");
  const FilePath* p = data_source.file_path();
  if (p == nullptr) return make_error("download destination is not a file path");
  return resolve_download_path(p->path, files[static_cast<size_t>(n)].name);
}

std::optional<std::filesystem::path> TransferJob::join_file_path(const std::filesystem::path& base,
                                                                 std::string_view name) const {
  if (transfer_job_type == FileType::Printer) return name.empty() ? base : base / std::string(name);
  auto r = overwrite_confirmation.state == ConfirmState::NotRequired ? safe_join(base, name)
                                                                       : resolve_download_path(base, name);
  if (!r.ok()) {
    KMR_LOG_ERROR(logger, "Invalid file name in transfer job {}: {}", id, r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

int32_t next_transfer_job_id() { return g_next_job_id.fetch_add(1); }

std::optional<TransferJob> remove_job(int32_t id, std::vector<TransferJob>& jobs) {
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->id == id) {
      TransferJob job = std::move(*it);
      jobs.erase(it);
      return job;
    }
  }
  return std::nullopt;
}

kmr::Message new_error_message(int32_t id, std::string error, int32_t file_num) {
  kmr::FileResponse r;
  kmr::FileTransferError& e = r.mut_error();
  e.id = id;
  e.error = std::move(error);
  e.file_num = file_num;
  kmr::Message m;
  m.set_file_response(std::move(r));
  return m;
}

kmr::Message new_send_confirm_message(kmr::FileTransferSendConfirmRequest request) {
  kmr::FileAction a;
  a.set_send_confirm(std::move(request));
  kmr::Message m;
  m.set_file_action(std::move(a));
  return m;
}

kmr::Message new_done_message(int32_t id, int32_t file_num) {
  kmr::FileResponse r;
  r.mut_done().id = id;
  r.mut_done().file_num = file_num;
  kmr::Message m;
  m.set_file_response(std::move(r));
  return m;
}

kmr::Message new_send_message(int32_t id, FileType file_type, std::string path, int32_t file_num,
                              bool include_hidden) {
  KMR_LOG_INFO(logger, "new send: {}, id: {}", path, id);
  kmr::FileAction a;
  kmr::FileTransferSendRequest& s = a.mut_send();
  s.id = id;
  s.path = std::move(path);
  s.include_hidden = include_hidden;
  s.file_num = file_num;
  s.file_type = file_type;
  kmr::Message m;
  m.set_file_action(std::move(a));
  return m;
}

Result<json> transfer_job_to_json_value(const TransferJob& job) {
  json j = json::object();
  j["id"] = job.id;
  j["type"] = job.transfer_job_type == FileType::Printer ? "Printer" : "Generic";
  j["remote"] = kmr_common::config::utf8_lossy(job.remote);
  const FilePath* p = job.data_source.file_path();
  j["dataSource"] = p != nullptr && kmr_common::config::is_valid_utf8(p->path.native()) ? p->path.native() : "";
  j["showHidden"] = job.show_hidden;
  j["isRemote"] = job.is_remote;
  j["isLastJob"] = job.is_last_job;
  j["isResume"] = job.is_resume;
  j["fileNum"] = job.file_num;
  j["connId"] = job.conn_id;
  j["totalSize"] = job.total_size;
  j["finishedSize"] = job.finished_size;
  j["transferred"] = job.transferred;
  j["enableOverwriteDetection"] = job.enable_overwrite_detection;
  j["fileConfirmed"] = job.file_confirmed;
  j["fileSkipped"] = job.file_skipped;
  j["fileIsWaiting"] = job.file_is_waiting;
  j["defaultOverwriteStrategy"] =
      job.default_overwrite_strategy ? json(*job.default_overwrite_strategy) : json(nullptr);
  return j;
}

std::string serialize_transfer_job(const TransferJob& job, bool done, bool cancel, const std::string& error) {
  auto v = transfer_job_to_json_value(job);
  json j = v.ok() ? std::move(v).value() : json(nullptr);
  j["done"] = done;
  j["cancel"] = cancel;
  j["error"] = kmr_common::config::utf8_lossy(error);
  try {
    return j.dump();
  } catch (const json::exception&) {
    return "";
  }
}

std::string serialize_transfer_jobs(const std::vector<TransferJob>& jobs) {
  json a = json::array();
  for (const TransferJob& job : jobs) {
    auto v = transfer_job_to_json_value(job);
    a.push_back(v.ok() ? std::move(v).value() : json(nullptr));
  }
  try {
    return a.dump();
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace base::fs
