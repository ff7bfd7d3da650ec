#include "client/clipboard_client_loop.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "clipboard/content.hpp"
#include "clipboard/file_url.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard_file/clipboard_file.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client"};

constexpr const char* kSubscriber = "client-clipboard";

using marivolte::clipboard::ListenerEvent;

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ListenerEvent> queue;
  bool stop = false;  // under mu: wakes the wait at once
};

struct ClientClipboardState {
  std::mutex mu;
  bool running = false;
  std::shared_ptr<Events> events;
  std::thread thread;  // joined by stop, or by the next start after the loop ended
};

// Never destroyed: a process that ends with the loop still running (a window
// closed mid-session) must not meet a joinable thread in a destructor.
ClientClipboardState& state() {
  static ClientClipboardState& s = *new ClientClipboardState;
  return s;
}

bool still_running() {
  std::lock_guard lock(state().mu);
  return state().running;
}

// The copied files as a file list to offer; false when the clipboard holds none.
bool offer_files(const ClientClipboardDeps& d) {
  auto urls = d.access->get_clipboard_file_urls();
  if (!urls || urls->empty() || marivolte::clipboard::is_paste_temp_file_url(*urls)) return false;
  std::vector<std::filesystem::path> paths;
  for (const std::string& u : *urls) {
    if (auto p = ::clipboard::path_of_file_url(u)) paths.emplace_back(*p);
  }
  if (auto s = d.files->serve_clipboard_file_list(paths); !s) {
    KMR_LOG_ERROR(logger, "Failed to sync clipboard files: {}", s.error());
    return true;
  }
  d.sessions.sync_clipboard_to_sessions(clipboard_file::convert_clipboard_data(protocol::file_format_list()), true);
  return true;
}

void client_clipboard_file_loop(ClientClipboardDeps d, std::shared_ptr<Events> events) {
  // The pasteboard's count when it was last read: an event that arrives
  // after its change was already read (the loop was behind) offers nothing twice.
  std::optional<uint64_t> read_at;
  // A read that a change overtook (the count moved while it read) may already
  // show that change: its content is not sent again for that change's event.
  std::optional<std::string> overtaken;
  while (still_running()) {
    std::unique_lock lock(events->mu);
    if (!events->cv.wait_for(lock, kClipboardEventWait, [&] { return !events->queue.empty() || events->stop; })) {
      continue;
    }
    if (events->stop) break;
    const ListenerEvent e = events->queue.front();
    events->queue.pop_front();
    lock.unlock();
    if (e == ListenerEvent::Stopped) {
      KMR_LOG_DEBUG(logger, "Clipboard listener stopped");
      break;
    }
    const uint64_t at = d.access->change_count();
    if (read_at == at) continue;
    read_at = at;
    if (d.files != nullptr && d.sessions.file_wanted && d.sessions.file_wanted() && offer_files(d)) continue;
    if (d.sessions.text_wanted && d.sessions.text_wanted()) {
      auto m = session_clipboard_message(*d.access);
      const bool raced = d.access->change_count() != at;
      std::optional<std::string> text;
      if (m) {
        if (auto b = m->write_to_bytes(); b.ok()) text = b->to_string();
      }
      const bool already_sent = overtaken && text == overtaken;
      overtaken = raced ? text : std::nullopt;
      if (m && !already_sent) d.sessions.sync_clipboard_to_sessions(*m, false);
    }
  }
  d.listener->stop_clipboard_listener(kSubscriber);
  KMR_LOG_INFO(logger, "Stop client clipboard loop");
  std::lock_guard lock(state().mu);
  state().running = false;
}

}  // namespace

std::optional<kmr::Message> session_clipboard_message(marivolte::clipboard::ClipboardAccess& access) {
  auto content = access.get_clipboard_content(false);
  if (!content) return std::nullopt;
  return std::move(content->message);
}

bool start_client_clipboard_loop(ClientClipboardDeps deps) {
  ClientClipboardState& s = state();
  std::lock_guard lock(s.mu);
  if (s.running) return false;
  if (deps.access == nullptr || deps.listener == nullptr) {
    KMR_LOG_ERROR(logger, "Failed to subscribe clipboard listener: no clipboard");
    return false;
  }
  // An earlier loop that ended by itself is joined before a new one starts.
  if (s.thread.joinable()) s.thread.join();
  auto events = std::make_shared<Events>();
  deps.listener->start_clipboard_listener(kSubscriber, [events](ListenerEvent e) {
    {
      std::lock_guard l(events->mu);
      events->queue.push_back(e);
    }
    events->cv.notify_all();
  });
  s.running = true;
  s.events = events;
  KMR_LOG_INFO(logger, "Start client clipboard loop");
  s.thread = std::thread(client_clipboard_file_loop, std::move(deps), std::move(events));
  return true;
}

bool client_clipboard_loop_running() { return still_running(); }

void stop_client_clipboard_loop() {
  std::thread t;
  std::shared_ptr<Events> events;
  {
    std::lock_guard lock(state().mu);
    state().running = false;
    t = std::move(state().thread);
    events = std::move(state().events);
  }
  if (events) {
    std::lock_guard lock(events->mu);
    events->stop = true;
    events->cv.notify_all();
  }
  if (t.joinable()) t.join();
}

}  // namespace marivolte::client
