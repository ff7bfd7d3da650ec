#include "ui/desktop/widgets/peers/address_book_pane.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/desktop/widgets/small_controls.hpp"
#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/desktop/widgets/account_login_dialogs.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/id_formatter.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/address_book_tag.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/ab_book_choices.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/api_replies.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {
namespace {

QWidget* banner(QLabel*& text, const char* name, std::function<void()> onClose) {
  auto* w = new QWidget();
  w->setObjectName(name);
  auto* row = new QHBoxLayout(w);
  row->addWidget(signLabel(SignPicture::info, w->palette().color(QPalette::WindowText), "banner-icon", w));
  text = plainTextLabel({}, "banner-text");
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setWordWrap(true);
  row->addWidget(text, 1);
  auto* close = new QToolButton();
  close->setObjectName("banner-close");
  close->setText("✕");
  QObject::connect(close, &QToolButton::clicked, w, std::move(onClose));
  row->addWidget(close);
  return w;
}

// The option of a switch: "Y", or "N" on a custom client and "" otherwise.
void storeSwitch(UiEngine& e, const QString& key, bool on) {
  mainSetLocalOption(e, key, on ? QStringLiteral("Y") : defaultOptionNo(e));
}

// The switches of the address book are on only when set to "Y".
bool localYes(UiEngine& e, const QString& key) {
  return mainGetLocalOption(e, key) == "Y";
}

}  // namespace

void openWebConsole(UiEngine& engine) {
  apiServer(engine, [e = &engine](const QString& v) {
    const QUrl url(v);
    // Only a web address goes to the browser, never a file or a command.
    if (url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty())
      launchUrl(*e, url.toString());
  });
}

AddressBookPane::AddressBookPane(UiEngine& engine, AccountAbModel& ab, QWidget* peersView, QWidget* parent)
    : QWidget(parent), engine_(engine), ab_(ab) {
  setObjectName("address-book-pane");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  login_ = new QPushButton(translate(engine_, "Login"), this);
  login_->setObjectName("ab-login");
  connect(login_, &QPushButton::clicked, this, [this] {
    if (OverlayDialogManager* d = globalDialogs(engine_)) loginDialog(engine_, *d, ab_.user(), {});
  });
  col->addWidget(login_, 0, Qt::AlignCenter);
  netError_ = netWorkErrorWidget(engine_, ab_.user(), this);
  netError_->setObjectName("ab-network-error");
  col->addWidget(netError_, 0, Qt::AlignCenter);
  loading_ = new QProgressBar(this);
  loading_->setObjectName("ab-loading");
  loading_->setRange(0, 0);
  loading_->setMaximumHeight(4);
  loading_->setTextVisible(false);
  col->addWidget(loading_);
  pullBanner_ = banner(pullError_, "ab-pull-error", [this] { ab_.clearPullErrors(); });
  pushBanner_ = banner(pushError_, "ab-push-error", [this] { ab_.clearPushError(); });
  col->addWidget(pullBanner_);
  col->addWidget(pushBanner_);

  body_ = new QWidget(this);
  auto* row = new QHBoxLayout(body_);
  row->setContentsMargins(0, 0, 0, 0);
  auto* side = new QWidget(body_);
  side->setObjectName("ab-side-panel");
  side_ = new ResizableSidePanel(engine_, "ab-tags-panel-width", kAbTagsPanelWidth, side, body_);
  auto* sc = new QVBoxLayout(side);
  search_ = new QLineEdit(side);
  search_->setObjectName("ab-dropdown-search");
  search_->setPlaceholderText(translate(engine_, "Search"));
  connect(search_, &QLineEdit::textChanged, this, [this] { fillDropdown(); });
  sc->addWidget(search_);
  dropdown_ = new QComboBox(side);
  dropdown_->setObjectName("ab-dropdown");
  choices_ = new AbBookChoices(dropdown_);
  choices_->setObjectName("ab-book-rows");
  dropdown_->setModel(choices_);
  connect(dropdown_, &QComboBox::activated, this, [this](int i) {
    const QString name = dropdown_->itemData(i).toString();
    if (filling_ || name.isEmpty()) return;
    ab_.setCurrentName(name);
    setLocalUxOption(engine_, "current-ab-name", name);
  });
  sc->addWidget(dropdown_);
  auto* header = new QHBoxLayout();
  header->addWidget(plainTextLabel(translate(engine_, "Tags"), "ab-tags-title"));
  header->addStretch(1);
  menuButton_ = new QToolButton(side);
  menuButton_->setObjectName("ab-tag-menu-button");
  menuButton_->setText("⋯");
  connect(menuButton_, &QToolButton::clicked, this, [this] { openTagMenu(); });
  header->addWidget(menuButton_);
  sc->addLayout(header);
  auto* scroll = new QScrollArea(side);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  grid_ = new QWidget();
  grid_->setObjectName("ab-tag-grid");
  new FlowLayout(grid_);
  scroll->setWidget(grid_);
  sc->addWidget(scroll, 1);
  access_ = plainTextLabel({}, "ab-access");
  access_->setAlignment(Qt::AlignRight);
  sc->addWidget(access_);
  row->addWidget(side_);
  if (peersView) {
    peersView->setParent(body_);
    row->addWidget(peersView, 1);
  }
  col->addWidget(body_, 1);
  connect(&ab_, &AbModel::changed, this, [this] { rebuild(); });
  connect(&ab_.user(), &UserModel::changed, this, [this] { rebuild(); });
  rebuild();
}

