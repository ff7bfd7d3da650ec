// Keeps the display awake while a window has session pages that want it: one
// key per page; the platform's wake lock (a logind inhibitor of sleep and
// idle) is taken with the first key and let go with the last.
// Lifecycle: one per window (UI instance). Threading: that window's GUI thread.
#pragma once

#include <QSet>
#include <QString>
#include <functional>
#include <memory>

#include "platform/wake_lock.hpp"

namespace veltrano::ui {

class UiEngine;

class WakelockManager {
 public:
  using Factory = std::function<std::unique_ptr<platform::SystemWakeLock>()>;
  // Without a factory the system bus's logind is used.
  explicit WakelockManager(UiEngine& engine, Factory factory = {});
  ~WakelockManager();

  // Nothing unless "keep-awake-during-outgoing-sessions" is on.
  void enable(const QString& key);
  void disable(const QString& key);
  bool isOn() const { return on_; }

 private:
  UiEngine& engine_;
  Factory factory_;
  std::unique_ptr<platform::SystemWakeLock> lock_;
  QSet<QString> keys_;
  bool on_ = false;
};

inline constexpr const char* kWakelockManagerKey = "WakelockManager";
// The window's manager, made on first use; a test puts its own there first.
WakelockManager& wakelockManager(UiEngine& engine);

}  // namespace veltrano::ui
