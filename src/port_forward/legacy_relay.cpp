#include "port_forward/legacy_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kmr_common/log/log.hpp"
#include "port_forward_mux/fair_race.hpp"

namespace marivolte::port_forward {

namespace {

namespace asio = boost::asio;
using port_forward_mux::Branch;

const kmr_common::log::Logger logger{"vuzadozedid::port_forward"};

void log_ignored(const std::string& error, int line) {
  KMR_LOG_DEBUG(logger, "{}, vuzadozedid::port_forward:src/port_forward/legacy_relay.cpp:{}:1", error, line);
}

}  // namespace

asio::awaitable<void> relay_forward(asio::ip::tcp::socket local, client::ConnectOutcome peer) {
  KMR_LOG_INFO(logger, "new port forwarding connection started");
  port_forward_mux::FairOrder order;
  std::vector<uint8_t> buf(kRelayChunkBytes);
  bool done = false;
  while (!done) {
    std::optional<kmr_common::NextFrame> frame;
    std::optional<std::pair<boost::system::error_code, size_t>> chunk;
    const std::vector<Branch> inputs{
        [&]() -> asio::awaitable<void> { frame.emplace(co_await peer.stream.next()); },
        [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          chunk.emplace(ec, n);
        }};
    const size_t won = co_await port_forward_mux::fair_race(inputs, order);
    // A read cut short by the other side's win says nothing about its stream.
    if (won != 0 && frame && !(frame->ok() && frame->value())) frame.reset();
    if (won != 1 && chunk && (chunk->first || chunk->second == 0)) chunk.reset();
    for (size_t i : port_forward_mux::examine_order(won, inputs.size(), order)) {
      if (done) break;
      if (i == 0 && frame) {
        if (!frame->ok() || !frame->value()) {
          done = true;
          break;
        }
        const kmr_common::Bytes& b = *frame->value();
        auto [ec, n] = co_await asio::async_write(local, asio::buffer(b.data(), b.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) log_ignored(ec.message(), __LINE__);
      } else if (i == 1 && chunk) {
        if (chunk->first || chunk->second == 0) {
          done = true;
          break;
        }
        auto st = co_await peer.stream.send_raw(kmr_common::Bytes(buf.data(), chunk->second));
        if (!st.ok()) log_ignored(st.error(), __LINE__);
      }
    }
  }
}

asio::awaitable<void> run_accepted_forward(std::shared_ptr<client::SessionInterface> session,
                                           asio::ip::tcp::socket local, client::ConnectOutcome peer,
                                           std::string client_addr, std::shared_ptr<void> shown) {
  co_await relay_forward(std::move(local), std::move(peer));
  KMR_LOG_INFO(logger, "connection from {} closed", client_addr);
  shown.reset();
  session.reset();
}

asio::awaitable<void> run_legacy_forward(std::shared_ptr<client::SessionInterface> session,
                                         asio::ip::tcp::socket local, client::ConnectOutcome peer,
                                         std::vector<uint8_t> local_buffer, std::string client_addr,
                                         std::shared_ptr<void> shown) {
  if (!local_buffer.empty()) {
    auto st = co_await peer.stream.send_raw(kmr_common::Bytes(std::move(local_buffer)));
    if (!st.ok()) log_ignored(st.error(), __LINE__);
  }
  co_await run_accepted_forward(std::move(session), std::move(local), std::move(peer), std::move(client_addr),
                                std::move(shown));
}

}  // namespace marivolte::port_forward
