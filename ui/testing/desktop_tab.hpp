// Stand-in for the desktop tab model and bar (ui/desktop/widgets/tabbar/ at
// merge): a controller of keyed tabs and a bar that shows their labels.
#pragma once

#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <vector>

namespace veltrano::ui {

struct TabInfo {
  QString key, label;
};

class DesktopTabController {
 public:
  void add(TabInfo t) {
    for (const auto& e : tabs) {
      if (e.key == t.key) return;
    }
    tabs.push_back(std::move(t));
  }
  std::vector<TabInfo> tabs;
  int selected = 0;
};

class DesktopTab final : public QWidget {
 public:
  DesktopTab(DesktopTabController& c, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("desktop-tab"));
    auto* l = new QVBoxLayout(this);
    for (const auto& t : c.tabs) {
      auto* label = new QLabel(t.label, this);
      label->setTextFormat(Qt::PlainText);
      label->setObjectName("tab-" + t.key);
      l->addWidget(label);
    }
    l->addStretch();
  }
};

}  // namespace veltrano::ui
