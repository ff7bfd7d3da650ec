// The switch-sides uuid check against a background server's main socket
// played by a fake, and the insecure-connection decision.
#include "client/connection_checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using ipc::Data;
using ipc::SwitchSidesUuidOp;
using ipc::data::SwitchSidesUuid;
using kmr_common::testing::run;

class SwitchSidesUuidTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    // A name of its own keeps the sockets of parallel tests apart.
    kmr_common::config::APP_NAME().set("VeltranoCL" + std::to_string(getpid()));
    uuid_ = *ipc::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  }
  void TearDown() override {
    const std::string folder = kmr_common::config::ipc_dir(geteuid(), "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    LinkFixture::TearDown();
  }
  ipc::Uuid uuid_{};
};

TEST_F(SwitchSidesUuidTest, OnlyTheExactEchoWithYesCounts) {
  using Answer = std::function<std::optional<Data>(const SwitchSidesUuid&)>;
  auto echo = [](auto change) -> Answer {
    return [change](const SwitchSidesUuid& q) -> std::optional<Data> {
      SwitchSidesUuid a = q;
      a.valid = true;
      change(a);
      return Data{a};
    };
  };
  struct Case {
    const char* what;
    Answer answer;
    bool expected;
  };
  const Case cases[] = {
      {"echo with yes", echo([](SwitchSidesUuid&) {}), true},
      {"echo with no", echo([](SwitchSidesUuid& a) { a.valid = false; }), false},
      {"no verdict", echo([](SwitchSidesUuid& a) { a.valid.reset(); }), false},
      {"other uuid", echo([](SwitchSidesUuid& a) { a.uuid = "0f8fad5b-d9cb-469f-a165-70867728950f"; }), false},
      {"other peer", echo([](SwitchSidesUuid& a) { a.text = "999"; }), false},
      {"other operation", echo([](SwitchSidesUuid& a) { a.op = SwitchSidesUuidOp::kConsume; }), false},
      {"other message", [](const SwitchSidesUuid&) -> std::optional<Data> { return Data{ipc::data::Close{}}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SwitchSidesUuid> asked;
    marivolte::testing::FakeIpcServer server(kmr_common::config::ConfigPaths::ipc_path(""),
                                             [&](const Data& d) -> std::optional<Data> {
                                               const auto* q = std::get_if<SwitchSidesUuid>(&d);
                                               if (!q) return std::nullopt;
                                               asked.push_back(*q);
                                               return c.answer(*q);
                                             });
    ASSERT_TRUE(server.listening());
    asio::io_context io;
    EXPECT_EQ(run(io, check_switch_sides_uuid("123456789", uuid_, SwitchSidesUuidOp::kCheck)), c.expected);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].uuid, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(asked[0].text, "123456789");
    EXPECT_EQ(asked[0].op, SwitchSidesUuidOp::kCheck);
    EXPECT_FALSE(asked[0].valid) << "the request carries no verdict";
  }
}

TEST_F(SwitchSidesUuidTest, NoBackgroundServerIsNo) {
  asio::io_context io;
  EXPECT_FALSE(run(io, check_switch_sides_uuid("123456789", uuid_, SwitchSidesUuidOp::kConsume)));
}

TEST(InsecureConnectionTest, NoticeThenTheFirstDecidingCommand) {
  using C = InsecureCommand;
  struct Case {
    std::vector<C> commands;  // then the channel ends
    bool expected;
    size_t taken;
  };
  const Case cases[] = {
      {{C::kContinue}, true, 1},
      {{C::kOther, C::kOther, C::kContinue, C::kAbort}, true, 3},
      {{C::kOther, C::kAbort, C::kContinue}, false, 2},
      {{C::kClose, C::kContinue}, false, 1},
      {{C::kOther}, false, 2},
      {{}, false, 1},
  };
  for (const Case& c : cases) {
    std::deque<C> queue(c.commands.begin(), c.commands.end());
    size_t taken = 0;
    std::vector<std::string> boxes;
    auto next = [&]() -> asio::awaitable<std::optional<C>> {
      ++taken;
      if (queue.empty()) co_return std::nullopt;
      C front = queue.front();
      queue.pop_front();
      co_return front;
    };
    auto box = [&](std::string_view type, std::string_view title, std::string_view text, std::string_view link) {
      boxes.push_back(std::string(type) + "|" + std::string(title) + "|" + std::string(text) + "|" +
                      std::string(link));
    };
    asio::io_context io;
    EXPECT_EQ(run(io, check_insecure_connection(box, next)), c.expected);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(boxes, std::vector<std::string>{
                         "insecure-connection-nocancel-hasclose|Insecure Connection|conn-e2ee-unavailable-tip|"});
  }
}

}  // namespace
}  // namespace marivolte::client
