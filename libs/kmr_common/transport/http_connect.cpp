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
#include <boost/url/parse.hpp>
#include <charconv>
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

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
    if (n == 0 || i + n >= s.size()) return false;
    uint32_t cp = c & (0x7Fu >> (n + 1));
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool is_token_char(char c) {
  static constexpr std::string_view kSeps = "()<>@,;:\\\"/[]?={} \t";
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && kSeps.find(c) == std::string_view::npos;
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
      if (!valid_utf8(std::string_view(head).substr(line_start))) {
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
  auto fail = [](std::string_view why) { return perr(ProxyError::Kind::HttpParseError, std::string(why)); };
  // Empty lines before the status line are skipped.
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head[0] == '\r' ? 2 : 1);
  if (head.empty()) return perr(ProxyError::Kind::NoHttpCode);
  auto next_line = [&head](std::string_view& line) {
    auto lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  };
  std::string_view status;
  if (!next_line(status)) return perr(ProxyError::Kind::NoHttpCode);
  if (status.size() < 12 || !(status.starts_with("HTTP/1.0 ") || status.starts_with("HTTP/1.1 "))) {
    return fail("invalid HTTP version");
  }
  auto code_text = status.substr(9, 3);
  if (!std::all_of(code_text.begin(), code_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 12 && status[12] != ' ')) {
    return fail("invalid response status");
  }
  uint16_t code = static_cast<uint16_t>((code_text[0] - '0') * 100 + (code_text[1] - '0') * 10 + (code_text[2] - '0'));
  size_t headers = 0;
  std::string_view line;
  for (;;) {
    if (!next_line(line)) return perr(ProxyError::Kind::NoHttpCode);
    if (line.empty()) break;
    if (++headers > kMaxResponseHeaders) return fail("too many headers");
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon), is_token_char)) {
      return fail("invalid header name");
    }
  }
  return code;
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
