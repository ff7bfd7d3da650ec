// The client table, its JSON, the events, the actions and the file limit.
#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"

namespace marivolte::ui_cm_interface::test {
namespace {

namespace data = ipc::data;

TEST(CmClientJson, TwentyOneMembersInOrderWithoutTheQueue) {
  Client c;
  c.id = 7;
  c.name = "n\xff";  // not UTF-8: kept in its lossy form
  c.peer_id = "123";
  c.privacy_mode = true;
  c.incoming_voice_call = true;
  const std::string text = client_json(c);
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "authorized", "disconnected", "is_file_transfer", "is_view_camera",
                                            "is_terminal", "port_forward", "name", "avatar", "peer_id", "keyboard",
                                            "clipboard", "audio", "file", "restart", "recording", "block_input",
                                            "privacy_mode", "from_switch", "in_voice_call", "incoming_voice_call"}));
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["privacy_mode"], true);
  EXPECT_EQ(j["name"], "n\xef\xbf\xbd");
  EXPECT_EQ(clients_json({}), "[]");
}

TEST(CmTable, LoginsAddReplaceAndClearDisconnectedEntriesOfThatPeer) {
  TestManager cm;
  boost::asio::io_context io;
  auto q = make_data_queue(io.get_executor());
  cm->add_connection(login(1, "111"), q);
  cm->add_connection(login(2, "111"), q);
  cm->add_connection(login(3, "222"), q);
  cm->cm_remove_disconnected_connection(99);  // unknown: nothing
  EXPECT_EQ(cm->get_clients_length(), 3u);
  ASSERT_EQ(cm.ui_->named("add_connection").size(), 3u);
  // Replacing id 2 keeps one entry; its voice-call flags start false again.
  auto l2 = login(2, "111", true);
  cm->add_connection(l2, q);
  ASSERT_TRUE(cm->client(2));
  EXPECT_TRUE(cm->client(2)->authorized);
  EXPECT_EQ(cm->get_clients_length(), 3u);
  const auto last = cm.ui_->named("add_connection").back();
  EXPECT_EQ(nlohmann::ordered_json::parse(last["client"].get<std::string>())["id"], 2);
}

TEST(CmActions, EachActionQueuesItsMessageOnlyForAKnownClient) {
  TestManager cm(Settings{{"enable-perm-change-in-accept-window", "Y"}});
  boost::asio::io_context io;
  auto q = make_data_queue(io.get_executor());
  cm->add_connection(login(5, "555"), q);
  cm->cm_login_res(5, true);
  cm->cm_login_res(5, false);
  cm->cm_switch_permission(5, "keyboard", false);
  cm->cm_send_chat(5, "hi");
  cm->cm_handle_incoming_voice_call(5, true);
  cm->cm_close_voice_call(5);
  cm->cm_check_click_time(5);
  cm->cm_switch_back(5);
  for (int32_t unknown : {0, 6}) {
    cm->cm_login_res(unknown, true);
    cm->cm_send_chat(unknown, "x");
    cm->close(unknown);
  }
  const auto got = drain(*q);
  const std::vector<ipc::Data> want{data::Authorize{},
                                    data::Close{},
                                    data::SwitchPermission{"keyboard", false},
                                    data::ChatMessage{"hi"},
                                    data::VoiceCallResponse{true},
                                    data::CloseVoiceCall{""},
                                    data::ClickTime{0},
                                    data::SwitchSidesBack{}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cm->client(5)->authorized);
  // The entry stays until the connection's task ends.
  EXPECT_EQ(cm->get_clients_length(), 1u);
}

TEST(CmActions, PolicyBlocksPermissionChangesAndClosedQueuesOnlyLog) {
  TestManager cm(Settings{{"enable-perm-change-in-accept-window", "N"}});
  boost::asio::io_context io;
  auto q = make_data_queue(io.get_executor());
  cm->add_connection(login(8, "888"), q);
  kmr_common::log::ScopedCapture logs;
  cm->cm_switch_permission(8, "audio", true);
  EXPECT_TRUE(logs.contains("blocked cm switch_permission by policy, conn_id=8, permission=audio, enabled=true"));
  EXPECT_TRUE(drain(*q).empty());
  // The task has ended: acceptance still marks the entry.
  q->close();
  cm->cm_login_res(8, true);
  EXPECT_TRUE(cm->client(8)->authorized);
  cm->cm_remove_disconnected_connection(8);
  EXPECT_EQ(cm->get_clients_length(), 0u);
  EXPECT_EQ(cm->get_clients_state(), "[]");
}

