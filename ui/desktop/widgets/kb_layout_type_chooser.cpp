#include "ui/desktop/widgets/kb_layout_type_chooser.hpp"

#include <memory>

#include "ui/common/instance_store.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

QString getLocalPlatformForKBLayoutType(const QString&) { return {}; }

QString& kbLayoutType(UiEngine& engine) {
  auto* t = findInstance<QString>(engine, "KBLayoutType");
  if (t == nullptr) {
    auto made = std::make_shared<QString>();
    t = made.get();
    putInstance(engine, "KBLayoutType", made);
  }
  return *t;
}

void showKBLayoutTypeChooserIfNeeded(UiEngine& engine, const QString& peerPlatform) {
  if (getLocalPlatformForKBLayoutType(peerPlatform).isEmpty()) return;
  kbLayoutType(engine) = engine.core().callSync("get_local_kb_layout_type", {}).toString();
}

}  // namespace veltrano::ui
