#include "server/port_forward_mux/port_forward_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/close_on_exec.hpp"

namespace marivolte::server::port_forward_mux {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Bytes;
using kmr_common::Result;

const kmr_common::log::Logger logger{"vuzadozedid::server::port_forward_mux"};

constexpr auto kNever = asio::steady_timer::time_point::max();

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_target(asio::any_io_executor ex, std::string host, uint16_t port) {
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return kmr_common::make_error(rec.message());
  tcp::socket s(ex);
  auto [ec, ep] = co_await asio::async_connect(s, endpoints, asio::as_tuple(asio::use_awaitable));
  if (!ec) kmr_common::close_on_exec(s.native_handle());
  if (ec) co_return kmr_common::make_error(ec.message());
  co_return std::move(s);
}

kmr::Message channel_message(kmr::PortForwardChannel frame) {
  kmr::Message m;
  m.set_port_forward_channel(std::move(frame));
  return m;
}

// The sockets side of one channel, on the strand. `closing`: the engine ended
// the channel; reading stops, what the peer sent before is still written out.
// `closed`: everything stops now.
struct PortForwardMux::Local {
  explicit Local(const asio::any_io_executor& ex) : read_wake(ex, kNever), write_wake(ex, kNever), end_wake(ex, kNever) {}
  std::shared_ptr<tcp::socket> socket;
  std::deque<Bytes> writes;
  asio::steady_timer read_wake, write_wake, end_wake;
  bool closing = false;
  bool closed = false;
  void wake() {
    read_wake.cancel();
    write_wake.cancel();
  }
  void end(bool now) {
    closing = true;
    if (now) {
      closed = true;
      writes.clear();
      if (socket) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    wake();
    end_wake.cancel();
  }
};

class PortForwardMux::Io final : public protocol::PortForwardIo {
 public:
  explicit Io(PortForwardMux& mux) : mux_(mux) {}
  void send_to_peer(kmr::PortForwardChannel msg) override {
    if (mux_.sink_) mux_.sink_(channel_message(std::move(msg)));
  }
  void write_tcp(int32_t channel, Bytes data) override {
    auto it = mux_.locals_.find(channel);
    if (it == mux_.locals_.end()) return;
    it->second->writes.push_back(std::move(data));
    it->second->write_wake.cancel();
  }
  void close_tcp(int32_t channel) override { mux_.close_local(channel); }
  void resume_reading(int32_t channel) override {
    auto it = mux_.locals_.find(channel);
    if (it != mux_.locals_.end()) it->second->read_wake.cancel();
  }
  void connect(int32_t channel, const protocol::PortForwardTarget& target) override { mux_.connect(channel, target); }

 private:
  PortForwardMux& mux_;
};

std::shared_ptr<PortForwardMux> PortForwardMux::create(asio::any_io_executor ex, Options o) {
  return std::shared_ptr<PortForwardMux>(new PortForwardMux(std::move(ex), std::move(o)));
}

PortForwardMux::PortForwardMux(asio::any_io_executor ex, Options o)
    : strand_(asio::make_strand(ex)),
      target_(std::move(o.target)),
      sink_(std::move(o.sink)),
      connector_(o.connector ? std::move(o.connector) : Connector(connect_target)),
      tunnel_allowed_(std::move(o.tunnel_allowed)),
      timers_(o.timers != nullptr ? o.timers : &kmr_common::steady_timers()),
      io_(std::make_unique<Io>(*this)) {
  engine_ = std::make_unique<protocol::PortForwardEngine>(target_, *io_, !tunnel_allowed_ || tunnel_allowed_());
}

PortForwardMux::~PortForwardMux() = default;

void PortForwardMux::handle_channel_message(kmr::PortForwardChannel frame) {
  std::optional<bool> allowed;
  if (frame.union_case() == kmr::PortForwardChannel::UnionCase::kOpen && tunnel_allowed_) allowed = tunnel_allowed_();
  asio::post(strand_, [self = shared_from_this(), frame = std::move(frame), allowed] {
    if (self->shut_) return;
    if (allowed) self->engine_->set_tunnel_allowed(*allowed);
    self->engine_->on_message(frame);
  });
}

void PortForwardMux::shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->shut_) return;
    self->shut_ = true;
    for (auto& [id, local] : self->locals_) local->end(true);
    self->locals_.clear();
  });
}

