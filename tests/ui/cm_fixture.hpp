// The connection-manager window of one test: its page over a recording
// core, with the window's show, hide and close recorded, and the helpers
// that add clients and press their buttons.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/server_page.hpp"
#include "ui/desktop/widgets/chat_page.hpp"
#include "ui/desktop/widgets/connection_card.hpp"

namespace veltrano::ui::testing {

inline QString text(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

class CmWindowTest : public UiFixture {
 protected:
  CmWindowTest() {
    engine.currentDesktopType = DesktopType::cm;
    page = std::make_unique<DesktopServerPage>(engine);
    page->resize(kCmWidth, kCmHeight);
    page->server().window.onTop = [] {};
    page->server().window.show = [] {};
    page->server().window.hide = [] {};
    page->server().window.close = [this] { closed = true; };
    settle();
  }
  ~CmWindowTest() override {
    page.reset();
    settle();
  }
  Client client(int id, const QString& name = "e2e peer") {
    Client c;
    c.id = id;
    c.name = name;
    c.peerId = "987654321";
    c.keyboard = c.audio = true;
    return c;
  }
  void add(const Client& c) {
    page->server().onEvent("add_connection", {{"client", text(c.toJson())}});
    settle();
  }
  ConnectionCard* card(int id) { return page->findChild<ConnectionCard*>(QStringLiteral("connectionCard%1").arg(id)); }
  QPushButton* button(int id, const QString& name) { return card(id)->findChild<QPushButton*>(name); }
  QStringList buttons(int id) {
    QStringList out;
    for (auto* b : card(id)->findChildren<QPushButton*>()) out << b->objectName();
    return out;
  }
  QStringList permissions(int id) {
    QStringList out;
    for (auto* b : card(id)->findChildren<QToolButton*>())
      if (b->objectName().startsWith("perm_")) out << b->objectName().mid(5);
    return out;
  }
  // Presses and lets the click check run to its end.
  void press(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
    drain();
    clock.advance(kRemoteClickWindowMs);
    drain();
  }
  // An authorised client whose chat page is open; null when none opened.
  ChatPage* openChat(const Client& c) {
    add(c);
    page->toggleCMChatPage({c.peerId, c.id});
    drain();
    return page->findChild<ChatPage*>();
  }
  // Chained core answers each take one turn of the loop.
  static void drain() {
    for (int i = 0; i < 5; ++i) settle();
  }
  std::unique_ptr<DesktopServerPage> page;
  bool closed = false;
};

}  // namespace veltrano::ui::testing