void AddressBookPane::fillDropdown() {
  filling_ = true;
  choices_->show(ab_, search_->text());
  dropdown_->setCurrentIndex(dropdown_->findData(ab_.currentName()));
  dropdown_->setEnabled(!isOptionFixed(engine_, "current-ab-name"));
  filling_ = false;
}

void AddressBookPane::rebuild() {
  const bool in = ab_.user().isLogin();
  const QString net = ab_.user().networkError();
  login_->setVisible(!in);
  netError_->setVisible(in && !net.isEmpty());
  const bool show = in && net.isEmpty();
  body_->setVisible(show);
  const bool loadingNow = ab_.currentAbLoading();
  loading_->setVisible(show && loadingNow && ab_.currentAbEmpty());
  // The errors carry the server's text: capped, and the tip shows it as written.
  const QString pull = ab_.abPullError().left(kMaxMsgTextChars), push = ab_.currentAbPushError().left(kMaxMsgTextChars);
  pullError_->setText(pull);
  pullError_->setToolTip(plainToolTip(pull));
  pullBanner_->setVisible(show && !loadingNow && !pull.isEmpty());
  pushError_->setText(push);
  pushError_->setToolTip(plainToolTip(push));
  pushBanner_->setVisible(show && !loadingNow && !push.isEmpty());
  if (!show) return;
  side_->setVisible(!localYes(engine_, "hideAbTagsPanel"));
  const bool legacy = ab_.legacyMode();
  fillDropdown();
  const bool dropdownShown = !legacy && ab_.addressBookNames().contains(ab_.currentName());
  dropdown_->setVisible(dropdownShown);
  search_->setVisible(dropdownShown);

  // The chips: "Untagged" then the tags, sorted when asked. A chip whose tag
  // stays is kept; a chip paints its colour and selection from the model.
  auto* flow = static_cast<FlowLayout*>(grid_->layout());
  while (QLayoutItem* i = flow->takeAt(0)) delete i;
  const bool writable = ab_.isCurrentWritable();
  if (writable != chipsWritable_) {
    for (AddressBookTag* c : std::as_const(chips_)) c->deleteLater();
    chips_.clear();
    chipsWritable_ = writable;
  }
  QStringList tags;
  for (const AbTagRow& t : ab_.tags().tags()) tags << t.name;
  if (ab_.sortTags()) std::sort(tags.begin(), tags.end());
  tags.prepend(kUntagged);
  QHash<QString, AddressBookTag*> kept;
  for (const QString& t : tags) {
    if (kept.contains(t)) continue;
    AddressBookTag* chip = chips_.take(t);
    if (!chip) {
      chip = new AddressBookTag(engine_, ab_, t, nullptr, writable, grid_);
      connect(chip, &AddressBookTag::tapped, this, [this, t] {
        ab_.toggleSelectedTag(t);
        ab_.refreshTab();
      });
    }
    chip->update();
    flow->addWidget(chip);
    kept.insert(t, chip);
  }
  for (AddressBookTag* gone : std::as_const(chips_)) {
    gone->hide();
    gone->deleteLater();
  }
  chips_ = std::move(kept);

  // The access row: pictures, as fonts without the emoji drew missing-character boxes.
  QString accessText, tip;
  QPixmap accessPicture;
  if (!legacy && !ab_.isPlaceholder()) {
    if (ab_.isPersonal()) {
      accessText = "☁̸";
      tip = translate(engine_, "Personal");
    } else if (auto b = std::dynamic_pointer_cast<Ab>(ab_.currentPtr())) {
      const int rule = b->profile.rule;
      if (rule >= 1 && rule <= 3) tip = translate(engine_, shareRuleDesc(rule));
      tip += (tip.isEmpty() ? "" : "\n") + translate(engine_, "Owner") + ": " + b->profile.owner;
      const int side = access_->fontMetrics().height();
      const QColor color = access_->palette().color(QPalette::WindowText);
      QList<SignPicture> signs;
      if (rule >= 1 && rule <= 3) signs << (rule == 1 ? SignPicture::eye : rule == 2 ? SignPicture::pencil : SignPicture::shield);
      signs << SignPicture::person;
      accessPicture = QPixmap(side * 2 + 4, side);
      accessPicture.fill(Qt::transparent);
      QPainter p(&accessPicture);
      int x = accessPicture.width() - side;  // right aligned: the owner last
      for (auto it = signs.rbegin(); it != signs.rend(); ++it, x -= side + 4) p.drawPixmap(x, 0, signPicture(*it, side, color));
    }
  }
  if (accessPicture.isNull()) access_->setText(accessText);
  else access_->setPixmap(accessPicture);
  access_->setToolTip(plainToolTip(tip));
  access_->setVisible(!legacy);
}