void PortForwardMux::live_channels(std::function<void(size_t)> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    done(self->shut_ ? 0 : self->engine_->live_channels());
  });
}

void PortForwardMux::close_local(int32_t id) {
  auto it = locals_.find(id);
  if (it == locals_.end()) return;
  auto local = std::move(it->second);
  locals_.erase(it);
  // Before its target answered, nothing is owed to it.
  local->end(!local->socket);
}

void PortForwardMux::connect(int32_t id, const protocol::PortForwardTarget& target) {
  auto local = std::make_shared<Local>(strand_);
  locals_[id] = local;
  asio::co_spawn(strand_, connect_and_run(id, target, local), [id](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      KMR_LOG_ERROR(logger, "port forward channel {} task failed: {}", id, ex.what());
    }
  });
}

asio::awaitable<void> PortForwardMux::connect_and_run(int32_t id, protocol::PortForwardTarget target,
                                                      std::shared_ptr<Local> local) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  std::optional<Result<tcp::socket>> got;
  auto attempt = [&]() -> asio::awaitable<void> {
    got.emplace(co_await kmr_common::timeout(
        *timers_, protocol::kConnectTimeoutMs,
        connector_(strand_, target.host, static_cast<uint16_t>(target.port))));
  };
  auto ended = [&]() -> asio::awaitable<void> {
    while (!local->closing) co_await local->end_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  co_await (attempt() || ended());
  // The peer closed it, it overran the early window, or the tunnel ended.
  if (local->closing || shut_ || !got) co_return;
  if (!got->ok()) {
    std::string shown = "RDP";
    if (!target.rdp) shown = target.text();
    KMR_LOG_DEBUG(logger, "port forward channel {} connect {} failed: {}", id, shown, got->error());
    locals_.erase(id);
    engine_->on_connected(id, false);
    co_return;
  }
  auto socket = std::make_shared<tcp::socket>(std::move(**got));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  local->socket = socket;
  engine_->on_connected(id, true);
  co_await run_channel(id, socket);
}

asio::awaitable<void> PortForwardMux::run_channel(int32_t id, std::shared_ptr<tcp::socket> socket) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto it = locals_.find(id);
  if (it == locals_.end() || shut_) co_return;
  auto local = it->second;
  local->socket = std::move(socket);
  co_await (pump_to_peer(id, local) && pump_to_target(id, local));
}

asio::awaitable<void> PortForwardMux::pump_to_peer(int32_t id, std::shared_ptr<Local> local) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<uint8_t> buf(protocol::kMaxDataMessage);
  while (!local->closing) {
    const auto allowance = engine_->read_allowance(id);
    if (!allowance) {
      co_await local->read_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::optional<std::pair<boost::system::error_code, size_t>> read;
    auto do_read = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await local->socket->async_read_some(asio::buffer(buf.data(), *allowance),
                                                             asio::as_tuple(asio::use_awaitable));
      read.emplace(ec, n);
    };
    auto ended = [&]() -> asio::awaitable<void> {
      while (!local->closing) co_await local->end_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    co_await (do_read() || ended());
    if (local->closing) co_return;
    if (!read || read->first) {
      // End of stream or a read error: the channel ends both ways.
      engine_->on_tcp_read(id, *allowance, Bytes());
      co_return;
    }
    engine_->on_tcp_read(id, *allowance, Bytes(buf.data(), read->second));
  }
}

asio::awaitable<void> PortForwardMux::pump_to_target(int32_t id, std::shared_ptr<Local> local) {
  while (!local->closed) {
    if (local->writes.empty()) {
      if (local->closing) break;
      co_await local->write_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Bytes b = std::move(local->writes.front());
    local->writes.pop_front();
    auto [ec, n] =
        co_await asio::async_write(*local->socket, asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
    if (local->closed) break;
    if (ec) {
      if (!local->closing) engine_->on_tcp_error(id);
      break;
    }
    if (!local->closing) engine_->on_tcp_written(id, b.size());
  }
  local->end(true);
}

}  // namespace marivolte::server::port_forward_mux
