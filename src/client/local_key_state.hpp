// Whether a key is down on this machine, for the keyboard code that turns
// local key events into messages for the peer; for the lock keys (Caps,
// Num, Scroll Lock) whether the lock is on.
//
// Lock keys are read from the platform's lock-key state (XKB), every lock key
// alike; other keys from the process-wide input injector. Both are made on
// first use; one that cannot be made answers false (logged once) and is tried
// again on the next call.
//
// Any thread: one mutex serialises the platform calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "keyboard/key_session.hpp"
#include "kmr_common/base/result.hpp"
#include "platform/lock_keys.hpp"
#include "vorix/inject/vorix.hpp"

namespace marivolte::client {

class LocalKeys final : public keyboard::LocalKeyState {
 public:
  using MakeLockKeys = std::function<kmr_common::Result<std::unique_ptr<platform::LockKeys>>()>;
  using MakeInjector = std::function<kmr_common::Result<std::unique_ptr<vorix::Injector>>()>;
  LocalKeys(MakeLockKeys make_lock_keys, MakeInjector make_injector)
      : make_lock_keys_(std::move(make_lock_keys)), make_injector_(std::move(make_injector)) {}

  bool key_down(const vorix::InputKey& key) override;

 private:
  std::mutex mu_;
  MakeLockKeys make_lock_keys_;
  MakeInjector make_injector_;
  std::unique_ptr<platform::LockKeys> lock_keys_;
  std::unique_ptr<vorix::Vorix> injector_;
  bool lock_error_logged_ = false, injector_error_logged_ = false;
};

}  // namespace marivolte::client