// The window redraws its icons from the table: a switch that went out shows there, so turning
// a permission back on sends "on" and not "off" again.
TEST(CmActions, ASentPermissionSwitchShowsInTheTable) {
  TestManager cm;
  boost::asio::io_context io;
  auto q = make_data_queue(io.get_executor());
  cm->add_connection(login(4, "444", true), q);
  cm->cm_switch_permission(4, "keyboard", false);
  EXPECT_FALSE(cm->client(4)->keyboard);
  EXPECT_EQ(nlohmann::ordered_json::parse(cm->get_clients_state())[0]["keyboard"], false);
  cm->cm_switch_permission(4, "keyboard", true);
  cm->cm_switch_permission(4, "file", true);
  cm->cm_switch_permission(4, "block_input", true);
  cm->cm_switch_permission(4, "privacy_mode", true);
  cm->cm_switch_permission(4, "no such permission", true);
  EXPECT_TRUE(cm->client(4)->keyboard);
  EXPECT_TRUE(cm->client(4)->file);
  EXPECT_TRUE(cm->client(4)->block_input);
  EXPECT_TRUE(cm->client(4)->privacy_mode);
  EXPECT_EQ(drain(*q).size(), 6u);

  // Nothing went out: the table keeps the old state.
  TestManager blocked(Settings{{"enable-perm-change-in-accept-window", "N"}});
  blocked->add_connection(login(5, "555", true), q);
  blocked->cm_switch_permission(5, "keyboard", false);
  EXPECT_TRUE(blocked->client(5)->keyboard);
  q->close();
  cm->cm_switch_permission(4, "audio", true);
  EXPECT_FALSE(cm->client(4)->audio);
}

TEST(CmFileLimit, SettingIsTrimmedAndParsedOnce) {
  struct Case {
    std::optional<std::string> setting;
    uint64_t allowed;  // the largest count that passes
  };
  const std::vector<Case> cases{
      {" 25 ", 25}, {"+25", 25}, {"\t+7\n", 7}, {"0", 10000}, {std::nullopt, 10000}, {"", 10000}, {"many", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    std::map<std::string, std::string> s;
    if (c.setting) s["file-transfer-max-files"] = *c.setting;
    TestManager cm(s);
    EXPECT_EQ(cm->check_file_count_limit(c.allowed), std::nullopt);
    EXPECT_TRUE(cm->check_file_count_limit(c.allowed + 1).has_value());
    // Fixed at first use.
    cm.settings_["file-transfer-max-files"] = "1";
    EXPECT_EQ(cm->check_file_count_limit(c.allowed), std::nullopt);
  }
  TestManager cm(Settings{{"file-transfer-max-files", " 25 "}});
  kmr_common::log::ScopedCapture logs;
  const std::string text =
      "file transfer rejected: too many files (26 files exceeds limit of 25). Adjust 'file-transfer-max-files' option "
      "to increase limit.";
  EXPECT_EQ(cm->check_file_count_limit(26), text);
  EXPECT_TRUE(logs.contains(text));
}

TEST(CmEnd, TerminateEmptiesTheTableAndCallsTheQuitHook) {
  TestManager cm;
  boost::asio::io_context io;
  cm->add_connection(login(1, "1"), make_data_queue(io.get_executor()));
  kmr_common::log::ScopedCapture logs;
  cm->terminate_app();
  EXPECT_EQ(cm.quits_.load(), 1);
  EXPECT_EQ(cm->get_clients_length(), 0u);
  EXPECT_TRUE(logs.contains("quit cm"));
  int hooked = 0;
  cm->set_quit_hook([&] { ++hooked; });
  cm->terminate_app();
  EXPECT_EQ(hooked, 1);
}

TEST(CmEvents, ElevationAndChatCarryTextFields) {
  TestManager cm;
  cm->show_elevation(true);
  cm_push_chat(cm.ui_.get(), 0, "before login");
  push_cm_event(nullptr, "dropped", {});
  const auto ev = cm.ui_->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].dump(), R"({"name":"show_elevation","show":"true"})");
  EXPECT_EQ(ev[1].dump(), R"({"name":"chat_server_mode","id":"0","text":"before login"})");
}

}  // namespace
}  // namespace marivolte::ui_cm_interface::test
