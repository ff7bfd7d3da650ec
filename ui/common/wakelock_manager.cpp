#include "ui/common/wakelock_manager.hpp"

#include <QDebug>

#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {

// The core's lock, under a holder name of its own.
class CoreWakeLock final : public WakeLock {
 public:
  CoreWakeLock(UiEngine& engine, QString holder) : engine_(engine), holder_(std::move(holder)) {}
  Status take(bool display) override {
    const Checked<void> r = engine_.core().main_take_wake_lock_checked(holder_, display);
    if (!r.ok()) return make_error(r.error.toStdString());
    return ok_status();
  }
  void release() override { engine_.core().main_release_wake_lock(holder_); }

 private:
  UiEngine& engine_;
  QString holder_;
};

}  // namespace

WakelockManager::WakelockManager(UiEngine& engine, Factory factory) : engine_(engine), factory_(std::move(factory)) {
  if (!factory_) {
    const QString holder = QStringLiteral("window-") + QString::number(reinterpret_cast<quintptr>(this), 16);
    factory_ = [e = &engine, holder] { return std::make_unique<CoreWakeLock>(*e, holder); };
  }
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
