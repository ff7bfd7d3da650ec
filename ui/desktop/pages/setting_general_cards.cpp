// The General tab's cards between the service and the other switches: theme,
// language, hardware codec, audio input, recording and the Wayland screen
// selection; and the keyboard shortcuts card at its end.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/widgets/audio_input.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/keyboard_shortcuts_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/input/shortcut_settings.hpp"
#include "ui/models/settings_model.hpp"

namespace veltrano::ui {

// Builds two parallel lists whose first entry is the default. For
// [["en","English"],["fr","French"],["en","Eng"]] the names become the translated Default, Eng and
// French. Unreadable JSON leaves the default alone, so the lists are not empty.
std::pair<QStringList, QStringList> languageEntries(UiEngine& engine, const QString& langsJson) {
  QStringList keys{defaultOptionLang(engine)}, names{translate(engine, "Default")};
  const QJsonDocument doc = QJsonDocument::fromJson(langsJson.toUtf8());
  for (const QJsonValue& v : doc.array()) {
    const QJsonArray pair = v.toArray();
    // Entries without both a code and a name, or whose code isn't a string, are skipped.
    if (pair.size() < 2 || !pair[0].isString()) continue;
    const QString code = pair[0].toString(), name = pair[1].toString().left(128);
    // The search starts at 1 so that a listed code equal to the default key gets its own entry and
    // doesn't rename Default. No match gives -1, hence the test for a positive index.
    const qsizetype at = keys.indexOf(code, 1);
    if (at > 0) {
      names[at] = name;  // a repeated code keeps its place and takes the last name
    } else {
      keys << code;
      names << name;
    }
  }
  return {keys, names};
}

namespace {

void addThemeCard(UiEngine& engine, QVBoxLayout* col, const std::function<void()>& rebuild) {
  UiEngine* e = &engine;
  QVBoxLayout* theme = nullptr;
  col->addWidget(settingsCard(engine, "Theme", &theme));
  const QString mode = toShortString(MyTheme::getThemeModePreference(engine));
  const bool themeFixed = isOptionFixed(engine, "theme");
  auto chooseTheme = [e, rebuild](const QString& v) {
    // Any value other than light and dark selects the system mode.
    MyTheme::changeDarkMode(*e, v == "light" ? ThemeMode::light : v == "dark" ? ThemeMode::dark : ThemeMode::system,
                            MyTheme::platformIsLight());
    rebuild();
  };
  // A fixed theme hands the radios an empty function, which disables them.
  for (const auto& [label, value] : {std::pair{"Light", "light"}, {"Dark", "dark"}, {"Follow System", "system"}})
    theme->addWidget(settingsRadio(engine, label, value, mode, themeFixed ? std::function<void(const QString&)>()
                                                                          : chooseTheme));
}

// The titled card is added at once and keeps its place in the column; the drop-down follows when
// the language list arrives.
void addLanguageCard(UiEngine& engine, QVBoxLayout* col) {
  UiEngine* e = &engine;
  QVBoxLayout* lang = nullptr;
  QWidget* langCard = settingsCard(engine, "Language", &lang);
  col->addWidget(langCard);
  QPointer<QWidget> langAlive(langCard);
  SettingsModel(engine).languages([e, langAlive, lang](const QString& a) {
    // The page may have been rebuilt while the list was on its way. The layout belongs to the
    // card, so this one test covers both.
    if (!langAlive) return;
    auto [keys, names] = languageEntries(*e, a);
    QString current = mainGetLocalOption(*e, "lang");
    // A stored code that the list doesn't contain is shown as the default; the store itself is
    // left as it is.
    if (!keys.contains(current)) current = defaultOptionLang(*e);
    std::function<void(const QString&)> choose;
    if (!isOptionFixed(*e, "lang")) {
      choose = [e](const QString& k) {
        // The windows reload from the completion callback, once the new language is stored.
        // Reloading right after the call could still read the old one.
        mainSetLocalOption(*e, "lang", k, [e, k] {
          e->reloadAllWindows();
          SettingsModel(*e).changeLanguage(k);
        });
      };
    }
    auto* box = new SettingsComboBox(keys, names, current, choose);
    box->setObjectName("language");
    lang->addWidget(box);
  });
}

void addHardwareCodecCard(UiEngine& engine, QVBoxLayout* col) {
  UiEngine* e = &engine;
  // Without a hardware codec there is no card at all.
  if (SettingsModel(engine).hasHardwareCodec()) {
    QVBoxLayout* hw = nullptr;
    col->addWidget(settingsCard(engine, "Hardware Codec", &hw));
    OptionCheckBoxArgs a;
    // The update callback gets the value read back from the store, so the codec check starts only
    // when the option really ended up on. Turning it off starts nothing.
    a.update = [e](bool on) {
      if (on) SettingsModel(*e).checkHardwareCodec();
    };
    hw->addWidget(new OptionCheckBox(engine, "Enable hardware codec", "enable-dadodur", a));
  }
}

void addAudioInputCard(UiEngine& engine, QVBoxLayout* col, const std::function<void()>& rebuild) {
  // The card appears once the device list came and is not empty.
  auto* holder = new QWidget;
  holder->setObjectName("card:Audio Input Device");
  // The hidden holder reserves the card's place in the column, so a late device list doesn't push
  // the card below the ones added after it.
  holder->hide();
  auto* h = new QVBoxLayout(holder);
  h->setContentsMargins(0, 0, 0, 0);
  col->addWidget(holder);
  QPointer<QWidget> hp(holder);
  h->addWidget(new AudioInput(engine, [hp, rebuild](const QStringList& devices, const QString& current,
                                                     AudioInput::Select select) -> QWidget* {
    // The builder runs when there are devices to show, and that is the moment the holder becomes
    // visible. The weak pointer covers a holder that has gone by then.
    if (hp) hp->show();
    // Device names serve both as keys and as shown texts, so the callback gets the very name the
    // user picked.
    auto* box = new SettingsComboBox(devices, devices, current, [select, rebuild](const QString& k) {
      select(k);
      rebuild();
    });
    box->setObjectName("audioDevice");
    return box;
  }, false, false));
}

// Each flag drops the check box of the direction that can't occur; with neither set both are
// shown. The directory row is added in each case.
void addRecordingCard(UiEngine& engine, QVBoxLayout* col, bool outgoingOnly, bool incomingOnly,
                      const std::function<void()>& rebuild) {
  UiEngine* e = &engine;
  QVBoxLayout* rec = nullptr;
  col->addWidget(settingsCard(engine, "Recording", &rec));
  if (!outgoingOnly) rec->addWidget(new OptionCheckBox(engine, "Automatically record incoming sessions",
                                                       "allow-auto-record-incoming"));
  if (!incomingOnly) {
    OptionCheckBoxArgs local;
    // The outgoing switch lives in the local store, while the incoming one above keeps the
    // default, the core store.
    local.isServer = false;
    rec->addWidget(new OptionCheckBox(engine, "Automatically record outgoing sessions", "allow-auto-record-outgoing",
                                      local));
  }
  const QString dir = SettingsModel(engine).recordingDirectory();
  // A directory that is empty, missing or really a file still shows its text, but can't be
  // clicked. The picker below then gets no start directory.
  const bool exists = !dir.isEmpty() && QFileInfo(dir).isDir();
  auto* dirRow = new QWidget;
  auto* dh = new QHBoxLayout(dirRow);
  dh->setContentsMargins(0, 0, 0, 0);
  auto* dirLabel = new QLabel(translate(engine, "Directory") + ":");
  dirLabel->setTextFormat(Qt::PlainText);
  dh->addWidget(dirLabel);
  auto* path = new QPushButton(dir);
  path->setObjectName("recordingDirectory");
  path->setFlat(true);
  path->setEnabled(exists);
  if (exists) {
    QFont f = path->font();
    f.setUnderline(true);
    path->setFont(f);
    QObject::connect(path, &QPushButton::clicked, path, [e, dir] { launchUrl(*e, QUrl::fromLocalFile(dir).toString()); });
  }
  dh->addWidget(path, 1);
  auto* change = new QPushButton(translate(engine, "Change"));
  change->setObjectName("changeRecordingDirectory");
  // A fixed option blocks the change but not the opening of the current directory.
  change->setEnabled(!isOptionFixed(engine, "video-save-directory"));
  QPointer<QPushButton> cp(change);
  QObject::connect(change, &QPushButton::clicked, change, [e, cp, dir, exists, rebuild] {
    auto* picker = new QFileDialog(cp, QString(), exists ? dir : QString());
    picker->setObjectName("recordingDirectoryPicker");
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
    // open() returns at once, so the picker has to live on the heap and delete itself when closed.
    // The button is its parent, so it also goes when the page is rebuilt.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(picker, &QFileDialog::fileSelected, picker, [e, rebuild](const QString& chosen) {
      if (chosen.isEmpty()) return;
      // Rebuilding after the write lets the path button and its enabled state follow the new
      // directory.
      mainSetLocalOption(*e, "video-save-directory", chosen, [rebuild] { rebuild(); });
    });
    picker->open();
  });
  dh->addWidget(change);
  rec->addWidget(dirRow);
}

