// The address-book tab under a private Xvfb, against the fake web API
// server: a card's tag dot in the tag's colour, and the selected "Untagged"
// chip filled in its blue.
#include <QApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/qt_runtime_dir.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/address_book_pane.hpp"
#include "ui/desktop/widgets/peers/address_book_tag.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/user_model.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "tests/ui/support/recording_core.hpp"
#include "tests/ui/kmrs_http_route.hpp"

namespace veltrano::ui::testing {
namespace {

TEST(AbPicture, TagDotAndSelectedUntaggedChip) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1280x800x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_account_books_picture_tests";
  char* argv[] = {name, nullptr};
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);
  auto server = marivolte::testing::FakeWebApiServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  (*server)->script("/api/ab/personal", {R"({"guid":"g-me"})"});
  (*server)->set_list("/api/ab/shared/profiles", {});
  (*server)->set_list("/api/ab/peers?ab=g-me", {R"({"id":"123456789","tags":["a"]})"});
  (*server)->set_list("/api/ab/tags/g-me", {R"({"name":"a","color":4293212469})"});

  ManualClock clock;
  FakeHost host;
  auto core = std::make_shared<RecordingCore>();
  const QString api = QString::fromStdString((*server)->base_url());
  core->localOptions["enable-ux-http-on-core"] = "N";
  core->localOptions["access_token"] = "tok";
  core->answers["main_get_api_server"] = api;
  UiEngine engine(core, host);
  engine.clock = &clock;
  KmrsHttpRoute route;
  HttpService http(engine, &route);
  UserModel user(engine, http);
  (void)user.getLoginResponseFromAuthBody(
      QJsonObject{{"type", "access_token"}, {"access_token", "tok"}, {"user", QJsonObject{{"name", "alice"}}}});
  AccountAbModel ab(engine, http, user, engine.platformFFI(), false);
  HomeModels models(engine.platformFFI());
  models.abModel = &ab;
  QWidget window;
  window.resize(1000, 640);
  auto* view = new PeersView(engine, models, ab.peersModel(), PeerTabIndex::ab, [&ab](const Peer& p) {
    return hitAbTags(ab.selectedTags(), p.tags, ab.filterByIntersection());
  });
  auto* pane = new AddressBookPane(engine, ab, view, &window);
  pane->resize(window.size());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  bool pulled = false;
  ab.pullAb(ForcePullAb::listAndCurrent, false, [&] { pulled = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return pulled && view->cards().size() == 1 && view->cards()[0]->tagDots(); }, 20000));

  auto shot = [&] {
    QApplication::processEvents();
    window.repaint();
    return window.screen()->grabWindow(window.winId()).toImage();
  };
  (void)shot();  // lays the cards out first
  TagDots* dots = view->cards()[0]->tagDots();
  const int r = dots->height() / 2;
  const QPoint dot = window.mapFromGlobal(dots->mapToGlobal(QPoint(dots->width() - (r + 1), r)));
  QImage img = shot();
  EXPECT_EQ(img.pixelColor(dot), QColor(229, 57, 53)) << img.pixelColor(dot).name().toStdString();

  ab.toggleSelectedTag(kUntagged);
  AddressBookTag* untagged = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (auto* c : pane->tagGrid()->findChildren<AddressBookTag*>())
      if (c->name() == kUntagged && c->isVisible()) untagged = c;
    return untagged != nullptr;
  }, 5000));
  (void)shot();
  img = shot();
  const QPoint fill = window.mapFromGlobal(untagged->mapToGlobal(QPoint(4, untagged->height() / 2)));
  EXPECT_EQ(img.pixelColor(fill), QColor(0, 113, 255)) << img.pixelColor(fill).name().toStdString();
  (*server)->stop();
}

}  // namespace
}  // namespace veltrano::ui::testing
