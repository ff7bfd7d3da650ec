#include "port_forward_mux/mux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include "kmr_common/log/log.hpp"
#include "port_forward_mux/channel.hpp"

namespace marivolte::port_forward_mux {

namespace {

namespace asio = boost::asio;
using PC = kmr::PortForwardChannel::UnionCase;

const kmr_common::log::Logger logger{"vuzadozedid::port_forward_mux::tunnel"};

}  // namespace

std::string_view channel_end_name(ChannelEnd e) {
  switch (e) {
    case ChannelEnd::kLocalEof: return "LocalEof";
    case ChannelEnd::kPeerClosed: return "PeerClosed";
    case ChannelEnd::kViolation: return "Violation";
    case ChannelEnd::kCancelled: return "Cancelled";
    case ChannelEnd::kTunnelGone: return "TunnelGone";
  }
  return "Cancelled";
}

std::optional<uint32_t> MuxChannel::take() {
  std::lock_guard g(mu_);
  return credit_.reserve();
}

void MuxChannel::add_window(uint32_t add) {
  {
    std::lock_guard g(mu_);
    credit_.add(add);
  }
  wake(wake_);
}

uint32_t MuxChannel::window() const {
  std::lock_guard g(mu_);
  return credit_.available();
}

asio::awaitable<void> MuxChannel::wait_wake() {
  (void)co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
}

bool RecvWindow::charge(size_t length) {
  std::lock_guard g(mu_);
  return budget_.charge(length);
}

std::optional<uint32_t> RecvWindow::delivered(size_t length) {
  std::lock_guard g(mu_);
  return budget_.delivered(length);
}

PortForwardMux::PortForwardMux(TunnelSender sender, const kmr_common::config::Clock& clock,
                               asio::any_io_executor channels)
    : sender_(std::move(sender)), clock_(&clock), channels_ex_(std::move(channels)) {}

std::shared_ptr<PortForwardMux> PortForwardMux::create(TunnelSender sender, const kmr_common::config::Clock& clock,
                                                       asio::any_io_executor channels) {
  return std::make_shared<PortForwardMux>(std::move(sender), clock, std::move(channels));
}

kmr_common::Status PortForwardMux::open_channel(const std::shared_ptr<PortForwardMux>& mux, std::string host,
                                                int32_t port, asio::ip::tcp::socket stream,
                                                kmr_common::Bytes initial) {
  if (mux->sender_.closed()) return kmr_common::make_error(std::string(kTunnelGoneError));
  if (mux->channels_ex_) {
    // The connection moves to the channels' runtime; the descriptor stays the same.
    boost::system::error_code ec;
    const auto protocol = stream.local_endpoint(ec).protocol();
    if (ec) return kmr_common::make_error(ec.message());
    const auto fd = stream.release(ec);
    if (ec) return kmr_common::make_error(ec.message());
    asio::ip::tcp::socket moved(mux->channels_ex_);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return kmr_common::make_error(ec.message());
    }
    stream = std::move(moved);
  }
  auto ex = stream.get_executor();
  auto [events_tx, events_rx] = make_queue<ChannelEvent>(ex);
  auto credit = std::make_shared<MuxChannel>(ex);
  auto recv_window = std::make_shared<RecvWindow>();
  int32_t id = 0;
  {
    std::lock_guard g(mux->channels_mu_);
    if (mux->shut_) return kmr_common::make_error(std::string(kTunnelGoneError));
    if (mux->channels_.size() >= protocol::kMaxChannels) {
      return kmr_common::make_error(std::string(protocol::kTooManyChannelsLocal));
    }
    // At most 256 ids are live, so a free one is found within 257 steps.
    do {
      id = static_cast<int32_t>(mux->next_channel_id_.fetch_add(1));
    } while (mux->channels_.count(id) != 0);
    mux->channels_.emplace(id, ChannelEntry{std::move(events_tx), credit, recv_window, false});
  }
  kmr::PortForwardOpen open;
  open.channel_id = id;
  open.host = std::move(host);
  open.port = port;
  open.window = protocol::kMaxWindow;
  kmr::PortForwardChannel record;
  record.set_open(std::move(open));
  kmr::Message m;
  m.set_port_forward_channel(std::move(record));

  boost::system::error_code ignored;
  stream.set_option(asio::ip::tcp::no_delay(true), ignored);
  ChannelTaskArgs a{std::move(m),
                    id,
                    std::make_shared<asio::ip::tcp::socket>(std::move(stream)),
                    std::move(initial),
                    std::move(events_rx),
                    std::move(credit),
                    std::move(recv_window),
                    mux->shutdown_.subscribe(),
                    mux->sender_,
                    mux};
  asio::co_spawn(ex, channel_task(std::move(a)), asio::detached);
  return kmr_common::ok_status();
}

