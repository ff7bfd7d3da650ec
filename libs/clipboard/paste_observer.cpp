#include "clipboard/paste_observer.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace clipboard {
namespace {
const kmr_common::log::Logger logger{"clipboard::paste_observer"};
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 512);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::string path_file_name(std::string_view path) {
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

kmr_common::Result<std::unique_ptr<PasteObserver>> PasteObserver::create(std::optional<std::filesystem::path> home,
                                                                         DirectoryWatchFactory watch,
                                                                         Callback on_pasted,
                                                                         const kmr_common::config::Clock& clock) {
  if (!home) return kmr_common::make_error("No home dir is set, do not observe.");
  KMR_LOG_DEBUG(logger, "fsevent observe dir: {}", kmr_common::utf8_lossy(home->native()));
  return std::unique_ptr<PasteObserver>(new PasteObserver(std::move(*home), std::move(watch), std::move(on_pasted), clock));
}

PasteObserver::PasteObserver(std::filesystem::path home, DirectoryWatchFactory watch, Callback on_pasted,
                             const kmr_common::config::Clock& clock)
    : home_(std::move(home)), factory_(std::move(watch)), on_pasted_(std::move(on_pasted)), clock_(clock) {}

PasteObserver::~PasteObserver() { stop(); }

void PasteObserver::set_pending(PastedFileInfo info) {
  std::lock_guard lock(pending_mu_);
  pending_ = std::move(info);
}

void PasteObserver::start() {
  std::lock_guard lock(watch_mu_);
  last_start_ = clock_.steady_now();
  if (watch_) return;
  auto w = factory_(home_, [this](const DirEvent& e) { on_event(e); });
  if (!w) {
    KMR_LOG_WARN(logger, "failed to watch {}: {}", kmr_common::utf8_lossy(home_.native()), w.error());
    return;
  }
  watch_ = std::move(*w);
}

void PasteObserver::stop() {
  std::unique_ptr<DirectoryWatch> old;
  {
    std::lock_guard lock(watch_mu_);
    old = std::move(watch_);
  }
  // Destroyed outside the lock: its thread may be delivering an event.
  old.reset();
}

void PasteObserver::tick() {
  bool idle;
  {
    std::lock_guard lock(watch_mu_);
    idle = watch_ && clock_.steady_now() - last_start_ >= kWatchIdleLimit;
  }
  if (idle) stop();
}

bool PasteObserver::watching() const {
  std::lock_guard lock(watch_mu_);
  return watch_ != nullptr;
}

void PasteObserver::on_event(const DirEvent& e) {
  if (!e.created || !e.regular_file) return;
  std::lock_guard lock(pending_mu_);
  if (!pending_) return;
  if (path_file_name(pending_->source_path) != path_file_name(e.path)) return;
  // Kept after a match: pasting the same placeholder again reports again.
  pending_->target_path = e.path;
  on_pasted_(*pending_);
}

}  // namespace clipboard
