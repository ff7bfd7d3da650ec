#include "client/clipboard_loop_part.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clipboard/channels.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};
}  // namespace

namespace asio = boost::asio;

LoopClipboardPart::LoopClipboardPart(ClipboardSessionContext& session, LoopClipboardDeps deps,
                                     asio::any_io_executor ex)
    : context_(session), deps_(std::move(deps)), clipboard_(context_, deps_.clipboard),
      inbox_(std::make_shared<Inbox>(ex)) {
  if (deps_.channels == nullptr) {
    inbox_->closed = true;
    return;
  }
  auto [id, channel] = deps_.channels->get_or_create_client_clip_channel(deps_.peer_id);
  context_.conn_id = id;
  channel_ = channel;
  KMR_LOG_DEBUG(logger, "get cliprdr client for conn_id {}", id);
  // The channel only blocks; this thread turns its items into wake-ups of the loop.
  drain_ = std::thread([channel = std::move(channel), inbox = inbox_] {
    while (auto m = channel->recv()) {
      {
        std::lock_guard g(inbox->mu);
        inbox->items.push_back(std::move(*m));
      }
      (void)inbox->wake.try_send(boost::system::error_code{});
    }
    {
      std::lock_guard g(inbox->mu);
      inbox->closed = true;
    }
    (void)inbox->wake.try_send(boost::system::error_code{});
  });
}

LoopClipboardPart::~LoopClipboardPart() {
  // Removing the channel closes it, which ends the drain thread.
  if (deps_.channels != nullptr) deps_.channels->remove_clipboard_channel(context_.conn_id);
  if (channel_) channel_->close();
  if (drain_.joinable()) drain_.join();
}

asio::awaitable<void> LoopClipboardPart::send_all(kmr_common::Stream& peer, const std::vector<kmr::Message>& msgs) {
  for (const auto& m : msgs) {
    auto s = co_await peer.send(m);
    if (!s.ok()) KMR_LOG_DEBUG(logger, "{}, vuzadozedid::client::io_loop:src/client/clipboard_loop_part.cpp", s.error());
  }
}

asio::awaitable<void> LoopClipboardPart::on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) {
  if (msg.has_clipboard() || msg.has_multi_clipboards()) {
    clipboard_.on_peer_clipboard(msg, allow_sync_clipboard_between_sessions());
  } else if (msg.has_cliprdr()) {
    co_await send_all(peer, clipboard_.on_peer_cliprdr(msg.cliprdr()));
  }
}

asio::awaitable<void> LoopClipboardPart::initial_clipboard(SessionCommand::InitialClipboard cmd,
                                                           kmr_common::Stream& peer) {
  if (auto m = clipboard_.on_initial_clipboard(std::move(cmd.msg), cmd.sequence)) {
    // Sent as it is: the outgoing rules are for the session's own messages.
    std::vector<kmr::Message> one;
    one.push_back(std::move(*m));
    co_await send_all(peer, one);
  }
}

asio::awaitable<std::optional<kmr::Message>> LoopClipboardPart::next_local_event() {
  for (;;) {
    std::optional<kmr::Cliprdr> item;
    {
      std::lock_guard g(inbox_->mu);
      if (!inbox_->items.empty()) {
        item = std::move(inbox_->items.front());
        inbox_->items.pop_front();
      } else if (inbox_->closed) {
        co_return std::nullopt;
      }
    }
    if (item) {
      // A message the session's permissions stop is dropped; the wait goes on.
      auto out = clipboard_.on_local_clip_file(ClipboardFile(std::move(*item)));
      if (!out.empty()) co_return std::move(out.front());
      continue;
    }
    // Cancelled by the loop's race: nothing was taken, nothing is lost.
    auto [ec] = co_await inbox_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

void LoopClipboardPart::file_permission_changed(bool enabled) {
  context_.refresh_file_clipboard_wish();
  if (!enabled) clipboard_.try_empty_files();
}

asio::awaitable<void> LoopClipboardPart::sync_initial_clipboard(kmr_common::Stream&) {
  if (deps_.start_listener) deps_.start_listener();
  if (context_.is_clipboard_enabled() && context_.peer_option("sync-init-clipboard") == "Y") {
    clipboard_.sync_initial_clipboard();
  }
  co_return;
}

}  // namespace marivolte::client