void addWaylandCard(UiEngine& engine, QVBoxLayout* col, const std::function<void()>& rebuild) {
  UiEngine* e = &engine;
  // Shown only when the core holds a Wayland screen selection.
  auto* wayland = new QWidget;
  wayland->setObjectName("card:Wayland");
  wayland->hide();
  col->addWidget(wayland);
  QPointer<QWidget> wp(wayland);
  SettingsModel(engine).waylandSelection([e, wp, rebuild](const QString& a) {
    // An empty answer means there is no selection to clear: the holder stays hidden, without a
    // layout or a button.
    if (!wp || a.isEmpty()) return;
    auto* v = new QVBoxLayout(wp);
    auto* clear = new QPushButton(translate(*e, "Clear Wayland screen selection"));
    clear->setObjectName("clearWayland");
    clear->setToolTip(translate(*e, "clear_Wayland_screen_selection_tip"));
    QObject::connect(clear, &QPushButton::clicked, clear, [e, rebuild] {
      OverlayDialogManager* d = globalDialogs(*e);
      if (d == nullptr) return;
      auto* ok = dialogButton(*e, "OK", [e, d, rebuild] {
        SettingsModel(*e).clearWaylandSelection([e, d, rebuild](const QString& r) {
          // The confirmation is dismissed before the result is shown; the other way round,
          // dismissAll would take the error message away as well.
          d->dismissAll();
          // An empty reply means success, and the rebuild asks again whether a selection is left.
          // Any other reply is shown as the error text, cut to 1024 characters.
          if (!r.isEmpty()) msgBox(*e, QString(), "custom-nocancel", "Error", r.left(1024), "", *d);
          else rebuild();
        });
      });
      auto* cancel = dialogButton(*e, "Cancel", [d] { d->dismissAll(); }, {.icon = {}, .isOutline = true});
      msgBoxCommon(*e, *d, translate(*e, "Confirmation"),
                   createDialogContent(*e, translate(*e, "confirm_clear_Wayland_screen_selection_tip")), {ok, cancel});
    });
    v->addWidget(clear);
    wp->show();
  });
}

}  // namespace