PopupMenu* AddressBookPane::tagMenu() const { return menu_.data(); }

void AddressBookPane::openTagMenu() {
  const bool writable = ab_.isCurrentWritable();
  const bool legacy = ab_.legacyMode();
  auto entry = [](const QString& text, std::function<void()> action) {
    MenuEntry e;
    e.text = text;
    e.action = std::move(action);
    return e;
  };
  std::vector<MenuEntry> entries;
  if (writable) {
    entries.push_back(entry(translate(engine_, "Add ID"), [this] { addIdDialog(); }));
    entries.push_back(entry(translate(engine_, "Add Tag"), [this] { addTagDialog(); }));
  }
  entries.push_back(entry(translate(engine_, "Unselect all tags"), [this] {
    ab_.unsetSelectedTags();
    ab_.refreshTab();
  }));
  auto toggle = [&](const char* text, const char* key, std::function<void(bool)> set) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::toggle;
    e.text = translate(engine_, text);
    e.checked = localYes(engine_, key);
    e.enabled = !isOptionFixed(engine_, key);
    e.setter = [set](bool on, std::function<void()> done) {
      set(on);
      done();
    };
    entries.push_back(std::move(e));
  };
  auto addSwitch = [&](const char* text, const char* key, std::function<void(bool)> also) {
    toggle(text, key, [this, key, also](bool on) {
      storeSwitch(engine_, key, on);
      if (also) also(on);
    });
  };
  if (legacy) addSwitch("Sort tags", "sync-ab-tags", [this](bool on) { ab_.setSortTags(on); });
  if (writable) toggle("Sync with recent sessions", "sync-ab-with-recent-sessions", [this](bool on) { ab_.setShouldAsync(on); });
  addSwitch("Filter by intersection", "filter-ab-by-intersection", [this](bool on) {
    ab_.setFilterByIntersection(on);
    ab_.refreshTab();
  });
  if (!legacy && writable) {
    MenuEntry div;
    div.kind = MenuEntry::Kind::divider;
    entries.push_back(div);
    entries.push_back(entry(translate(engine_, "ab_web_console_tip"), [this] { openWebConsole(engine_); }));
  }
  if (menu_) menu_->dismissAll();
  QWidget* overlay = window();
  menu_ = new PopupMenu(std::move(entries), overlay);
  menu_->setClock(*engine_.clock);
  menu_->popupAt(overlay->mapFromGlobal(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))));
}

