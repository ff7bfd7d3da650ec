// A remote page with its toolbar, over the recording core whose peer
// options, toggles and local UX options a test sets.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <map>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"

namespace veltrano::ui::testing {

class RemoteToolbarTest : public RemoteFixture {
 protected:
  RemoteToolbarTest() {
    auto base = core.answer;
    core.answer = [this, base](const QString& name, const QVariantList& args) -> QVariant {
      const QString key = args.value(1).toString();
      if (name == "session_get_option" && peerOptions.count(key)) return peerOptions[key];
      if (name == "session_get_toggle_option" && toggles.count(key)) return toggles[key];
      if (name == "get_local_ux_option") return uxOptions.value(args.value(0).toString());
      return base(name, args);
    };
  }
  // The page goes while the answers it may still ask for are alive.
  ~RemoteToolbarTest() override { page.reset(); }
  RemoteToolbar& openToolbar(const QString& platform = "Mac OS", RemotePage::Args a = {}) {
    if (!a.installToolbar) a.installToolbar = [this](RemotePage& p) { toolbar = installRemoteToolbar(p); };
    open(std::move(a));
    showPageWithOneDisplay(platform);
    settle();
    return *toolbar;
  }
  static Display display(double x, double y, int w, int h) { return displayAt(x, y, w, h); }
  IconMenuButton* button(const QString& tooltip) { return toolbar->root()->findChild<IconMenuButton*>(tooltip); }
  bool collapsed() const { return toolbar->body() == nullptr; }
  QStringList tooltips() {
    QStringList out;
    if (toolbar->body() == nullptr) return out;
    for (auto* b : toolbar->body()->findChildren<IconMenuButton*>(Qt::FindDirectChildrenOnly)) out << b->objectName();
    return out;
  }
  // The core's answers come queued, one read after another.
  static void settle() {
    for (int i = 0; i < 8; ++i) UiFixture::settle();
  }
  int calls(const QString& name) const { return static_cast<int>(core.argsOf(name).size()); }

  std::map<QString, QVariant> peerOptions, toggles;
  QMap<QString, QString> uxOptions;
  RemoteToolbar* toolbar = nullptr;
};

}  // namespace veltrano::ui::testing
