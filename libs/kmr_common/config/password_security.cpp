#include "kmr_common/config/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::password_security"};

constexpr uint8_t kCurrentForm = 0x01;
constexpr size_t kNonce = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kTag = crypto_secretbox_MACBYTES;      // 16
constexpr size_t kCurrentOverhead = 1 + kNonce + kTag;  // 41

// A secret-box key from key material (cut or zero-padded to 32 bytes),
// wiped when it goes away.
class Key {
 public:
  explicit Key(std::span<const uint8_t> material) {
    bytes_.fill(0);
    std::copy_n(material.begin(), std::min(material.size(), bytes_.size()), bytes_.begin());
  }
  ~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, crypto_secretbox_KEYBYTES> bytes_;
};

class WipedBytes {
 public:
  explicit WipedBytes(std::vector<uint8_t> v) : v_(std::move(v)) {}
  ~WipedBytes() {
    if (!v_.empty()) sodium_memzero(v_.data(), v_.size());
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  const std::vector<uint8_t>& get() const { return v_; }

 private:
  std::vector<uint8_t> v_;
};

std::optional<std::vector<uint8_t>> open_box(std::span<const uint8_t> box, const uint8_t* nonce, const Key& key) {
  if (box.size() < kTag) return std::nullopt;
  std::vector<uint8_t> plain(box.size() - kTag);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::optional<std::vector<uint8_t>> open_with(std::span<const uint8_t> data, const Key& key) {
  if (data.size() >= kCurrentOverhead && data[0] == kCurrentForm) {
    if (auto p = open_box(data.subspan(1 + kNonce), data.data() + 1, key)) return p;
  }
  static const std::array<uint8_t, kNonce> kZeroNonce{};
  return open_box(data, kZeroNonce.data(), key);
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace {

int sodium_variant(Base64Alphabet a) {
  switch (a) {
    case Base64Alphabet::url_safe: return sodium_base64_VARIANT_URLSAFE;
    case Base64Alphabet::url_safe_no_padding: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    case Base64Alphabet::standard: break;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet) {
  detail::init_sodium();
  if (data.empty()) return {};
  const int variant = sodium_variant(alphabet);
  std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  detail::init_sodium();
  if (text.empty()) return std::vector<uint8_t>{};
  const bool padded = alphabet != Base64Alphabet::url_safe_no_padding;
  if (padded && text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3 + (padded ? 0 : 2));
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(alphabet)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

namespace password_security {

Result<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, Crypt mode) {
  detail::init_sodium();
  WipedBytes primary(get_machine_uid());
  if (mode == Crypt::seal) {
    Key key(primary.get());
    std::vector<uint8_t> out(kCurrentOverhead + data.size());
    out[0] = kCurrentForm;
    randombytes_buf(out.data() + 1, kNonce);
    crypto_secretbox_easy(out.data() + 1 + kNonce, data.data(), data.size(), out.data() + 1, key.data());
    return out;
  }
  {
    Key key(primary.get());
    if (auto p = open_with(data, key)) return std::move(*p);
  }
  // Data sealed while the machine id was unreadable used the public key.
  auto pair = Config::get_legacy_key_pair();
  if (!pair || pair->public_key == primary.get()) return make_error("sealed data does not open");
  Key fallback(pair->public_key);
  if (auto p = open_with(data, fallback)) return std::move(*p);
  return make_error("sealed data does not open");
}

bool looks_sealed(std::string_view text) {
  if (text.size() <= 2 || text.substr(0, 2) != "00") return false;
  auto body = base64_decode(text.substr(2));
  return body && body->size() > 15;
}

bool looks_sealed(std::span<const uint8_t> data) {
  return looks_sealed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string encrypt_str_or_original(std::string_view text, std::string_view version, size_t max_len) {
  if (looks_sealed(text)) {
    KMR_LOG_ERROR(logger, "Duplicate encryption!");
    return std::string(text);
  }
  if (utf8_length(text) > max_len) return {};
  if (version == "00" && !text.empty()) {
    auto sealed = symmetric_crypt(as_bytes(text), Crypt::seal);
    return "00" + base64_encode(sealed.value());
  }
  return std::string(text);
}

std::vector<uint8_t> encrypt_vec_or_original(std::span<const uint8_t> data, std::string_view version,
                                             size_t max_len) {
  if (looks_sealed(data)) {
    KMR_LOG_ERROR(logger, "Duplicate encryption!");
    return {data.begin(), data.end()};
  }
  if (data.size() > max_len) return {};
  if (version == "00" && !data.empty()) {
    auto sealed = symmetric_crypt(data, Crypt::seal);
    std::string text = "00" + base64_encode(sealed.value());
    return {text.begin(), text.end()};
  }
  return {data.begin(), data.end()};
}

Opened<std::string> decrypt_str_or_original(std::string_view text, std::string_view version) {
  if (text.size() > 2 && text.substr(0, 2) == "00") {
    if (auto body = base64_decode(text.substr(2))) {
      if (auto plain = symmetric_crypt(*body, Crypt::open); plain.ok()) {
        WipedBytes p(std::move(plain).value());
        return {utf8_lossy(p.get()), true, version != "00"};
      }
    }
  }
  if (text.empty()) return {{}, false, false};
  return {std::string(text), false, !looks_sealed(text)};
}

Opened<std::vector<uint8_t>> decrypt_vec_or_original(std::span<const uint8_t> data, std::string_view version) {
  if (data.size() > 2 && data[0] == '0' && data[1] == '0') {
    std::string_view body(reinterpret_cast<const char*>(data.data()) + 2, data.size() - 2);
    if (auto bin = base64_decode(body)) {
      if (auto plain = symmetric_crypt(*bin, Crypt::open); plain.ok()) {
        return {std::move(plain).value(), true, version != "00"};
      }
    }
  }
  if (data.empty()) return {{}, false, false};
  return {{data.begin(), data.end()}, false, !looks_sealed(data)};
}

}  // namespace password_security

std::string reuse_or_encrypt_str(std::string_view plain, std::string_view previous) {
  auto o = password_security::decrypt_str_or_original(previous, "00");
  if (o.opened && o.value == plain) return std::string(previous);
  return password_security::encrypt_str_or_original(plain, "00", password_security::kSealMaxLen);
}

}  // namespace kmr_common::config
