#include "common/signed_text.hpp"

#include <sodium.h>

#include <string>

namespace marivolte::common {

namespace {
int variant_of(Base64Kind k) {
  switch (k) {
    case Base64Kind::kStandard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64Kind::kUrlSafe: return sodium_base64_VARIANT_URLSAFE;
    case Base64Kind::kUrlSafeNoPadding: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}
}  // namespace

kmr_common::Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Kind kind) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant_of(kind)) != 0 ||
      end != text.data() + text.size()) {
    return kmr_common::make_error("Invalid Base64 text");
  }
  out.resize(len);
  return out;
}

std::string base64_encode(const std::vector<uint8_t>& bytes, Base64Kind kind) {
  const int v = variant_of(kind);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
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
