#include "clipboard/pasteboard_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/fs/local_stream.hpp"
#include "clipboard/errors.hpp"
#include "clipboard/file_url.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace clipboard {
namespace stdfs = std::filesystem;
namespace {

const kmr_common::log::Logger logger{"clipboard::pasteboard_context"};
const kmr_common::log::Logger task_logger{"clipboard::paste_task"};

std::string uuid_v4() {
  try {
    return boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception&) {
    std::abort();  // no secure random source: nothing here can go on safely
  }
}

}  // namespace

size_t count_own_placeholders(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kPlaceholderPrefix) || !kmr_common::is_valid_utf8(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == me) ++n;
  }
  ::closedir(d);
  return n;
}

kmr_common::Result<std::unique_ptr<PasteboardContext>> PasteboardContext::create(PasteboardContextOptions options) {
  if (options.pasteboard == nullptr) return kmr_common::make_error("failed to get general pasteboard");
  std::unique_ptr<PasteboardContext> ctx(new PasteboardContext(std::move(options)));
  KMR_TRY_ASSIGN(ctx->observer_,
                 PasteObserver::create(ctx->options_.home, ctx->options_.watch,
                                       [c = ctx.get()](const PastedFileInfo& info) { c->on_file_pasted(info); },
                                       *ctx->options_.clock));
  if (ctx->options_.run_ticker) ctx->ticker_ = std::thread([c = ctx.get()] { c->run_ticker(); });
  return ctx;
}

PasteboardContext::PasteboardContext(PasteboardContextOptions options) : options_(std::move(options)) {
  if (options_.channels == nullptr) options_.channels = &clip_file_channels();
  if (options_.clock == nullptr) options_.clock = &kmr_common::config::process_clock();
}

PasteboardContext::~PasteboardContext() {
  {
    std::lock_guard lock(ticker_mu_);
    exit_ = true;
  }
  ticker_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  observer_.reset();
  {
    std::lock_guard lock(task_mu_);
    loop_.reset();
    task_.reset();
  }
  std::lock_guard lock(placeholder_mu_);
  drop_placeholder_locked();
}

void PasteboardContext::run_ticker() {
  std::unique_lock lock(ticker_mu_);
  while (!ticker_cv_.wait_for(lock, kPasteTick, [&] { return exit_; })) {
    lock.unlock();
    tick();
    lock.lock();
  }
}

void PasteboardContext::tick() {
  if (observer_) observer_->tick();
  std::lock_guard lock(placeholder_mu_);
  if (!placeholder_.empty() && options_.clock->steady_now() - placeholder_since_ >= kPlaceholderLifetime) {
    drop_placeholder_locked();
  }
}

void PasteboardContext::drop_placeholder_locked() {
  if (placeholder_.empty()) return;
  ::unlink(placeholder_.c_str());  // a failure leaves a stray empty file only
  placeholder_.clear();
}

bool PasteboardContext::empty_clipboard(int32_t) {
  std::lock_guard lock(placeholder_mu_);
  drop_placeholder_locked();
  return true;
}

bool PasteboardContext::task_active_locked() const { return task_ && task_->active(); }

std::optional<PasteProgress> PasteboardContext::paste_progress() const {
  std::lock_guard lock(task_mu_);
  if (!task_) return std::nullopt;
  PasteProgress p;
  const uint64_t expected = task_->total_expected();
  p.fraction = expected == 0 ? 1.0 : static_cast<double>(task_->total_done()) / static_cast<double>(expected);
  p.cancelled = task_->cancelled();
  p.failed = task_->error().has_value();
  return p;
}

std::optional<std::string> PasteboardContext::paste_error() const {
  std::lock_guard lock(task_mu_);
  return task_ ? task_->error() : std::nullopt;
}

void PasteboardContext::cancel_paste() {
  std::lock_guard lock(task_mu_);
  if (task_) task_->cancel();
}

kmr_common::Status PasteboardContext::handle_clip_file(int32_t conn_id, const kmr::Cliprdr& msg) {
  using C = kmr::Cliprdr::UnionCase;
  switch (msg.union_case()) {
    case C::kFormatList:
      return on_format_list(conn_id, msg.format_list());
    case C::kFormatDataResponse:
      return on_format_data(conn_id, msg.format_data_response());
    case C::kFileContentsResponse: {
      KMR_LOG_DEBUG(logger, "handle file contents response");
      const kmr::CliprdrFileContentsResponse& r = msg.file_contents_response();
      std::lock_guard lock(task_mu_);
      if (loop_) loop_->push(PasteResponse{r.requested_data, conn_id, r.msg_flags, r.stream_id});
      return {};
    }
    case C::kTryEmpty:
      KMR_LOG_DEBUG(logger, "empty_clipboard called");
    {
      const bool emptied = empty_clipboard(conn_id);
      KMR_LOG_DEBUG(logger, "empty_clipboard called, conn_id {}, return {}", conn_id, emptied);
      return {};
    }
    default:
      return {};
  }
}

