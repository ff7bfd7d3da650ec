#include "clipboard/process_clipboard.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "clipboard/content.hpp"
#include "clipboard/paste_observer.hpp"
#include "clipboard/reopening_pasteboard.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/file_watch.hpp"
#include "platform/pasteboard.hpp"

namespace marivolte::clipboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::clipboard"};

struct Opened {
  std::unique_ptr<platform::SystemPasteboard> pasteboard;
  std::unique_ptr<ClipboardAccess> access;
  std::unique_ptr<ClipboardListener> listener;
};

std::mutex open_mu;
// Never destroyed: service threads and detached writers may still use it at exit.
Opened* opened = nullptr;

kmr_common::Result<platform::SystemPasteboard*> open_pasteboard() {
  std::lock_guard lock(open_mu);
  if (opened == nullptr) {
    KMR_TRY_ASSIGN(auto board, platform::make_pasteboard());
    auto* o = new Opened;
    o->pasteboard = std::make_unique<ReopeningPasteboard>(
        std::move(board), [] { return platform::make_pasteboard(); }, kmr_common::config::process_clock());
    o->access = std::make_unique<ClipboardAccess>(ClipboardAccess::Options{o->pasteboard.get(), {}});
    o->listener = std::make_unique<ClipboardListener>(*o->pasteboard);
    opened = o;
    KMR_LOG_INFO(logger, "clipboard of the X display opened");
  }
  return opened->pasteboard.get();
}

}  // namespace

kmr_common::Result<ClipboardHandles> process_clipboard() {
  KMR_TRY(open_pasteboard());
  return ClipboardHandles{opened->access.get(), opened->listener.get()};
}

clipboard_file::FileClipboardContext& process_file_clipboard_context() {
  static auto* holder = new clipboard_file::FileClipboardContext(
      []() -> kmr_common::Result<std::unique_ptr<::clipboard::PasteboardContext>> {
        KMR_TRY_ASSIGN(platform::SystemPasteboard * board, open_pasteboard());
        ::clipboard::PasteboardContextOptions o;
        o.pasteboard = board;
        o.watch = platform::watch_directory_tree;
        o.home = ::clipboard::home_dir();
        return ::clipboard::PasteboardContext::create(std::move(o));
      });
  return *holder;
}

void try_empty_clipboard_files(ClipboardSide side, int32_t conn_id) {
  auto clip = process_clipboard();
  if (!clip) {
    const std::string why = "Failed to create clipboard context: " + clip.error();
    KMR_LOG_ERROR(logger, "{}", why);
    KMR_LOG_ERROR(logger, "Failed to empty clipboard files: {}", why);
    return;
  }
  clip->access->try_empty_clipboard_files(side, conn_id, &process_file_clipboard_context());
}

}  // namespace marivolte::clipboard
