#include "common/signed_text.hpp"

#include <sodium.h>

#include <string>

#include "kmr_common/config/password_security.hpp"

namespace marivolte::common {

namespace {
kmr_common::config::Base64Alphabet alphabet_of(Base64Kind k) {
  switch (k) {
    case Base64Kind::kUrlSafe: return kmr_common::config::Base64Alphabet::url_safe;
    case Base64Kind::kUrlSafeNoPadding: return kmr_common::config::Base64Alphabet::url_safe_no_padding;
    case Base64Kind::kStandard: break;
  }
  return kmr_common::config::Base64Alphabet::standard;
}
}  // namespace

kmr_common::Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Kind kind) {
  auto out = kmr_common::config::base64_decode(text, alphabet_of(kind));
  if (!out) return kmr_common::make_error("Invalid Base64 text");
  return std::move(*out);
}

std::string base64_encode(const std::vector<uint8_t>& bytes, Base64Kind kind) {
  return kmr_common::config::base64_encode(bytes, alphabet_of(kind));
}

kmr_common::Result<std::vector<uint8_t>> open_signed(const std::vector<uint8_t>& signed_msg,
                                                     const std::vector<uint8_t>& public_key) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signed_msg.size() < crypto_sign_BYTES) {
    return kmr_common::make_error("sign:verify failed");
  }
  std::vector<uint8_t> msg(signed_msg.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(msg.data(), &len, signed_msg.data(), signed_msg.size(), public_key.data()) != 0) {
    return kmr_common::make_error("sign:verify failed");
  }
  msg.resize(static_cast<size_t>(len));
  return msg;
}

}  // namespace marivolte::common
