#include "platform/delegate.hpp"

#include "common/process.hpp"
#include "common/process_args.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace {
static const kmr_common::log::Logger logger{"vuzadozedid::platform::delegate"};
static const kmr_common::log::Logger platform_logger{"vuzadozedid::platform::linux"};

void hand_over(std::string link, const marivolte::common::UrlLinkHandoff& handoff) {
  if (!marivolte::common::run_url_link_thread(std::move(link), handoff))
    KMR_LOG_ERROR(logger, "cannot start the link hand-over");
}

}  // namespace

namespace platform {

marivolte::common::UrlLinkHandoff process_url_handoff() {
  marivolte::common::UrlLinkHandoff h;
  h.send = [](const std::string& link) { return marivolte::ipc::send_url_scheme(link); };
  // The empty link (the tray's "Open", a reopen) starts a plain home window;
  // a link goes through the new instance's standard input, never its
  // command line.
  h.start_new_instance = [](const std::string& link) {
    auto r = link.empty() ? marivolte::common::run_me({}) : marivolte::common::run_me_with_input({"-"}, link);
    if (!r.ok()) KMR_LOG_ERROR(logger, "{}", r.error());
  };
  return h;
}

void handle_open_urls(const std::vector<std::string>& urls, const marivolte::common::UrlLinkHandoff& handoff) {
  for (const auto& u : urls) {
    KMR_LOG_DEBUG(logger, "URL received: {}", u);
    hand_over(u, handoff);
  }
}

void handle_reopen_icon_click(const std::vector<std::string>& args, const marivolte::common::UrlLinkHandoff& handoff) {
  KMR_LOG_DEBUG(platform_logger, "icon clicked on finder");
  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "--cm" || first == "--tray" || first == "--server") hand_over(std::string(), handoff);
}

void handle_reopen_icon_click() { handle_reopen_icon_click(marivolte::common::process_args(), process_url_handoff()); }

}  // namespace platform

extern "C" void handle_open_urls(const char* const* urls, size_t count) {
  std::vector<std::string> texts;
  for (size_t i = 0; urls != nullptr && i < count; ++i) {
    if (urls[i] != nullptr) texts.push_back(kmr_common::utf8_lossy(std::string_view(urls[i])));
  }
  platform::handle_open_urls(texts, platform::process_url_handoff());
}

extern "C" bool service_should_handle_reopen() {
  KMR_LOG_DEBUG(logger, "Invoking the main veltrano process");
  hand_over(std::string(), platform::process_url_handoff());
  return false;
}