void AddressBookPane::addTagDialog() {
  UiEngine* e = &engine_;
  AccountAbModel* m = &ab_;
  OverlayDialogManager* dm = globalDialogs(engine_);
  if (!dm) return;
  (void)dm->show(
      [e, m](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* content = new QWidget();
        auto* col = new QVBoxLayout(content);
        auto* hint = plainTextLabel(translate(*e, "whitelist_sep"), "ab-add-tag-hint");
        hint->setWordWrap(true);
        col->addWidget(hint);
        auto* edit = new QPlainTextEdit();
        edit->setObjectName("ab-add-tag-field");
        col->addWidget(edit);
        QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(); }, Qt::QueuedConnection);
        auto submit = [e, d, m, edit] {
          const QString text = edit->toPlainText().trimmed();
          if (text.isEmpty()) return d->close();
          const QStringList tags = text.split(QRegularExpression("[\\s,;\\n]+"), Qt::SkipEmptyParts);
          for (const QString& bad : {QString(kUntagged), translate(*e, kUntagged)}) {
            if (tags.contains(bad)) {
              showErrorToast(*e, e->window(), "Tag name cannot be \"" + bad + "\"");
              return;
            }
          }
          m->addTags(tags, {});
          d->close();
        };
        return new CustomAlertDialog(cancelOkSpec(*e, plainTextLabel(translate(*e, "Add Tag"), "title-text"), content,
                                                  submit, [d] { d->close(); }, false));
      },
      withTag("ab-add-tag"));
}