// The calls fix the order on the tab, also for the cards that fill in later. The language card
// gets no rebuild callback because its change reloads all windows.
void addGeneralCards(UiEngine& engine, QVBoxLayout* col, bool outgoingOnly, bool incomingOnly,
                     std::function<void()> rebuild) {
  addThemeCard(engine, col, rebuild);
  addLanguageCard(engine, col);
  addHardwareCodecCard(engine, col);
  if (!outgoingOnly) addAudioInputCard(engine, col, rebuild);
  addRecordingCard(engine, col, outgoingOnly, incomingOnly, rebuild);
  addWaylandCard(engine, col, rebuild);
}

void addShortcutsCard(UiEngine& engine, QVBoxLayout* col, std::function<void()> rebuild) {
  QVBoxLayout* body = nullptr;
  col->addWidget(settingsCard(engine, "Keyboard shortcuts", &body));
  UiEngine* e = &engine;
  const bool fixed = isOptionFixed(engine, kKeyboardShortcutsOption);
  OptionCheckBoxArgs on;
  // These arguments are also the base for the pass-through box below, which copies them and swaps
  // the getter and setter.
  on.isServer = false;
  on.enabled = !fixed;
  // The getter and setter go through ShortcutSettings, so the check box doesn't read or write the
  // option key as a plain boolean.
  on.getter = [e](const QString&) { return ShortcutSettings(*e).enabled(); };
  on.setter = [e](const QString&, bool v) { ShortcutSettings(*e).setEnabled(v); };
  // The rebuild adds or removes the rows below, which exist only while shortcuts are enabled.
  on.update = [rebuild](bool) { rebuild(); };
  auto* enabled = new OptionCheckBox(engine, "Enable keyboard shortcuts in remote session", kKeyboardShortcutsOption, on);
  // Both boxes are built with the same option key, which would also be their object name; each
  // gets its own name so they can be told apart.
  enabled->setObjectName("shortcutsEnabled");
  body->addWidget(enabled);
  if (!ShortcutSettings(engine).enabled()) return;
  OptionCheckBoxArgs pass = on;
  pass.getter = [e](const QString&) { return ShortcutSettings(*e).passThrough(); };
  pass.setter = [e](const QString&, bool v) { ShortcutSettings(*e).setPassThrough(v); };
  // The check box's layout takes ownership of the icon. A tap on it shows the tip without toggling
  // the option, because the icon accepts both press and release.
  pass.trailing = new InfoTooltipIcon(engine, "shortcut-passthrough-tip");
  auto* through = new OptionCheckBox(engine, "Pass-through to remote", kKeyboardShortcutsOption, pass);
  through->setObjectName("shortcutsPassThrough");
  body->addWidget(through);
  auto* configure = new QPushButton(translate(engine, "Configure shortcuts...") + QStringLiteral("  ›"));
  configure->setObjectName("configureShortcuts");
  QObject::connect(configure, &QPushButton::clicked, configure, [e] {
    // One shortcuts window at a time.
    if (auto* open = findInstance<QWidget>(*e, kShortcutsWindowTag)) {
      open->raise();
      return;
    }
    OverlayDialogManager* d = globalDialogs(*e);
    if (d == nullptr) return;
    QWidget* open = desktopKeyboardShortcutsPage(*e, *d);
    open->setObjectName(kShortcutsWindowTag);
    // Closing must delete the window, because the entry in the instance store is removed on
    // destruction. If closing merely hid it, the next click would raise a hidden window.
    open->setAttribute(Qt::WA_DeleteOnClose);
    putInstance(*e, kShortcutsWindowTag, open);
    // Clears the entry so that the next click opens a new window and doesn't find a dangling
    // pointer. The handler uses the engine, which therefore has to outlive the window.
    QObject::connect(open, &QObject::destroyed, [e] { e->instanceStore.erase(kShortcutsWindowTag); });
    open->show();
  });
  body->addWidget(configure);
}

}  // namespace veltrano::ui
