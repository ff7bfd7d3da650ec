// A man in the middle for the key exchange of a session by address: the tap
// takes the device's first frame (its signed id) off the wire and either
// keeps it from the controlling side and answers the device itself
// (kWithhold), hands on a copy cut short (kCutShort), or hands it on with
// the offer rewritten to one key for both directions, the old signature
// kept (kOfferOneKey). Everything after passes unchanged and is read back as
// frames: what anyone on the path would read.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "tests/e2e/tcp_tap.hpp"

namespace marivolte::e2e {

enum class Tamper {
  kWithhold,  // the controlling side never sees the signed id; the device gets `to_device`
  kCutShort,  // the signed id's bytes end after 40 of them
  kOfferOneKey,  // the signed IdPk's kx_version 1 becomes 0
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
          if (how == Tamper::kOfferOneKey) {
            id = with_one_key_offer(id);
          } else {
            id = kmr_common::Bytes(id.data(), std::min<size_t>(id.size(), 40));
          }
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
  // The 64-byte signature, then the IdPk with its offer set to 0.
  static kmr_common::Bytes with_one_key_offer(const kmr_common::Bytes& signed_bytes) {
    constexpr size_t kSignature = 64;
    if (signed_bytes.size() <= kSignature) return signed_bytes;
    auto idpk = kmr::IdPk::parse_from_bytes(
        kmr_common::Bytes(signed_bytes.data() + kSignature, signed_bytes.size() - kSignature));
    if (!idpk.ok()) return signed_bytes;
    idpk->kx_version = 0;
    auto body = idpk->write_to_bytes();
    if (!body.ok()) return signed_bytes;
    std::vector<uint8_t> out(kSignature + body->size());
    std::copy_n(signed_bytes.data(), kSignature, out.data());
    std::copy_n(body->data(), body->size(), out.data() + kSignature);
    return kmr_common::Bytes(std::move(out));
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
