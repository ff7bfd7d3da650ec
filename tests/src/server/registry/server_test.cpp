#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "server/passive_service.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
using connection::ConnInner;

class FixedRandom final : public protocol::RandomSource {
 public:
  explicit FixedRandom(int32_t v) : v_(v) {}
  void fill(std::span<uint8_t> out) override {
    std::memcpy(out.data(), &v_, std::min(out.size(), sizeof v_));
  }

 private:
  int32_t v_;
};

// A registry whose Retina writes and camera are observable.
struct Registry {
  explicit Registry(int32_t draw = 0, bool camera = false) : rng(draw) {
    ServerEnv env;
    env.random = &rng;
    env.camera_exists = [camera] { return camera; };
    env.set_retina = [this](bool v) { retina = v; ++retina_writes; };
    server = Server::create(std::move(env));
  }
  ConnInner conn(int32_t id) {
    auto main = connection::make_message_channel(io.get_executor());
    channels.push_back(main);
    return ConnInner(id, main, connection::make_message_channel(io.get_executor()));
  }
  std::set<std::string> subscribed(int32_t id) const {
    std::set<std::string> out;
    for (const auto& n : server->service_names()) {
      if (server->is_subscribed(n, id)) out.insert(n);
    }
    return out;
  }
  asio::io_context io;
  FixedRandom rng;
  std::optional<bool> retina;
  int retina_writes = 0;
  std::vector<std::shared_ptr<connection::MessageChannel>> channels;
  std::shared_ptr<Server> server;
};

TEST(ServerRegistry, FirstIdLiesInTwoToTwoThousandWhateverTheDraw) {
  struct Case {
    int32_t draw;
    int32_t first;
  };
  for (auto c : {Case{0, 1001}, Case{-999, 2}, Case{999, 2000}, Case{INT32_MIN, 353}, Case{INT32_MAX, 1648},
                 Case{-1, 1000}}) {
    Registry r(c.draw);
    EXPECT_EQ(r.server->get_new_id(), c.first) << c.draw;
    EXPECT_EQ(r.server->get_new_id(), c.first + 1) << c.draw;
  }
}

TEST(ServerRegistry, StandingServicesAndTheVideoServicesOfAConnection) {
  Registry r(0, /*camera=*/true);
  EXPECT_EQ(r.server->service_names(),
            (std::vector<std::string>{"audio", "clipboard", "display", "file-clipboard", "mouse_cursor", "mouse_pos",
                                      "window_focus"}));
  r.server->add_display_service(0);
  r.server->add_display_service(1);
  r.server->add_camera_service();
  r.server->add_connection(r.conn(7), {}, 1);
  EXPECT_EQ(r.subscribed(7), (std::set<std::string>{"audio", "clipboard", "display", "file-clipboard", "monitor1",
                                                   "mouse_cursor", "mouse_pos", "window_focus"}));
  EXPECT_TRUE(r.server->has_connection(7));
  r.server->add_connection(r.conn(8), {"audio", "clipboard"}, 0);
  EXPECT_EQ(r.subscribed(8), (std::set<std::string>{"display", "file-clipboard", "monitor0", "mouse_cursor",
                                                   "mouse_pos", "window_focus"}));
  r.server->add_camera_connection(r.conn(9));
  EXPECT_EQ(r.subscribed(9), (std::set<std::string>{"camera0"}));
  EXPECT_EQ(r.server->get_subbed_displays_count(7), 1u);

  r.server->remove_connection(r.conn(7));
  EXPECT_TRUE(r.subscribed(7).empty());
  EXPECT_FALSE(r.server->has_connection(7));
}

TEST(ServerRegistry, RetinaSwitchFollowsTheActiveVideoServices) {
  Registry r;
  r.server->add_display_service(0);
  r.server->add_display_service(1);
  auto a = r.conn(1), b = r.conn(2);
  r.server->add_connection(a, {}, 0);
  EXPECT_EQ(r.retina, true);
  r.server->add_connection(b, {}, 1);
  EXPECT_EQ(r.retina, false);
  r.server->remove_connection(a);
  EXPECT_EQ(r.retina, true);

  // An unknown name and a subscription that already holds change nothing.
  const int writes = r.retina_writes;
  r.server->subscribe("monitor7", b, true);
  r.server->subscribe("monitor1", b, true);
  EXPECT_EQ(r.retina_writes, writes);
  r.server->subscribe("monitor0", b, true);
  EXPECT_EQ(r.retina, false);
  EXPECT_EQ(r.server->get_subbed_displays_count(2), 2u);
}

TEST(ServerRegistry, VideoSubscriptionsAndOptionsReachOnlyVideoServices) {
  Registry r(0, true);
  for (int i = 0; i < 3; ++i) r.server->add_display_service(i);
  r.server->add_camera_service();
  auto c = r.conn(5);
  r.server->add_connection(c, {}, 0);
  r.server->set_video_subscriptions(c, false, {1, 2}, true, true);
  EXPECT_EQ(r.server->get_subbed_displays_count(5), 2u);
  EXPECT_FALSE(r.server->is_subscribed("monitor0", 5));
  r.server->set_video_subscriptions(c, true, {0}, true, false);
  EXPECT_TRUE(r.server->is_subscribed("camera0", 5));
  EXPECT_TRUE(r.server->is_subscribed("monitor1", 5));
  EXPECT_TRUE(r.server->is_subscribed("audio", 5));

  // Options through a service handed in, so its values can be read back.
  auto keep = std::make_unique<PassiveService>("monitor1");
  auto* m1 = keep.get();
  r.server->add_service(std::move(keep));
  auto audio = std::make_unique<PassiveService>("audio");
  auto* au = audio.get();
  r.server->add_service(std::move(audio));
  r.server->set_video_service_opt(std::nullopt, "refresh", "1");
  EXPECT_EQ(m1->get_option("refresh"), "1");
  EXPECT_EQ(au->get_option("refresh"), std::nullopt);
  r.server->set_video_service_opt(std::pair{VideoSource::kMonitor, 1}, "refresh", "2");
  EXPECT_EQ(m1->set_option("refresh", "3"), "2");
}

TEST(ServerRegistry, CloseConnectionsSendsEachItsStopNotice) {
  Registry r;
  r.server->close_connections();  // nobody registered: nothing to send
  r.server->add_connection(r.conn(3), {}, 0);
  r.server->add_connection(r.conn(4), {}, 0);
  r.server->close_connections();
  ASSERT_EQ(r.channels.size(), 2u);
  for (auto& ch : r.channels) {
    bool got = false;
    ch->try_receive([&](boost::system::error_code, connection::QueuedMessage m) {
      got = m.second->has_misc() && m.second->misc().stop_service();
    });
    EXPECT_TRUE(got);
    EXPECT_FALSE(ch->ready());
  }
}

TEST(ServerRegistry, NoCameraNoCameraService) {
  Registry r(0, false);
  r.server->add_camera_service();
  r.server->add_camera_connection(r.conn(1));
  EXPECT_TRUE(r.subscribed(1).empty());
  EXPECT_TRUE(r.server->has_connection(1));
}

}  // namespace
}  // namespace marivolte::server
