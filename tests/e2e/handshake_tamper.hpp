// A man in the middle for the key exchange of a session by address: the tap
// takes the device's first frame (its signed id) off the wire and either
// keeps it from the controlling side and answers the device itself
// (kWithhold), or hands on a copy cut short (kCutShort). Everything after
// passes unchanged and is read back as frames: what anyone on the path would
// read.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "tests/e2e/tcp_tap.hpp"

namespace marivolte::e2e {

enum class Tamper {
  kWithhold,  // the controlling side never sees the signed id; the device gets `to_device`
  kCutShort,  // the signed id's bytes end after 40 of them
};

class HandshakeTamper {
 public:
  HandshakeTamper(uint16_t target, Tamper how, kmr::Message to_device = kmr::Message())
      : tap_(target, [how, to_device = std::move(to_device)](const std::vector<uint8_t>& first) {
          TcpTap::Replacement r;
          if (how == Tamper::kWithhold) {
            r.to_target = frame_of(to_device);
            return r;
          }
          auto h = kmr_common::BytesCodec::read_header(first);
          auto signed_id =
              kmr::Message::parse_from_bytes(kmr_common::Bytes(first.data() + h->header_len, h->payload_len));
          kmr::Message cut = signed_id.ok() ? std::move(signed_id).value() : kmr::Message();
          auto& id = cut.mut_signed_id().id;
          id = kmr_common::Bytes(id.data(), std::min<size_t>(id.size(), 40));
          r.to_client = frame_of(cut);
          return r;
        }) {}

  uint16_t port() const { return tap_.port(); }
  // The frames the controlling side sent so far, as messages (an undecodable
  // frame counts as a message with no member).
  std::vector<kmr::Message> from_controlling() const { return frames(tap_.to_target()); }
  std::vector<kmr::Message> from_device() const { return frames(tap_.from_target()); }
  // The controlling side has closed its end.
  bool controlling_closed() const { return tap_.client_closed(); }

 private:
  static std::vector<kmr::Message> frames(const std::string& b) {
    std::vector<kmr::Message> out;
    size_t at = 0;
    for (;;) {
      auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()) + at, b.size() - at);
      auto h = kmr_common::BytesCodec::read_header(span);
      if (!h || span.size() < h->header_len + h->payload_len) break;
      auto m = kmr::Message::parse_from_bytes(kmr_common::Bytes(span.data() + h->header_len, h->payload_len));
      out.push_back(m.ok() ? std::move(m).value() : kmr::Message());
      at += h->header_len + h->payload_len;
    }
    return out;
  }
  static std::vector<uint8_t> frame_of(const kmr::Message& m) {
    std::vector<uint8_t> out;
    auto bytes = m.write_to_bytes();
    if (bytes.ok()) (void)kmr_common::BytesCodec().encode(bytes->span(), out);
    return out;
  }

  TcpTap tap_;
};

}  // namespace marivolte::e2e
