// Keeps the display awake while a window has session pages that want it: one
// key per page; the machine's wake lock (the core's: a logind inhibitor of
// sleep and idle) is taken with the first key and let go with the last.
// Lifecycle: one per window (UI instance). Threading: that window's GUI thread.
#pragma once

#include <QSet>
#include <QString>
#include <functional>
#include <memory>

#include "ui/common/result.hpp"

namespace veltrano::ui {

class UiEngine;

// A wake lock of the machine: held from take to release.
class WakeLock {
 public:
  virtual ~WakeLock() = default;
  // display: the display stays on too, not only the machine.
  virtual Status take(bool display) = 0;
  virtual void release() = 0;
};

class WakelockManager {
 public:
  using Factory = std::function<std::unique_ptr<WakeLock>()>;
  // Without a factory the core's lock is used (one per manager).
  explicit WakelockManager(UiEngine& engine, Factory factory = {});
  ~WakelockManager();

  // Nothing unless "keep-awake-during-outgoing-sessions" is on.
  void enable(const QString& key);
  void disable(const QString& key);
  bool isOn() const { return on_; }

 private:
  UiEngine& engine_;
  Factory factory_;
  std::unique_ptr<WakeLock> lock_;
  QSet<QString> keys_;
  bool on_ = false;
};

inline constexpr const char* kWakelockManagerKey = "WakelockManager";
// The window's manager, made on first use; a test puts its own there first.
WakelockManager& wakelockManager(UiEngine& engine);

}  // namespace veltrano::ui