kmr_common::Status PasteboardContext::on_format_list(int32_t conn_id, const kmr::CliprdrServerFormatList& list) {
  const size_t temps = count_own_placeholders(options_.temp_dir);
  if (temps >= kPlaceholderLimit) {
    return common_error("too many temp files, current: " + std::to_string(temps) +
                        ", limit: " + std::to_string(kPlaceholderLimit));
  }
  std::lock_guard handle(handle_mu_);
  {
    std::lock_guard lock(task_mu_);
    if (task_active_locked()) return common_error("previous file paste task is not finished");
  }
  bool contents = false;
  for (const kmr::CliprdrFormat& f : list.formats) contents = contents || f.format == "FileContents";
  if (!contents) return common_error("no file contents format found");
  std::optional<int32_t> descriptor_id;
  for (const kmr::CliprdrFormat& f : list.formats) {
    if (f.format == "FileGroupDescriptorW") {
      descriptor_id = f.id;
      break;
    }
  }
  if (!descriptor_id) return common_error("no file descriptor format found");
  auto offered = options_.pasteboard->offer_file_promise(
      [this, id = *descriptor_id, conn_id] { return provide_file_url(id, conn_id); });
  if (!offered) return common_error("failed to write objects");
  return {};
}

kmr_common::Result<std::string> PasteboardContext::provide_file_url(int32_t format_id, int32_t conn_id) {
  const stdfs::path path = options_.temp_dir / (std::string(kPlaceholderPrefix) + uuid_v4());
  // Exclusive and never through a link: the temporary folder is shared with other users.
  base::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const std::string err = base::fs::errno_text(errno);
    KMR_LOG_ERROR(logger, "pasteboard item data provider, inner error: {}", err);
    return kmr_common::make_error(err);
  }
  {
    std::lock_guard lock(placeholder_mu_);
    drop_placeholder_locked();
    placeholder_ = path.native();
    placeholder_since_ = options_.clock->steady_now();
  }
  observer_->set_pending(PastedFileInfo{path.native(), {}, format_id, conn_id});
  observer_->start();
  return file_url_of(path.native());
}

void PasteboardContext::on_file_pasted(const PastedFileInfo& info) {
  KMR_LOG_INFO(logger, "file {} is pasted to {}", info.source_path, info.target_path);
  {
    std::lock_guard lock(last_mu_);
    last_pasted_ = info;
  }
  kmr::CliprdrServerFormatDataRequest req;
  req.requested_format_id = info.format_id;
  kmr::Cliprdr msg;
  msg.set_format_data_request(std::move(req));
  if (info.conn_id == 0) {
    options_.channels->send_clip_file_to_all_channels(msg);
  } else if (auto s = options_.channels->send_clip_file_to_conn(info.conn_id, msg); !s) {
    KMR_LOG_DEBUG(logger, "failed to ask for the file list: {}", s.error());
  }
}

kmr_common::Status PasteboardContext::on_format_data(int32_t conn_id,
                                                     const kmr::CliprdrServerFormatDataResponse& resp) {
  KMR_LOG_DEBUG(logger, "handle format data response, msg_flags: {}", resp.msg_flags);
  std::lock_guard handle(handle_mu_);
  std::string target;
  {
    std::lock_guard lock(last_mu_);
    if (last_pasted_) target = last_pasted_->target_path;
  }
  const stdfs::path target_dir = stdfs::path(target).parent_path();
  if (target.empty() || target_dir.empty()) return common_error("failed to get parent path");
  struct stat st {};
  if (::stat(target_dir.c_str(), &st) != 0) return common_error("target path does not exist");
  auto files = parse_file_group_descriptor(std::span(resp.format_data.data(), resp.format_data.size()), conn_id);
  if (!files) {
    std::lock_guard lock(last_mu_);
    last_pasted_.reset();
    return files.error_value();
  }
  std::lock_guard lock(task_mu_);
  if (task_active_locked()) {
    KMR_LOG_ERROR(task_logger, "Previous paste task is not finished, ignore new request.");
    return {};
  }
  loop_.reset();
  task_ = std::make_shared<PasteTask>(target_dir, std::move(*files), *options_.channels, *options_.clock,
                                      options_.on_paste_done);
  task_->start();
  if (task_->active()) loop_ = std::make_unique<PasteResponseLoop>(task_);
  return {};
}

}  // namespace clipboard
