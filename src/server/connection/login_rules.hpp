// Login bookkeeping of a controlled-side connection: the fingerprint that
// holds a connection to the scope of its first login request, the cursor
// colour derived from the peer, and the process-wide record that replaces the
// temporary password after ten consecutive wrong passwords against it.
//
// Threading: the functions are pure; TemporaryPasswordFailures is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "protocol/secret.hpp"

namespace marivolte::server::connection {

// SHA-256 over length-prefixed items: my_id, the scope word and its parameters.
protocol::Secret32 login_scope_fingerprint(const kmr::LoginRequest& r);
// h = h * 31 + b over my_id followed by my_platform; bit 15 cleared, alpha 0xFF.
uint32_t cursor_colour(std::string_view my_id, std::string_view my_platform);

class TemporaryPasswordFailures {
 public:
  static constexpr int32_t kRotateAfter = 10;
  static TemporaryPasswordFailures& global();

  // `current`: the temporary password now; `rotate` makes and returns a new
  // one. Returns the failure count that made it rotate (0 when it did not).
  int32_t record(std::string_view current, bool success, const std::function<std::string()>& rotate);
  int32_t count() const;

 private:
  mutable std::mutex mu_;
  protocol::SecretText password_;
  int32_t count_ = 0;
};

}  // namespace marivolte::server::connection
