// The server-settings text (against the core's `--config` reader), the
// import and store with their toasts and error texts, and the dialog.
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "common/custom_server.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/widgets/server_settings.hpp"

namespace veltrano::ui::testing {
namespace {

class ServerSettingsTest : public UiFixture {
 protected:
  ServerSettingsTest() {
    window->show();
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "main_decode_server_settings" || name == "main_encode_server_settings") return settingsText(name, args);
      if (name == "main_test_if_valid_server") return invalidHosts.value(args.value(0).toString(), QString());
      if (name == "main_get_api_server") return core.options.value("api-server");
      return {};
    };
  }
  // The core's bodies of the two settings-text functions, over its own reader and writer.
  QVariant settingsText(const QString& name, const QVariantList& args) {
    namespace common = marivolte::common;
    if (name == "main_encode_server_settings") {
      return QString::fromStdString(common::custom_server_settings_text(
          common::CustomServer{args.value(3).toString().toStdString(), args.value(0).toString().toStdString(),
                               args.value(2).toString().toStdString(), args.value(1).toString().toStdString()}));
    }
    auto cs = common::custom_server_from_settings_text(args.value(0).toString().toStdString());
    if (!cs) return {};  // as the process binding answers a failed call
    return QJsonDocument(QJsonObject{{"host", QString::fromStdString(cs->host)},
                                     {"relay", QString::fromStdString(cs->relay)},
                                     {"api", QString::fromStdString(cs->api)},
                                     {"key", QString::fromStdString(cs->key)}})
        .toJson(QJsonDocument::Compact);
  }
  QStringList toasts() {
    QStringList out;
    for (auto* l : window->findChildren<QLabel*>()) {
      if (l->parentWidget() == window.get()) out << l->text();
    }
    return out;
  }
  ServerSettingsAccount account() {
    return {[this] { return loggedIn; }, [this](const QString& api) { loggedOutFrom << api; }};
  }
  bool store(ServerConfig c) {
    std::optional<bool> r;
    setServerConfig(engine, nullptr, errors, c, account(), [&](bool ok) { r = ok; });
    for (int i = 0; i < 50 && !r; ++i) settle();
    return r.value_or(false);
  }
  QMap<QString, QString> invalidHosts;
  bool loggedIn = false;
  QStringList loggedOutFrom;
  std::shared_ptr<ServerSettingsErrors> errors = std::make_shared<ServerSettingsErrors>();
};

TEST_F(ServerSettingsTest, TheTextOfHostAIsExactAndTheConfigReaderReadsItBack) {
  const ServerConfig c = ServerConfig::make(" a ", "", "", "");
  const QString text = c.encode(engine.core());
  EXPECT_EQ(text, "=0nIiojI5V2aiwiIiojIpBXYiwiIiojI5FGblJnIsISYiojI0N3boJye");
  auto read = marivolte::common::get_custom_server_from_config_string(text.toStdString());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->host, "a");
  EXPECT_EQ(read->relay, "");
  auto back = ServerConfig::decode(engine.core(), text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (ServerConfig{"a", "", "", ""}));
  // Without its padding and in the standard alphabet.
  const ServerConfig all = ServerConfig::make("id?>", "r~~", "https://x", "k");
  QString t = all.encode(engine.core());
  while (t.startsWith('=')) t.remove(0, 1);
  t.replace('-', '+').replace('_', '/');
  ASSERT_TRUE(ServerConfig::decode(engine.core(), t).ok());
  EXPECT_EQ(*ServerConfig::decode(engine.core(), t), all);
}

