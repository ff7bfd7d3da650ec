#include "server/connection/login_rules.hpp"

#include <sodium.h>

namespace marivolte::server::connection {
namespace {

class Hasher {
 public:
  Hasher() { crypto_hash_sha256_init(&st_); }
  void item(const void* p, size_t n) {
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
    crypto_hash_sha256_update(&st_, len, sizeof len);
    if (n) crypto_hash_sha256_update(&st_, static_cast<const uint8_t*>(p), n);
  }
  void text(std::string_view s) { item(s.data(), s.size()); }
  void flag(bool b) {
    const uint8_t v = b ? 1 : 0;
    item(&v, 1);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    item(b, 4);
  }
  protocol::Secret32 done() {
    protocol::Secret32 out;
    crypto_hash_sha256_final(&st_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state st_;
};

}  // namespace

protocol::Secret32 login_scope_fingerprint(const kmr::LoginRequest& r) {
  using U = kmr::LoginRequest::UnionCase;
  Hasher h;
  h.text(r.my_id);
  switch (r.union_case()) {
    case U::kFileTransfer:
      h.text("file_transfer");
      h.text(r.file_transfer().dir);
      h.flag(r.file_transfer().show_hidden);
      break;
    case U::kPortForward:
      h.text("port_forward");
      h.text(r.port_forward().host);
      h.u32(static_cast<uint32_t>(r.port_forward().port));
      h.flag(r.port_forward().multiplex);
      break;
    case U::kViewCamera: h.text("view_camera"); break;
    case U::kTerminal:
      h.text("terminal");
      h.text(r.terminal().service_id);
      break;
    default: h.text("remote"); break;
  }
  return h.done();
}

uint32_t cursor_colour(std::string_view my_id, std::string_view my_platform) {
  uint32_t h = 0;
  for (char c : my_id) h = h * 31 + static_cast<uint8_t>(c);
  for (char c : my_platform) h = h * 31 + static_cast<uint8_t>(c);
  return (h & ~(1u << 15) & 0x00FFFFFFu) | 0xFF000000u;
}

TemporaryPasswordFailures& TemporaryPasswordFailures::global() {
  static TemporaryPasswordFailures t;
  return t;
}

int32_t TemporaryPasswordFailures::record(std::string_view current, bool success,
                                          const std::function<std::string()>& rotate) {
  if (current.empty()) return 0;
  std::lock_guard lock(mu_);
  if (current != password_.view()) {
    password_ = protocol::SecretText(std::string(current));
    count_ = success ? 0 : 1;
    return 0;
  }
  if (success) {
    count_ = 0;
    return 0;
  }
  ++count_;
  if (count_ < kRotateAfter) return 0;
  const int32_t reached = count_;
  password_ = protocol::SecretText(rotate());
  count_ = 0;
  return reached;
}

int32_t TemporaryPasswordFailures::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace marivolte::server::connection
