#include "ui/desktop/widgets/peers/group_pane.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QHash>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/desktop/widgets/small_controls.hpp"
#include "ui/desktop/widgets/account_login_dialogs.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/account_group_model.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {
namespace {

}  // namespace

GroupPane::GroupPane(UiEngine& engine, AccountGroupModel& group, UserModel& user, QWidget* peersView, QWidget* parent)
    : QWidget(parent), engine_(engine), group_(group), user_(user) {
  setObjectName("group-pane");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  login_ = new QPushButton(translate(engine_, "Login"), this);
  login_->setObjectName("group-login");
  connect(login_, &QPushButton::clicked, this, [this] {
    if (OverlayDialogManager* d = globalDialogs(engine_)) loginDialog(engine_, *d, user_, {});
  });
  col->addWidget(login_, 0, Qt::AlignCenter);
  netError_ = netWorkErrorWidget(engine_, user_, this);
  netError_->setObjectName("group-network-error");
  col->addWidget(netError_, 0, Qt::AlignCenter);
  loading_ = new QProgressBar(this);
  loading_->setObjectName("group-loading");
  loading_->setRange(0, 0);
  col->addWidget(loading_, 0, Qt::AlignCenter);
  banner_ = new QWidget(this);
  banner_->setObjectName("group-error");
  auto* brow = new QHBoxLayout(banner_);
  error_ = plainTextLabel({}, "banner-text");
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  brow->addWidget(signLabel(SignPicture::info, banner_->palette().color(QPalette::WindowText), "banner-icon", banner_));
  brow->addWidget(error_, 1);
  auto* close = new QToolButton(banner_);
  close->setObjectName("banner-close");
  close->setText("✕");
  connect(close, &QToolButton::clicked, this, [this] { group_.clearError(); });
  brow->addWidget(close);
  col->addWidget(banner_);
  body_ = new QWidget(this);
  auto* row = new QHBoxLayout(body_);
  row->setContentsMargins(0, 0, 0, 0);
  auto* side = new QWidget(body_);
  side->setObjectName("group-side-panel");
  auto* sc = new QVBoxLayout(side);
  search_ = new QLineEdit(side);
  search_->setObjectName("group-search");
  search_->setPlaceholderText(translate(engine_, "Search"));
  search_->setText(group_.searchAccessibleItemNameText());
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& t) { group_.setSearch(t); });
  sc->addWidget(search_);
  auto* scroll = new QScrollArea(side);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget();
  list_->setObjectName("group-list");
  new QVBoxLayout(list_);
  scroll->setWidget(list_);
  sc->addWidget(scroll, 1);
  row->addWidget(new ResizableSidePanel(engine_, "accessible-devices-panel-width", kGroupPanelWidth, side, body_));
  if (peersView) {
    peersView->setParent(body_);
    row->addWidget(peersView, 1);
  }
  col->addWidget(body_, 1);
  connect(&group_, &GroupModel::changed, this, [this] { rebuild(); });
  connect(&user_, &UserModel::changed, this, [this] { rebuild(); });
  rebuild();
}

void GroupPane::rebuild() {
  const bool in = user_.isLogin();
  const QString net = user_.networkError();
  login_->setVisible(!in);
  netError_->setVisible(in && !net.isEmpty());
  const bool show = in && net.isEmpty();
  const bool empty = group_.users().isEmpty() && group_.peers().isEmpty() && group_.deviceGroupNames().isEmpty();
  loading_->setVisible(show && group_.groupLoading() && empty);
  body_->setVisible(show && !(group_.groupLoading() && empty));
  error_->setText(group_.groupLoadError());
  banner_->setVisible(show && !group_.groupLoading() && !group_.groupLoadError().isEmpty());
  if (!show) return;

  // An entry that stays keeps its button; only what it shows is set again.
  auto* lay = static_cast<QVBoxLayout*>(list_->layout());
  while (QLayoutItem* i = lay->takeAt(0)) delete i;
  const QString needle = group_.searchAccessibleItemNameText();
  const QString selected = group_.selectedAccessibleItemName();
  QHash<QString, QPushButton*> kept;
  const auto entry = [&](const GroupItem& item, const QString& text, const QString& badge, QColor color, bool on) {
    const QString key = GroupItems::key(item.deviceGroup, item.name);
    QPushButton* b = entries_.take(key);
    if (!b) {
      b = new QPushButton(list_);
      b->setObjectName("group-entry");
      b->setCheckable(true);
      connect(b, &QPushButton::clicked, this, [this, g = item.deviceGroup, n = item.name] { group_.tapItem(g, n); });
    }
    b->setChecked(on);
    b->setProperty("label", text);
    // Names of the server's groups and users: one line, capped.
    b->setText((badge.isEmpty() ? QString() : badge + "  ") + foreignText(text, kMaxForeignTextLength, Breaks::spaces, true));
    b->setStyleSheet("text-align: left; border: none; padding: 4px;" +
                     QString(on ? " background: rgba(0,113,255,40);" : "") +
                     QString(" color: %1;").arg(palette().windowText().color().name()));
    b->setProperty("badgeColor", color.name(QColor::HexArgb));
    lay->addWidget(b);
    kept.insert(key, b);
  };
  QList<GroupItem> users;
  for (const GroupItem& item : group_.items().items()) {
    if (item.deviceGroup) {
      if (!needle.isEmpty() && !item.name.contains(needle, Qt::CaseInsensitive)) continue;
      entry(item, item.name, "▣", QColor::fromRgba(0xFF0071FF), group_.isSelectedDeviceGroup() && selected == item.name);
    } else if (needle.isEmpty() || item.name.contains(needle, Qt::CaseInsensitive) ||
               item.label.contains(needle, Qt::CaseInsensitive)) {
      users << item;
    }
  }
  QMap<QString, int> seen;
  for (const auto& u : users) ++seen[u.label];
  for (const auto& u : users) {
    QString label = u.label;
    if (seen.value(label) > 1 && !u.displayName.trimmed().isEmpty()) label = u.displayName + " (@" + u.name + ")";
    if (u.name == user_.userName()) label += "  [" + translate(engine_, "Me") + "]";
    entry(u, label, foreignText(label, 1).toUpper(), str2color(u.name, 175),
          !group_.isSelectedDeviceGroup() && selected == u.name);
  }
  for (QPushButton* gone : std::as_const(entries_)) {
    gone->hide();
    gone->deleteLater();
  }
  entries_ = std::move(kept);
  lay->addStretch(1);
}

}  // namespace veltrano::ui