TEST_F(ServerSettingsTest, DecodeByTable) {
  struct Case {
    const char* text;
    std::optional<ServerConfig> want;
  };
  for (const Case& c : {Case{R"({"host":"h"})", ServerConfig{"h", "", "", ""}},
                        Case{R"({"host":"h","relay":null,"x":1})", ServerConfig{"h", "", "", ""}},
                        Case{R"(["a","b","c","d"])", std::nullopt}, Case{R"({"host":1})", std::nullopt},
                        Case{"word", std::nullopt}, Case{"", std::nullopt}, Case{"====", std::nullopt}}) {
    auto r = ServerConfig::decode(engine.core(), c.text);
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.text;
    if (r.ok() && c.want) {
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
  EXPECT_FALSE(ServerConfig::decode(engine.core(), QString(100000, 'A')).ok());
}

TEST_F(ServerSettingsTest, ImportToastsItsOutcomeAndStoresOnlyAReadableHost) {
  for (const char* bad : {"[1]", R"({"host":1})", "word"}) {
    EXPECT_FALSE(importConfig(engine, nullptr, errors, QString(bad), account()).has_value());
  }
  EXPECT_FALSE(importConfig(engine, nullptr, errors, std::nullopt, account()).has_value());
  EXPECT_TRUE(importConfig(engine, nullptr, errors, QString(R"({"relay":"r"})"), account()).has_value());
  EXPECT_EQ(toasts(), (QStringList{"Invalid server configuration", "Invalid server configuration",
                                   "Invalid server configuration", "Clipboard is empty",
                                   "Invalid server configuration"}));
  EXPECT_TRUE(core.changes().isEmpty());
  QLineEdit id, relay, api, key;
  ServerSettingsFields fields{&id, &relay, &api, &key};
  ASSERT_TRUE(importConfig(engine, &fields, errors, ServerConfig::make("h/", "", "https://h/", "k").encode(engine.core()), account()));
  EXPECT_EQ(id.text(), "h");  // the cleaned values at once
  EXPECT_EQ(api.text(), "https://h");
  for (int i = 0; i < 20; ++i) settle();
  EXPECT_EQ(core.options.value("api-server"), "https://h");
  EXPECT_TRUE(toasts().contains("Import server configuration successfully"));
}

TEST_F(ServerSettingsTest, StoreCleansChecksAndLogsOutOfTheOldApiServer) {
  EXPECT_TRUE(store(ServerConfig::make("", "", "https://h//", "")));
  EXPECT_EQ(core.options.value("api-server"), "https://h/");  // one slash goes
  EXPECT_TRUE(store(ServerConfig::make("", "", "https://h/", " k ")));
  EXPECT_EQ(core.changes().mid(4), (QStringList{"main_set_option custom-rendezvous-server=",
                                                "main_set_option relay-server=", "main_set_option api-server=https://h",
                                                "main_set_option key=k"}));
  EXPECT_TRUE(loggedOutFrom.isEmpty());  // not logged in
  loggedIn = true;
  EXPECT_TRUE(store(ServerConfig::make("", "", "https://other", "")));
  EXPECT_EQ(loggedOutFrom, QStringList{"https://h"});
  const int before = core.changes().size();
  EXPECT_FALSE(store(ServerConfig::make("", "", "ftp://x", "")));
  EXPECT_EQ(errors->text[2], "API Server: invalid_http");
  invalidHosts["bad id"] = "Invalid ID server";
  EXPECT_FALSE(store(ServerConfig::make("bad id", "", "", "")));
  EXPECT_EQ(errors->text[0], "Invalid ID server");
  EXPECT_EQ(core.changes().size(), before);  // refused: nothing stored
  EXPECT_EQ(core.argsOf("main_test_if_valid_server").back(), (QVariantList{"bad id", true}));
}

TEST_F(ServerSettingsTest, TheDialogShowsTheCheckUnderItsFieldAndSavesOnOk) {
  core.answers["main_get_options_sync"] = QString(R"({"custom-rendezvous-server":"old","api-server":"<b>x</b>"})");
  bool saved = false;
  showServerSettings(engine, *dialogs, account(), [&] { saved = true; });
  settle();
  QWidget* v = dialogs->view(dialogs->tags().value(0));
  ASSERT_NE(v, nullptr);
  auto* id = v->findChild<QLineEdit*>("idServer");
  EXPECT_EQ(id->text(), "old");
  EXPECT_EQ(v->findChild<QLineEdit*>("apiServer")->text(), "<b>x</b>");
  v->findChild<QLineEdit*>("apiServer")->setText("https://a/");
  invalidHosts["nope"] = "Failed";
  id->setText("nope");
  QTest::mouseClick(v->findChild<QPushButton*>("OK"), Qt::LeftButton);
  for (int i = 0; i < 20; ++i) settle();
  auto* err = v->findChild<QLabel*>("idServerError");
  EXPECT_TRUE(err->isVisible());
  EXPECT_EQ(err->text(), "Failed");
  EXPECT_FALSE(saved);
  id->setText("good");
  QTest::mouseClick(v->findChild<QPushButton*>("OK"), Qt::LeftButton);
  for (int i = 0; i < 20; ++i) settle();
  EXPECT_TRUE(saved);
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(core.options.value("api-server"), "https://a");
  EXPECT_TRUE(toasts().contains("Successful"));
}

TEST_F(ServerSettingsTest, ExportAndImportGoThroughTheClipboard) {
  showServerSettingsWithValue(engine, ServerConfig{"h", "r", "", "k"}, *dialogs, account());
  settle();
  QWidget* v = dialogs->view(dialogs->tags().value(0));
  QTest::mouseClick(v->findChild<QToolButton*>("exportServerConfig"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), ServerConfig::make("h", "r", "", "k").encode(engine.core()));
  EXPECT_TRUE(toasts().contains("Export server configuration successfully"));
  QApplication::clipboard()->setText(ServerConfig::make("n", "", "", "").encode(engine.core()));
  QTest::mouseClick(v->findChild<QToolButton*>("importServerConfig"), Qt::LeftButton);
  EXPECT_EQ(v->findChild<QLineEdit*>("idServer")->text(), "n");
  EXPECT_EQ(v->findChild<QLineEdit*>("key")->text(), "");
}

}  // namespace
}  // namespace veltrano::ui::testing
