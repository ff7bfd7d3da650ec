// HTTP CONNECT through a proxy (declared in proxy.hpp): the request, the
// answer's head and the byte stream that keeps what the proxy sent behind it.
#include "kmr_common/transport/proxy.hpp"
#include <sodium.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/tls.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using asio::ip::tcp;

using proxy_detail::is_err;
using proxy_detail::perr;

namespace {

// The head in the form Beast's parser takes: lines that end in LF alone end in
// CRLF, and a status code without reason text gets its space. Proxies send
// both, and both were always accepted.
std::string strict_form(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 32);
  for (bool first = true; !head.empty(); first = false) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    if (first && line.size() == 12) out += ' ';  // "HTTP/1.1 200"
    if (lf != std::string_view::npos) out += "\r\n";
  }
  return out;
}
}  // namespace

// ---- buffered stream and the response head

asio::awaitable<std::tuple<boost::system::error_code, size_t>> BufferedByteStream::read_some(std::span<uint8_t> into) {
  if (pos_ < buf_.size()) {
    size_t n = std::min(into.size(), buf_.size() - pos_);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    co_return std::tuple{boost::system::error_code{}, n};
  }
  co_return co_await inner_->read_some(into);
}

asio::awaitable<boost::system::error_code> BufferedByteStream::write_all(std::span<const uint8_t> a,
                                                                         std::span<const uint8_t> b) {
  co_return co_await inner_->write_all(a, b);
}

asio::awaitable<ProxyResult<std::string>> BufferedByteStream::read_head() {
  std::string head;
  size_t line_start = 0;
  std::vector<uint8_t> chunk(8192);
  for (;;) {
    // Take buffered bytes up to and including the next LF.
    while (pos_ < buf_.size()) {
      auto begin = buf_.begin() + static_cast<ptrdiff_t>(pos_);
      auto lf = std::find(begin, buf_.end(), uint8_t{'\n'});
      bool complete = lf != buf_.end();
      auto end = complete ? lf + 1 : buf_.end();
      // A line without LF is capped: one byte past the limit is enough to refuse it.
      size_t room = kMaxResponseHeaderLength + 1 - head.size();
      size_t take = std::min(static_cast<size_t>(end - begin), room);
      head.append(begin, begin + static_cast<ptrdiff_t>(take));
      pos_ += take;
      if (head.size() > kMaxResponseHeaderLength && (!complete || take < static_cast<size_t>(end - begin))) {
        co_return perr(ProxyError::Kind::MaximumResponseHeaderLengthExceeded, std::to_string(head.size()));
      }
      if (!complete) break;
      if (!is_valid_utf8(std::string_view(head).substr(line_start))) {
        co_return perr(ProxyError::Kind::IoError, "stream did not contain valid UTF-8");
      }
      line_start = head.size();
      if (head.size() > kMaxResponseHeaderLength) {
        co_return perr(ProxyError::Kind::MaximumResponseHeaderLengthExceeded, std::to_string(head.size()));
      }
      if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
    }
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    auto [ec, n] = co_await inner_->read_some(chunk);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return perr(ProxyError::Kind::EndOfFile);
    if (ec) co_return perr(ProxyError::Kind::IoError, ec.message());
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  }
}

ProxyResult<uint16_t> parse_connect_response(std::string_view head) {
  namespace http = boost::beast::http;
  auto fail = [](std::string_view why) { return perr(ProxyError::Kind::HttpParseError, std::string(why)); };
  // Empty lines before the status line are skipped.
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head[0] == '\r' ? 2 : 1);
  if (head.find('\n') == std::string_view::npos) return perr(ProxyError::Kind::NoHttpCode);
  const std::string text = strict_form(head);
  http::response_parser<http::empty_body> parser;
  // The head was capped while it was read; a CRLF for each bare LF can at most double it.
  parser.header_limit(static_cast<std::uint32_t>(2 * kMaxResponseHeaderLength));
  parser.body_limit(0);
  parser.skip(true);  // no body: what follows the head is the tunnel's
  boost::beast::error_code ec;
  parser.put(asio::buffer(text), ec);
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) return perr(ProxyError::Kind::NoHttpCode);
  if (ec == http::error::bad_version) return fail("invalid HTTP version");
  if (ec == http::error::bad_status || ec == http::error::bad_reason) return fail("invalid response status");
  if (ec == http::error::bad_field) return fail("invalid header name");
  if (ec) return fail(ec.message());
  const auto& reply = parser.get();
  if (static_cast<size_t>(std::distance(reply.begin(), reply.end())) > kMaxResponseHeaders) {
    return fail("too many headers");
  }
  return static_cast<uint16_t>(reply.result_int());
}

asio::awaitable<ProxyResult<std::unique_ptr<BufferedByteStream>>> http_connect(const Proxy& proxy,
                                                                                std::unique_ptr<ByteStream> transport,
                                                                                const ProxyTarget& target) {
  auto buffered = std::make_unique<BufferedByteStream>(std::move(transport));
  auto [host, port] = target_host_port(target);
  std::string req = proxy.connect_request(host, port);
  auto wec = co_await buffered->write_all(
      std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()), std::span<const uint8_t>());
  sodium_memzero(req.data(), req.size());
  if (wec) co_return perr(ProxyError::Kind::IoError, wec.message());
  auto head = co_await buffered->read_head();
  if (is_err(head)) co_return std::get<1>(head);
  auto code = parse_connect_response(std::get<0>(head));
  if (is_err(code)) co_return std::get<1>(code);
  if (std::get<0>(code) != 200) co_return perr(ProxyError::Kind::HttpCode200, std::to_string(std::get<0>(code)));
  co_return buffered;
}

}  // namespace kmr_common
