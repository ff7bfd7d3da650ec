// The settings page's Account tab and the About tab's links and licence.
#include <QDateTime>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/common/avatar.hpp"
#include "ui/desktop/widgets/account_login_dialogs.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {

namespace {

// The text is shown literally. With a label's default format detection, a name such as <b>x</b>
// would be drawn as bold markup instead of its seven characters.
QLabel* plainLine(const QString& name, const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

QString shownName(const QString& name) { return foreignText(name, kMaxForeignTextLength, Breaks::spaces, true); }

// Fills the card from the model; run again on each change of the account.
void fillAccount(UiEngine& engine, UserModel* user, QVBoxLayout* body) {
  // Index 1 is taken again and again because the later items move up after each removal; takeAt
  // gives null once the title alone is left. This relies on settingsCard putting the title, and
  // nothing else, at index 0.
  while (QLayoutItem* item = body->takeAt(1)) {  // the title stays
    // Deletion is deferred because a refill can start from a signal of the very button being
    // removed. The layout item doesn't own its widget, so each needs its own delete.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  UiEngine* e = &engine;
  QPointer<UserModel> up(user);
  // A missing model counts as logged out: the button then reads Login and is disabled below.
  const bool in = user != nullptr && user->isLogin();
  // The names come from the server: one capped line each.
  auto* b = new QPushButton(in ? translate(engine, "Logout") + " (" + shownName(user->accountLabelWithHandle()) + ")"
                               : translate(engine, "Login"));
  b->setObjectName("accountAction");
  b->setEnabled(user != nullptr);
  // The login state is captured with the caption, so the action matches what the button says; a
  // change of the account refills the card with a new button and a new capture. The model is held
  // weakly and tested at the click, since it may be gone by then.
  QObject::connect(b, &QPushButton::clicked, b, [e, up, in] {
    OverlayDialogManager* d = globalDialogs(*e);
    if (!up || d == nullptr) return;
    if (in) logOutConfirmDialog(*e, *d, *up);
    else loginDialog(*e, *d, *up, {});
  });
  body->addWidget(b);
  // Logged out, the card holds the title and the button, with no user panel.
  if (!in) return;
  auto* panel = new QWidget;
  panel->setObjectName("useInfo");
  auto* h = new QHBoxLayout(panel);
  const QString avatar = SettingsModel(engine).avatarUrl(user->avatar());
  if (!avatar.isEmpty()) h->addWidget(new AvatarView(engine, avatar, 44, nullptr, nullptr, std::nullopt, panel));
  auto* names = new QVBoxLayout;
  auto* display = plainLine("displayName", shownName(user->displayNameOrUserName()), panel);
  names->addWidget(display);
  auto* handle = plainLine("userName", "@" + shownName(user->userName()), panel);
  // The handle can be selected with the mouse, so that the user can copy it.
  handle->setTextInteractionFlags(Qt::TextSelectableByMouse);
  names->addWidget(handle);
  h->addLayout(names, 1);
  body->addWidget(panel);
}

}  // namespace

QWidget* buildAccountTab(UiEngine& engine) {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  QVBoxLayout* body = nullptr;
  col->addWidget(settingsCard(engine, "Account", &body));
  col->addStretch(1);
  auto* user = findInstance<UserModel>(engine, kUserModelTag);
  fillAccount(engine, user, body);
  if (user) {
    UiEngine* e = &engine;
    // The page is the connection's context, so the connection ends with it. Without that, a later
    // change of the account would refill a layout that went with its card.
    QObject::connect(user, &UserModel::changed, page, [e, user, body] { fillAccount(*e, user, body); });
  }
  return page;
}

// Appends to a layout the caller owns. The click handlers keep a plain engine pointer, so the
// engine must outlive these buttons.
void addAboutLinks(UiEngine& engine, QVBoxLayout* body) {
  UiEngine* e = &engine;
  auto link = [&](const QString& name, const QString& text, std::function<void()> open) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setFlat(true);
    QFont f = b->font();
    f.setUnderline(true);
    b->setFont(f);
    QObject::connect(b, &QPushButton::clicked, b, open);
    body->addWidget(b);
  };
  link("Privacy Statement", translate(engine, "Privacy Statement"), [e] { launchUrl(*e, kPrivacyStatementUrl); });
  link("Website", translate(engine, "Website"), [e] { launchUrl(*e, kWebsiteUrl); });
  link("Licenses", translate(engine, "Licenses"), [e] { showLicenses(*e); });
  // The year comes from the engine's clock and is taken in local time: 23:30 UTC on 31 December
  // already gives the next year in a zone one hour ahead.
  const int year = QDateTime::fromMSecsSinceEpoch(engine.clock->nowMs()).date().year();
  body->addWidget(plainLine("rights", QStringLiteral("Copyright © %1 Dovrent. All rights reserved.").arg(year), nullptr));
}

// Does nothing when there is no global dialog manager. The button, submit and cancel all take the
// same path and just close the dialog.
void showLicenses(UiEngine& engine) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) return;
  UiEngine* e = &engine;
  (void)dialogs->show([e](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* text = new QLabel;
    text->setObjectName("licenseText");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setText(QStringLiteral("Veltrano is distributed under the terms of its licence: ") +
                  QString::fromLatin1(kLicenseUrl) +
                  QStringLiteral("\nIts source code: ") + QString::fromLatin1(kSourceCodeUrl));
    auto* title = new QLabel(translate(*e, "Licenses"));
    title->setTextFormat(Qt::PlainText);
    return new CustomAlertDialog({.title = title,
                                  .content = text,
                                  .actions = {dialogButton(*e, "OK", [d] { d->close(); })},
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = [d] { d->close(); },
                                  .onCancel = [d] { d->close(); }});
  }, withTag(kLicensesDialogTag));
}

}  // namespace veltrano::ui
