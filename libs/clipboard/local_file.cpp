#include "clipboard/local_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "clipboard/errors.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace clipboard {
namespace stdfs = std::filesystem;
namespace {

const kmr_common::log::Logger walk_logger{"clipboard::platform::unix::local_file"};
const kmr_common::log::Logger logger{"clipboard::platform::unix::serv_files"};

std::string path_text(const stdfs::path& p) { return kmr_common::utf8_lossy(p.native()); }

FileTime mtime_of(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// `path` with the components of `base` removed, or none when it does not lie below it.
std::optional<stdfs::path> strip_prefix(const stdfs::path& base, const stdfs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of base
    if (p == path.end() || *b != *p) return std::nullopt;
  }
  stdfs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

kmr_common::Bytes le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return kmr_common::Bytes(std::move(b));
}

kmr::Cliprdr contents_response(int32_t stream_id, kmr_common::Bytes data) {
  kmr::CliprdrFileContentsResponse r;
  r.msg_flags = 1;
  r.stream_id = stream_id;
  r.requested_data = std::move(data);
  kmr::Cliprdr c;
  c.set_file_contents_response(std::move(r));
  return c;
}

// Reads exactly out.size() bytes at `offset` through the read-ahead buffer.
kmr_common::Status read_exact(FileReader& r, uint64_t offset, std::span<uint8_t> out, const std::string& path) {
  if (r.position() != offset) {
    if (::lseek(r.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return file_error(path, base::fs::errno_text(errno));
    }
    r.buffer.clear();
    r.start = 0;
    r.buffer_pos = offset;
  }
  size_t done = 0;
  while (done < out.size()) {
    if (r.start == r.buffer.size()) {
      r.buffer_pos += r.buffer.size();
      r.buffer.resize(kReadAheadBytes);
      r.start = 0;
      ssize_t n;
      do {
        n = ::read(r.fd.get(), r.buffer.data(), r.buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        const int e = errno;
        r.buffer.clear();
        return file_error(path, base::fs::errno_text(e));
      }
      r.buffer.resize(static_cast<size_t>(n));
      if (n == 0) return file_error(path, "failed to fill whole buffer");
    }
    const size_t take = std::min(out.size() - done, r.buffer.size() - r.start);
    std::copy_n(r.buffer.data() + r.start, take, out.data() + done);
    r.start += take;
    done += take;
  }
  return {};
}

}  // namespace

kmr_common::Status LocalFile::open_reader() {
  if (is_dir || reader) return {};
  const std::string text = path_text(path);
  base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return file_error(text, base::fs::errno_text(errno));
  FileReader r;
  r.fd = std::move(fd);
  r.buffer.resize(kReadAheadBytes);
  ssize_t n;
  do {
    n = ::read(r.fd.get(), r.buffer.data(), r.buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return file_error(text, base::fs::errno_text(errno));
  r.buffer.resize(static_cast<size_t>(n));
  reader = std::move(r);
  return {};
}

DescriptorEntry LocalFile::descriptor_entry() const {
  DescriptorEntry e;
  e.name = name;
  e.attributes = (read_only ? kAttrReadOnly : 0) | (hidden ? kAttrHidden : 0) | (is_dir ? kAttrDirectory : 0) |
                 (normal ? kAttrNormal : 0);
  e.mode = mode;
  e.modified = modified;
  e.size = size;
  return e;
}

kmr_common::Status collect_local_files(const stdfs::path& base, const stdfs::path& path, std::vector<LocalFile>& files,
                                       VisitedSet& visited) {
  const std::string text = path_text(path);
  struct stat st {};
  // Followed links: a link to a file is that file, a link to a folder is walked.
  if (::stat(path.c_str(), &st) != 0) return file_error(text, base::fs::errno_text(errno));
  const bool fresh = S_ISDIR(st.st_mode) ? visited.folders.emplace(st.st_dev, st.st_ino).second
                                         : visited.files.insert(path).second;
  if (!fresh) return {};
  const std::optional<stdfs::path> rest = strip_prefix(base, path);
  if (!rest) return invalid_request("clipboard file path is outside its relative root");
  if (rest->has_root_path()) return invalid_request("clipboard file path must be relative");
  const std::string name = path_text(*rest);
  KMR_TRY(check_relative_file_name(name));
  if (kmr_common::utf16_of(name).size() > kMaxNameCodeUnits) {
    return invalid_request("clipboard file name exceeds " + std::to_string(kMaxNameCodeUnits) + " UTF-16 code units");
  }
  LocalFile f;
  f.path = path;
  std::string display = text;
  display.erase(0, display.find_first_not_of('/') == std::string::npos ? display.size() : display.find_first_not_of('/'));
  std::replace(display.begin(), display.end(), '/', '\\');
  f.display_path = std::move(display);
  f.name = name;
  f.modified = mtime_of(st);
  f.mode = static_cast<uint16_t>(st.st_mode);
  f.is_dir = S_ISDIR(st.st_mode);
  f.size = f.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
  f.read_only = (st.st_mode & 0222) == 0;
  f.hidden = path.filename().native().starts_with('.');
  f.normal = !f.hidden && !f.is_dir && !f.read_only;
  KMR_LOG_TRACE(walk_logger, "put file to list: name_len {}, name {}", kmr_common::utf16_of(name).size() * 2, f.display_path);
  files.push_back(std::move(f));
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  if (ec) return file_error(text, ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    KMR_TRY(collect_local_files(base, it->path(), files, visited));
  }
  if (ec) return file_error(text, ec.message());
  return {};
}

ContentsRequest ContentsRequest::from(const kmr::CliprdrFileContentsRequest& r) {
  ContentsRequest c;
  c.stream_id = r.stream_id;
  c.list_index = r.list_index;
  c.dw_flags = r.dw_flags;
  c.n_position_low = static_cast<uint32_t>(r.n_position_low);
  c.n_position_high = static_cast<uint32_t>(r.n_position_high);
  c.cb_requested = static_cast<uint32_t>(r.cb_requested);
  c.have_clip_data_id = r.have_clip_data_id;
  c.clip_data_id = r.clip_data_id;
  return c;
}

LocalFileServer::LocalFileServer(ListIdSource list_id) : list_id_(std::move(list_id)) {
  if (!list_id_) {
    list_id_ = [] {
      std::array<uint8_t, 16> id{};
      randombytes_buf(id.data(), id.size());
      return id;
    };
  }
}

bool LocalFileServer::ServedList::fetched_by(int32_t conn) const {
  return std::find(conns.begin(), conns.end(), conn) != conns.end();
}

LocalFileServer::Snapshot LocalFileServer::snapshot_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {mtime_of(st), static_cast<uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

uint32_t LocalFileServer::current_hash() const {
  std::lock_guard lock(current_mu_);
  return current_.hash;
}

kmr_common::Status LocalFileServer::serve_clipboard_file_list(const std::vector<stdfs::path>& paths) {
  if (paths.empty()) return invalid_request("empty file list");
  std::vector<Snapshot> snapshots;
  for (const stdfs::path& p : paths) snapshots.push_back(snapshot_of(p));
  std::lock_guard lock(current_mu_);
  if (current_.roots == paths && current_.snapshots == snapshots &&
      std::none_of(snapshots.begin(), snapshots.end(), [](const Snapshot& s) { return s.is_dir; })) {
    return {};
  }
  ServedList next;
  next.roots = paths;
  next.snapshots = std::move(snapshots);
  VisitedSet visited;
  for (const stdfs::path& root : paths) {
    const stdfs::path base = root.parent_path();
    if (base.empty()) return invalid_request("empty parent");
    KMR_TRY(collect_local_files(base, root, next.entries, visited));
  }
  std::vector<DescriptorEntry> records;
  for (size_t i = 0; i < next.entries.size(); ++i) {
    if (!next.first_file && !next.entries[i].is_dir) next.first_file = i;
    records.push_back(next.entries[i].descriptor_entry());
  }
  KMR_TRY_ASSIGN(EncodedDescriptor encoded, encode_file_group_descriptor(records, list_id_()));
  next.descriptor = std::move(encoded.block);
  next.hash = encoded.hash;
  std::swap(current_, next);
  for (LocalFile& f : next.entries) f.reader.reset();
  std::lock_guard h(history_mu_);
  if (history_.size() == kServedHistory) history_.pop_front();
  history_.push_back(std::move(next));
  return {};
}

kmr_common::Bytes LocalFileServer::file_list_descriptor_for_conn(int32_t conn_id) {
  std::lock_guard lock(current_mu_);
  if (current_.descriptor.empty()) return {};
  if (!current_.fetched_by(conn_id)) current_.conns.push_back(conn_id);
  return current_.descriptor;
}

std::vector<kmr_common::Result<kmr::Cliprdr>> LocalFileServer::handle_file_contents_request(int32_t conn_id,
                                                                                          const ContentsRequest& req) {
  std::vector<kmr_common::Result<kmr::Cliprdr>> out;
  if (req.dw_flags != 1 && req.dw_flags != 2) {
    out.push_back(invalid_request("got invalid FileContentsRequest, dw_flats: " + std::to_string(req.dw_flags)));
    return out;
  }
  std::lock_guard lock(current_mu_);
  std::lock_guard h(history_mu_);
  ServedList* list = nullptr;
  const auto newest_fetched = [&](auto pred) -> ServedList* {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (pred(*it) && it->fetched_by(conn_id)) return &*it;
    }
    return nullptr;
  };
  if (req.have_clip_data_id) {
    const auto id = static_cast<uint32_t>(req.clip_data_id);
    if (id == current_.hash) {
      list = &current_;
    } else {
      list = newest_fetched([&](const ServedList& l) { return l.hash == id; });
      if (!list) {
        out.push_back(invalid_request("file list " + std::to_string(req.clip_data_id) +
                                      " is not available to conn: " + std::to_string(conn_id)));
        return out;
      }
    }
  } else if (current_.fetched_by(conn_id)) {
    list = &current_;
  } else {
    list = newest_fetched([](const ServedList&) { return true; });
    if (!list) list = &current_;
  }
  serve_from(*list, list != &current_, conn_id, req, out);
  return out;
}

void LocalFileServer::serve_from(ServedList& list, bool from_history, int32_t conn_id, const ContentsRequest& req,
                                 std::vector<kmr_common::Result<kmr::Cliprdr>>& out) {
  const std::string conn = std::to_string(conn_id);
  const auto index_ok = [&]() -> bool {
    if (req.list_index >= 0 && static_cast<size_t>(req.list_index) < list.entries.size()) return true;
    KMR_LOG_ERROR(logger, "invalid file index {} requested from conn: {}", req.list_index, conn_id);
    out.push_back(invalid_request("invalid file index " + std::to_string(req.list_index) +
                                  " requested from conn: " + conn));
    return false;
  };
  const auto preload = [&] {
    for (size_t i = static_cast<size_t>(req.list_index) + 1; i < list.entries.size(); ++i) {
      if (list.entries[i].is_dir) continue;
      if (auto s = list.entries[i].open_reader(); !s) {
        KMR_LOG_TRACE(logger, "failed to preload the next file: {}", s.error());
      }
      return;
    }
  };
  if (req.dw_flags == 1) {
    KMR_LOG_DEBUG(logger, "file contents (size) requested from conn: {}", conn_id);
    if (!index_ok()) return;
    LocalFile& f = list.entries[static_cast<size_t>(req.list_index)];
    KMR_LOG_DEBUG(logger, "conn {} requested file-{}: {}", conn_id, req.list_index, f.display_path);
    out.push_back(contents_response(req.stream_id, le64(f.size)));
    KMR_LOG_DEBUG(logger, "file contents sent to conn: {}", conn_id);
    preload();
    return;
  }
  const uint64_t offset = uint64_t{req.n_position_high} << 32 | req.n_position_low;
  if (list.first_file && req.list_index >= 0 && static_cast<size_t>(req.list_index) == *list.first_file &&
      offset == 0) {
    kmr::CliprdrFiles files;
    for (const LocalFile& f : list.entries) {
      if (f.is_dir) continue;
      kmr::CliprdrFile file;
      file.name = f.name;  // relative: a peer never learns local paths
      file.size = f.size;
      files.files.push_back(std::move(file));
    }
    if (!files.files.empty()) {
      kmr::Cliprdr c;
      c.set_files(std::move(files));
      out.push_back(std::move(c));
    }
  }
  KMR_LOG_DEBUG(logger, "file contents (range from {} length {}) request from conn: {}", offset, req.cb_requested,
                conn_id);
  if (!index_ok()) return;
  LocalFile& f = list.entries[static_cast<size_t>(req.list_index)];
  KMR_LOG_DEBUG(logger, "conn {} requested file-{}: {}", conn_id, req.list_index, f.display_path);
  const std::string text = path_text(f.path);
  if (from_history && !f.is_dir) {
    if (auto s = f.open_reader(); !s) {
      out.push_back(s.error_value());
      return;
    }
    const Snapshot now = snapshot_of(f.path);
    if (now.size != f.size || now.modified != std::optional<FileTime>(f.modified)) {
      out.push_back(invalid_request("file " + f.display_path + " changed since its list was sent"));
      return;
    }
  }
  if (offset > f.size) {
    KMR_LOG_ERROR(logger, "invalid reading offset requested from conn: {}", conn_id);
    out.push_back(invalid_request("invalid reading offset requested from conn: " + conn));
    return;
  }
  const uint64_t length = std::min<uint64_t>(req.cb_requested, f.size - offset);
  if (length > kMaxFileContentsLength) {
    out.push_back(invalid_request("file contents request of " + std::to_string(length) + " bytes exceeds the " +
                                  std::to_string(kMaxFileContentsLength) + " byte limit, conn: " + conn));
    return;
  }
  if (auto s = f.open_reader(); !s) {
    out.push_back(s.error_value());
    return;
  }
  if (!f.reader) {
    out.push_back(file_error(text, "file handle not found"));
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (auto s = read_exact(*f.reader, offset, data, text); !s) {
    f.reader.reset();
    out.push_back(s.error_value());
    return;
  }
  if (f.reader->position() >= f.size) f.reader.reset();
  KMR_LOG_DEBUG(logger, "file contents sent to conn: {}", conn_id);
  preload();
  out.push_back(contents_response(req.stream_id, kmr_common::Bytes(std::move(data))));
}

LocalFileServer& local_file_server() {
  static LocalFileServer server;
  return server;
}

}  // namespace clipboard
