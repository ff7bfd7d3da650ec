// The SOCKS5 CONNECT handshake through a proxy (declared in proxy.hpp).
#include "kmr_common/transport/proxy.hpp"
#include <sodium.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/tls.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxy_detail::kTuple;

// ---- SOCKS5

namespace {

constexpr std::string_view kSocksReplies[] = {
    "succeeded",           "general SOCKS server failure", "connection not allowed by ruleset",
    "network unreachable", "host unreachable",             "connection refused",
    "TTL expired",         "command not supported",        "address type not supported"};

}  // namespace

asio::awaitable<Status> socks5_connect(tcp::socket& s, const Credentials& credentials, const ProxyTarget& target) {
  auto write = [&s](std::vector<uint8_t> bytes) -> asio::awaitable<Status> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    sodium_memzero(bytes.data(), bytes.size());
    (void)n;
    if (ec) co_return make_error(ec.message());
    co_return ok_status();
  };
  auto read = [&s](size_t n) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> b(n);
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), kTuple);
    (void)got;
    if (ec == asio::error::eof) co_return make_error("SOCKS5 proxy closed the connection");
    if (ec) co_return make_error(ec.message());
    co_return b;
  };
  const uint8_t method = credentials ? 0x02 : 0x00;
  std::vector<uint8_t> greeting(3);
  greeting[0] = 0x05;
  greeting[1] = 0x01;
  greeting[2] = method;
  if (auto st = co_await write(std::move(greeting)); !st.ok()) co_return st;
  auto hello = co_await read(2);
  if (!hello.ok()) co_return Error{hello.error_value()};
  if ((*hello)[0] != 0x05) co_return make_error("SOCKS5 proxy answered with an unknown version");
  if ((*hello)[1] != method) co_return make_error("SOCKS5 proxy accepted none of the offered authentication methods");
  if (credentials) {
    const auto& [user, pass] = *credentials;
    if (user.size() > 255 || pass.size() > 255) co_return make_error("SOCKS5 user name or password is too long");
    std::vector<uint8_t> auth(1, 0x01);
    auth.push_back(static_cast<uint8_t>(user.size()));
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    if (auto st = co_await write(std::move(auth)); !st.ok()) co_return st;
    auto ans = co_await read(2);
    if (!ans.ok()) co_return Error{ans.error_value()};
    if ((*ans)[1] != 0x00) co_return make_error("SOCKS5 proxy refused the user name and password");
  }
  std::vector<uint8_t> req(3, 0);
  req[0] = 0x05;
  req[1] = 0x01;
  uint16_t port = 0;
  if (const auto* a = std::get_if<SocketAddr>(&target.addr)) {
    if (a->is_v4()) {
      req.push_back(0x01);
      auto b = a->ip.to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(0x04);
      auto b = a->ip.to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
    port = a->port;
  } else {
    const auto& [host, p] = std::get<1>(target.addr);
    if (host.size() > 255) co_return make_error("Target address is invalid: overlong domain");
    req.push_back(0x03);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
    port = p;
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xFF));
  if (auto st = co_await write(std::move(req)); !st.ok()) co_return st;
  auto rep = co_await read(4);
  if (!rep.ok()) co_return Error{rep.error_value()};
  uint8_t code = (*rep)[1];
  if (code != 0x00) {
    co_return make_error("SOCKS5 proxy failed the request: " +
                         (code < std::size(kSocksReplies) ? std::string(kSocksReplies[code]) : "reply " + std::to_string(code)));
  }
  size_t rest = 0;
  switch ((*rep)[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      auto len = co_await read(1);
      if (!len.ok()) co_return Error{len.error_value()};
      rest = (*len)[0] + 2u;
      break;
    }
    default:
      co_return make_error("SOCKS5 proxy answered with an unknown address type");
  }
  auto bound = co_await read(rest);
  if (!bound.ok()) co_return Error{bound.error_value()};
  co_return ok_status();
}

}  // namespace kmr_common
