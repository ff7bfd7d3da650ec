// Typed access to a UiEngine's instance store: objects of one instance found
// by key (a window's tab controller, its global dialog manager, its window
// controls). Owned entries live as long as the engine; borrowed ones (put by
// pointer) must outlive their use.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <memory>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

inline constexpr const char* kGlobalDialogsKey = "OverlayDialogManager";
inline constexpr const char* kWindowControlsKey = "WindowControls";
inline constexpr const char* kTabControllerKeyPrefix = "DesktopTabController:";
// The main window's remote ID box (borrowed from its page); a connection
// started anywhere in that window shows its peer's ID there.
inline constexpr const char* kIdFieldKey = "IDTextEditingController";
// The main window's account (borrowed from its owner); the settings page's
// Account tab and account-bound options follow it.
inline constexpr const char* kUserModelTag = "userModel";

template <class T>
T* findInstance(UiEngine& engine, const QString& key) {
  auto it = engine.instanceStore.find(key);
  return it == engine.instanceStore.end() ? nullptr : static_cast<T*>(it->second.get());
}

template <class T>
void putInstance(UiEngine& engine, const QString& key, std::shared_ptr<T> object) {
  engine.instanceStore[key] = std::static_pointer_cast<void>(std::move(object));
}

// Borrowed: the store does not delete it.
template <class T>
void putInstance(UiEngine& engine, const QString& key, T* object) {
  engine.instanceStore[key] = std::shared_ptr<void>(static_cast<void*>(object), [](void*) {});
}

}  // namespace veltrano::ui
