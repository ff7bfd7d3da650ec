// What the WebRTC tests and their child peer process share: the key exchange
// run over a Stream, the frame sizes at the fragment edges, and signalling
// texts carried over a pipe pair, one line each ("o " offer, "a " answer,
// "c " candidate JSON).
//
// Single-threaded: a SignalPipe and the coroutines here run on one io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

namespace kmr_common::webrtc::testing {

namespace asio = boost::asio;

// Empty, one fragment, one byte more, several fragments.
inline constexpr size_t kEdgeFrameSizes[] = {0, 60000, 60001, 200000};

inline Bytes pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return Bytes(std::move(v));
}

// The key exchange as the two sides of a connection run it: the controlled
// side sends its ephemeral box key, the controlling side answers with its own
// and the session key sealed for it. WebRTC peers offer version 0 only.
inline KeyExchangeTranscript webrtc_transcript(std::span<const uint8_t> controlling_pk,
                                               std::span<const uint8_t> controlled_pk) {
  KeyExchangeTranscript t;
  t.first_public_key.assign(controlling_pk.begin(), controlling_pk.end());
  t.second_public_key.assign(controlled_pk.begin(), controlled_pk.end());
  t.offered_version = 0;
  t.version = choose_key_exchange_version(t.offered_version);
  return t;
}

inline asio::awaitable<Status> controlled_key_exchange(Stream& s) {
  if (sodium_init() < 0) co_return make_error("sodium unavailable");
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> raw_sk{};
  crypto_box_keypair(pk.data(), raw_sk.data());
  SecretKey32 sk(raw_sk);
  sodium_memzero(raw_sk.data(), raw_sk.size());
  KMR_CO_TRY(co_await s.send_raw(Bytes(pk.data(), pk.size())));
  KMR_CO_TRY_ASSIGN(std::optional<Bytes> reply, co_await s.next());
  if (!reply || reply->size() <= pk.size()) co_return make_error("no key exchange reply");
  const auto their_pk = reply->span().first(pk.size());
  KMR_CO_TRY_ASSIGN(SecretKey32 key, open_session_key(reply->span().subspan(pk.size()), their_pk, sk));
  co_return s.set_key_for_version(std::move(key), false, webrtc_transcript(their_pk, pk));
}

inline asio::awaitable<Status> controlling_key_exchange(Stream& s) {
  if (sodium_init() < 0) co_return make_error("sodium unavailable");
  KMR_CO_TRY_ASSIGN(std::optional<Bytes> first, co_await s.next());
  if (!first || first->size() != crypto_box_PUBLICKEYBYTES) co_return make_error("no ephemeral key from the peer");
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> sk{};
  crypto_box_keypair(pk.data(), sk.data());
  std::array<uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  std::vector<uint8_t> reply(pk.begin(), pk.end());
  reply.resize(pk.size() + crypto_box_MACBYTES + key.size());
  const std::array<uint8_t, crypto_box_NONCEBYTES> nonce{};
  const int rc = crypto_box_easy(reply.data() + pk.size(), key.data(), key.size(), nonce.data(), first->data(),
                                 sk.data());
  sodium_memzero(sk.data(), sk.size());
  SecretKey32 session(key);
  sodium_memzero(key.data(), key.size());
  if (rc != 0) co_return make_error("sealing the session key failed");
  KMR_CO_TRY(co_await s.send_raw(Bytes(std::move(reply))));
  co_return s.set_key_for_version(std::move(session), true, webrtc_transcript(pk, first->span()));
}

class SignalPipe {
 public:
  // Takes ownership of both descriptors.
  SignalPipe(asio::io_context& io, int read_fd, int write_fd) : in_(io, read_fd), write_fd_(write_fd) {}
  ~SignalPipe() { close_output(); }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Lines are short; a blocking write never waits on a pipe this small.
  bool send(char kind, std::string_view text) {
    if (write_fd_ < 0) return false;
    std::string line{kind, ' '};
    line.append(text);
    line.push_back('\n');
    for (size_t off = 0; off < line.size();) {
      const ssize_t n = ::write(write_fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        last_errno_ = errno;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }
  int last_errno() const { return last_errno_; }
  void close_output() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  // The next line as its kind and text; nothing at the end of the input.
  asio::awaitable<std::optional<std::pair<char, std::string>>> next() {
    auto [ec, n] = co_await asio::async_read_until(in_, asio::dynamic_buffer(buf_), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || n < 3) co_return std::nullopt;
    std::pair<char, std::string> line{buf_[0], buf_.substr(2, n - 3)};
    buf_.erase(0, n);
    co_return line;
  }

 private:
  asio::posix::stream_descriptor in_;
  int write_fd_;
  int last_errno_ = 0;
  std::string buf_;
};

// Sends every local candidate as a "c" line until gathering ends.
inline asio::awaitable<void> forward_candidates(CandidateReceiver rx, std::shared_ptr<SignalPipe> out) {
  for (;;) {
    auto c = co_await rx.next();
    if (!c) co_return;
    out->send('c', *c);
  }
}

// Adds every "c" line to the session until the input ends.
inline asio::awaitable<void> add_candidates(std::shared_ptr<SignalPipe> in, WebRtcStream session) {
  for (;;) {
    auto line = co_await in->next();
    if (!line) co_return;
    if (line->first == 'c') (void)co_await session.add_remote_candidate(line->second);
  }
}

// Hands every local candidate of `from` to `to` until gathering ends, each
// result to `added` when given; false when `from`'s candidates were taken.
inline bool trickle_candidates(asio::any_io_executor ex, WebRtcStream& from, WebRtcStream& to,
                               std::function<void(const Status&)> added = nullptr) {
  auto rx = from.take_candidates();
  if (!rx) return false;
  asio::co_spawn(
      ex,
      [](CandidateReceiver r, WebRtcStream dst, std::function<void(const Status&)> report) -> asio::awaitable<void> {
        for (;;) {
          auto c = co_await r.next();
          if (!c) co_return;
          auto st = co_await dst.add_remote_candidate(*c);
          if (report) report(st);
        }
      }(*rx, to.clone_handle(), std::move(added)),
      asio::detached);
  return true;
}

}  // namespace kmr_common::webrtc::testing