void AddressBookPane::addIdDialog() {
  if (ab_.isCurrentAbFull()) return;
  UiEngine* e = &engine_;
  AccountAbModel* m = &ab_;
  OverlayDialogManager* dm = globalDialogs(engine_);
  if (!dm) return;
  const bool shared = !ab_.isPersonal();
  const QStringList tags = ab_.currentAbTags();
  auto chosen = std::make_shared<QStringList>();
  (void)dm->show(
      [e, m, shared, tags, chosen](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* content = new QWidget();
        auto* col = new QVBoxLayout(content);
        auto rowOf = [col](QWidget* caption, QWidget* field) {
          auto* r = new QHBoxLayout();
          caption->setMinimumWidth(100);
          r->addWidget(caption);
          r->addWidget(field, 1);
          col->addLayout(r);
        };
        auto* idEdit = new QLineEdit();
        idEdit->setObjectName("ab-add-id-field");
        installIdFormatter(*idEdit);
        // Typing goes to the ID once the dialog is in its window.
        QMetaObject::invokeMethod(idEdit, [idEdit] { idEdit->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
        auto* idError = plainTextLabel({}, "ab-add-id-error");
        idError->setStyleSheet("color: #F44336;");
        idError->setWordWrap(true);
        idError->hide();
        auto* idCaption = new QWidget();
        auto* idCaptionRow = new QHBoxLayout(idCaption);
        idCaptionRow->setContentsMargins(0, 0, 0, 0);
        idCaptionRow->setSpacing(2);
        idCaptionRow->addWidget(plainTextLabel(translate(*e, "ID"), "caption"));
        auto* required = plainTextLabel("*", "ab-add-id-required");
        required->setStyleSheet("color: #F44336;");
        idCaptionRow->addWidget(required);
        idCaptionRow->addStretch(1);
        rowOf(idCaption, idEdit);
        col->addWidget(idError);
        auto* alias = new QLineEdit();
        alias->setObjectName("ab-add-id-alias");
        rowOf(plainTextLabel(translate(*e, "Alias"), "caption"), alias);
        QLineEdit* password = nullptr;
        if (shared) {
          password = new QLineEdit();
          password->setObjectName("ab-add-id-password");
          password->setEchoMode(QLineEdit::Password);
          auto* field = new QWidget();
          auto* fieldRow = new QHBoxLayout(field);
          fieldRow->setContentsMargins(0, 0, 0, 0);
          auto* eye = new QToolButton();
          eye->setObjectName("ab-add-id-eye");
          eye->setIcon(QIcon(signPicture(SignPicture::eye, 16, eye->palette().color(QPalette::ButtonText))));
          eye->setToolTip(translate(*e, "Show Password"));
          eye->setAccessibleName(eye->toolTip());
          eye->setFocusPolicy(Qt::NoFocus);  // Tab goes on to the note
          QObject::connect(eye, &QToolButton::clicked, password, [password] {
            password->setEchoMode(password->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
          });
          fieldRow->addWidget(password, 1);
          fieldRow->addWidget(eye);
          rowOf(plainTextLabel(translate(*e, "Password"), "caption"), field);
        }
        auto* note = new QPlainTextEdit();
        note->setObjectName("ab-add-id-note");
        note->setMaximumHeight(note->fontMetrics().lineSpacing() * 3 + 12);
        QObject::connect(note, &QPlainTextEdit::textChanged, note, [note] {
          if (note->toPlainText().size() > kAbNoteMaxChars) note->setPlainText(note->toPlainText().left(kAbNoteMaxChars));
        });
        rowOf(plainTextLabel(translate(*e, "Note"), "caption"), note);
        if (!tags.isEmpty()) {
          col->addWidget(plainTextLabel(translate(*e, "Tags"), "caption"));
          auto* flow = new QWidget();
          auto* fl = new FlowLayout(flow);
          for (const QString& t : tags) {
            auto* chip = new AddressBookTag(*e, *m, t, chosen, false);
            QObject::connect(chip, &AddressBookTag::tapped, chip, [chosen, t, chip] {
              if (chosen->contains(t)) chosen->removeAll(t);
              else chosen->append(t);
              chip->update();
            });
            fl->addWidget(chip);
          }
          col->addWidget(flow);
        }
        if (shared) {
          col->addWidget(infoLine(translate(*e, "share_warning_tip"), QColor(0xFF, 0xA0, 0x00), "share-warning"));
        }
        // Thin and busy while the server is asked.
        auto* progress = new QProgressBar();
        progress->setObjectName("ab-add-id-progress");
        progress->setRange(0, 0);
        progress->setMaximumHeight(4);
        progress->setTextVisible(false);
        progress->hide();
        col->addWidget(progress);
        auto submit = [e, d, m, idEdit, idError, alias, password, note, chosen, progress] {
          if (!progress->isHidden()) return;  // already asking the server
          idError->hide();
          const QString id = trimID(idEdit->text());
          if (id.isEmpty()) return d->close();
          if (m->idContainByCurrent(id)) {
            idError->setText(translate(*e, "Already exists"));
            idError->show();
            return;
          }
          progress->show();
          QPointer<QLabel> alive = idError;
          QPointer<QProgressBar> busy = progress;
          m->addIdToCurrent(id, alias->text().trimmed(), password ? password->text() : QString(), *chosen,
                            note->toPlainText(), [d, alive, busy](std::optional<QString> error) {
                              if (!alive || !busy) return;
                              if (!error) return d->close();
                              busy->hide();
                              alive->setText(foreignText(*error, kMaxForeignTextLength, Breaks::spaces, true));
                              alive->show();
                            });
        };
        return new CustomAlertDialog(cancelOkSpec(*e, plainTextLabel(translate(*e, "Add ID"), "title-text"), content,
                                                  submit, [d] { d->close(); }));
      },
      withTag("ab-add-id"));
}

}  // namespace veltrano::ui