void PortForwardMux::remove_channel(int32_t id) {
  std::optional<ChannelEntry> dropped;
  std::lock_guard g(channels_mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  dropped.emplace(std::move(it->second));
  channels_.erase(it);
}

size_t PortForwardMux::channel_count() const {
  std::lock_guard g(channels_mu_);
  return channels_.size();
}

std::shared_ptr<MuxChannel> PortForwardMux::credit_of(int32_t id) const {
  std::lock_guard g(channels_mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.credit;
}

bool PortForwardMux::has_channel(int32_t id) const {
  std::lock_guard g(channels_mu_);
  return channels_.count(id) != 0;
}

std::optional<std::string> PortForwardMux::handle_channel_message(kmr::PortForwardChannel record) {
  switch (record.union_case()) {
    case PC::kOpen:
      KMR_LOG_DEBUG(logger, "ignoring open for channel {} on the controller", record.open().channel_id);
      return std::nullopt;
    case PC::kOpened: {
      auto& o = record.mut_opened();
      if (o.success) {
        std::lock_guard g(channels_mu_);
        auto it = channels_.find(o.channel_id);
        if (it == channels_.end() || it->second.opened) return std::nullopt;
        it->second.opened = true;
        if (o.window > protocol::kInitialWindow) it->second.credit->add_window(o.window - protocol::kInitialWindow);
        return std::nullopt;
      }
      bool removed = false;
      {
        std::optional<ChannelEntry> entry;
        std::lock_guard g(channels_mu_);
        auto it = channels_.find(o.channel_id);
        if (it != channels_.end()) {
          entry.emplace(std::move(it->second));
          channels_.erase(it);
          removed = true;
          KMR_LOG_DEBUG(logger, "port forward channel {} refused: {}", o.channel_id, o.message);
          (void)entry->events.push(ChannelEvent{ChannelEvent::Kind::kPeerClosed, {}});
        }
      }
      if (!removed || o.message.empty()) return std::nullopt;
      return refusal_notice(o.message);
    }
    case PC::kData: {
      auto& d = record.mut_data();
      std::optional<ChannelEntry> dropped;
      std::lock_guard g(channels_mu_);
      auto it = channels_.find(d.channel_id);
      if (it == channels_.end()) {
        KMR_LOG_DEBUG(logger, "port forward data for unknown channel {}", d.channel_id);
        return std::nullopt;
      }
      if (it->second.recv_window->charge(d.data.size())) {
        if (!it->second.events.push(ChannelEvent{ChannelEvent::Kind::kData, std::move(d.data)})) {
          dropped.emplace(std::move(it->second));
          channels_.erase(it);
        }
        return std::nullopt;
      }
      dropped.emplace(std::move(it->second));
      channels_.erase(it);
      KMR_LOG_WARN(logger, "port forward channel {} overran its window", d.channel_id);
      (void)dropped->events.push(ChannelEvent{ChannelEvent::Kind::kViolation, {}});
      return std::nullopt;
    }
    case PC::kClose: {
      std::optional<ChannelEntry> dropped;
      std::lock_guard g(channels_mu_);
      auto it = channels_.find(record.close().channel_id);
      if (it == channels_.end()) return std::nullopt;
      dropped.emplace(std::move(it->second));
      channels_.erase(it);
      (void)dropped->events.push(ChannelEvent{ChannelEvent::Kind::kPeerClosed, {}});
      return std::nullopt;
    }
    case PC::kWindowUpdate: {
      std::lock_guard g(channels_mu_);
      auto it = channels_.find(record.window_update().channel_id);
      if (it != channels_.end()) it->second.credit->add_window(record.window_update().add);
      return std::nullopt;
    }
    case PC::kNone: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> PortForwardMux::refusal_notice(const std::string& text) {
  const auto now = clock_->steady_now();
  std::lock_guard g(notices_mu_);
  std::erase_if(refusal_notices_, [&](const auto& kv) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second) >= kRefusalQuiet;
  });
  if (auto it = refusal_notices_.find(text); it != refusal_notices_.end()) {
    it->second = now;
    return std::nullopt;
  }
  if (refusal_notices_.size() >= kMaxRefusalTexts) return std::nullopt;
  refusal_notices_.emplace(text, now);
  return text;
}

void PortForwardMux::shutdown() {
  std::unordered_map<int32_t, ChannelEntry> dropped;
  {
    std::lock_guard g(channels_mu_);
    shut_ = true;
    dropped.swap(channels_);
  }
  dropped.clear();
  shutdown_.replace(true);
}

}  // namespace marivolte::port_forward_mux
