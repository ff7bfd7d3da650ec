#include "ui/common/wakelock_manager.hpp"

#include <QDebug>

#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui {

WakelockManager::WakelockManager(UiEngine& engine, Factory factory) : engine_(engine), factory_(std::move(factory)) {
  if (!factory_) factory_ = [] { return platform::logind_wake_lock("Veltrano"); };
}

WakelockManager::~WakelockManager() {
  if (on_ && lock_) lock_->release();
}

void WakelockManager::enable(const QString& key) {
  if (!mainGetLocalBoolOptionSync(engine_, QStringLiteral("keep-awake-during-outgoing-sessions"))) return;
  keys_.insert(key);
  if (on_) return;
  if (!lock_) lock_ = factory_();
  if (auto s = lock_->take(true); !s.ok()) {
    qWarning().noquote() << "Failed to keep the display awake:" << QString::fromStdString(s.error());
    return;
  }
  on_ = true;
}

void WakelockManager::disable(const QString& key) {
  keys_.remove(key);
  if (!keys_.isEmpty() || !on_) return;
  lock_->release();
  on_ = false;
}

WakelockManager& wakelockManager(UiEngine& engine) {
  auto* m = findInstance<WakelockManager>(engine, kWakelockManagerKey);
  if (m == nullptr) {
    auto made = std::make_shared<WakelockManager>(engine);
    m = made.get();
    putInstance(engine, kWakelockManagerKey, made);
  }
  return *m;
}

}  // namespace veltrano::ui
