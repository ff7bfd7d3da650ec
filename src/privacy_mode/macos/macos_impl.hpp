// The privacy-mode implementation behind the "macOS" key: it remembers which
// connection turned privacy mode on and refuses to let another connection
// take it over or turn it off. A connection id of 0 turns it off whoever owns
// it.
//
// Created by the privacy-mode switch, which calls it from one thread at a
// time; the screen blackout itself is the platform's (Blackout).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "kmr_common/base/result.hpp"

namespace marivolte::privacy_mode {

// Blanks or restores the local screens; implemented by the platform layer.
class Blackout {
 public:
  virtual ~Blackout() = default;
  virtual kmr_common::Status set_privacy_mode(bool on) = 0;
  // Called, on a thread of the blackout's own and without its lock, when the
  // blackout ended by itself (a display it could not hide); the owner frees
  // the holder. Set before the first turn-on.
  virtual void on_forced_off(std::function<void()> handler) { (void)handler; }
};

class MacPrivacyModeImpl {
 public:
  MacPrivacyModeImpl(std::string impl_key, Blackout& blackout) : impl_key_(std::move(impl_key)), blackout_(blackout) {}
  // Dropping it restores the screens, as clear() does.
  ~MacPrivacyModeImpl() { clear(); }
  MacPrivacyModeImpl(const MacPrivacyModeImpl&) = delete;
  MacPrivacyModeImpl& operator=(const MacPrivacyModeImpl&) = delete;

  kmr_common::Status init() { return {}; }
  // Restores the screens whatever happens and frees the mode.
  void clear();
  kmr_common::Result<bool> turn_on(int32_t conn_id);
  kmr_common::Status turn_off(int32_t conn_id);
  // True when `conn_id` holds it already; an error when another one does.
  kmr_common::Result<bool> check_turn_on(int32_t conn_id) const;
  kmr_common::Status check_turn_off(int32_t conn_id) const;
  // The blackout ended by itself: nobody holds the mode any more.
  void forget_owner() { owner_ = 0; }
  int32_t owner_conn_id() const { return owner_; }
  const std::string& impl_key() const { return impl_key_; }

 private:
  std::string impl_key_;
  Blackout& blackout_;
  int32_t owner_ = 0;
};

}  // namespace marivolte::privacy_mode
