#include "server/services/clipboard_service.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "clipboard/file_url.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"

namespace marivolte::clipboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::clipboard_service"};

using server::services::ConnService;

// What the listener hands over to one run of the body, from its thread.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ListenerEvent> queue;
};

void on_change(ConnService& self, const std::string& name, const ClipboardHandles& h,
               const ClipboardServiceDeps& deps) {
  if (name == kClipboardService) {
    auto content = h.access->get_clipboard_content(false);
    if (content) self.send(std::move(content->message));
    return;
  }
  auto urls = h.access->get_clipboard_file_urls();
  if (!urls || is_paste_temp_file_url(*urls)) return;
  std::vector<std::filesystem::path> paths;
  for (const std::string& u : *urls) {
    if (auto p = ::clipboard::path_of_file_url(u)) paths.emplace_back(*p);
  }
  if (auto s = deps.files->serve_clipboard_file_list(paths); !s) {
    KMR_LOG_ERROR(logger, "Failed to sync clipboard files: {}", s.error());
    return;
  }
  deps.channels->send_clip_file_to_all_channels(protocol::file_format_list());
}

kmr_common::Status run_body(ConnService& self, const std::string& name, const ClipboardServiceDeps& deps) {
  KMR_TRY_ASSIGN(ClipboardHandles h, deps.open());
  auto events = std::make_shared<Events>();
  h.listener->start_clipboard_listener(name, [events](ListenerEvent e) {
    {
      std::lock_guard lock(events->mu);
      events->queue.push_back(e);
    }
    events->cv.notify_all();
  });
  while (self.active() && self.has_subscribes()) {
    std::unique_lock lock(events->mu);
    if (!self.clock().wait_for(events->cv, lock, kEventWait, [&] { return !events->queue.empty(); })) continue;
    const ListenerEvent e = events->queue.front();
    events->queue.pop_front();
    lock.unlock();
    if (e == ListenerEvent::Stopped) {
      KMR_LOG_DEBUG(logger, "Clipboard listener stopped");
      break;
    }
    on_change(self, name, h, deps);
  }
  h.listener->stop_clipboard_listener(name);
  return {};
}

}  // namespace

kmr_common::Result<ConnService> new_clipboard_service(std::string name, ClipboardServiceDeps deps,
                                                      server::services::ServiceClock& clock) {
  if (!deps.files) deps.files = &::clipboard::local_file_server();
  if (!deps.channels) deps.channels = &::clipboard::clip_file_channels();
  auto svc = ConnService::create(name, false, clock);
  KMR_TRY(svc.run([name, deps](ConnService& self) { return run_body(self, name, deps); }));
  return svc;
}

}  // namespace marivolte::clipboard
