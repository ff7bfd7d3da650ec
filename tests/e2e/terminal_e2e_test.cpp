// A remote shell through a real server: the test logs in as a peer of the
// terminal kind over the direct server on loopback and drives one shell.
#include "protocol/terminal_rules.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace marivolte::e2e {
namespace {

kmr::Message terminal_message(kmr::TerminalAction a) {
  kmr::Message m;
  m.set_terminal_action(std::move(a));
  return m;
}

kmr::Message open_terminal(int32_t id) {
  kmr::OpenTerminal o;
  o.terminal_id = id;
  o.rows = 24;
  o.cols = 80;
  kmr::TerminalAction a;
  a.set_open(std::move(o));
  return terminal_message(std::move(a));
}

kmr::Message type_into(int32_t id, std::string_view text) {
  kmr::TerminalData d;
  d.terminal_id = id;
  d.data = kmr_common::Bytes::from_string(text);
  kmr::TerminalAction a;
  a.set_data(std::move(d));
  return terminal_message(std::move(a));
}

TEST_F(ServerProcessTest, ATerminalLoginRunsCommandsInARemoteShell) {
  start_server();
  set_password("e2e-Pass-3");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-3", [](kmr::LoginRequest& r) {
    kmr::Terminal t;
    t.service_id = "ts_e2e";
    r.set_terminal(std::move(t));
  });
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << (login->has_error() ? login->error() : "") << logs();

  ASSERT_TRUE(peer.send(open_terminal(1)).ok());
  auto opened = peer.read_until([](const kmr::Message& m) {
    return m.has_terminal_response() && !m.terminal_response().has_data();
  });
  ASSERT_TRUE(opened.has_value()) << logs();
  ASSERT_TRUE(opened->terminal_response().has_opened()) << logs();
  EXPECT_EQ(opened->terminal_response().opened().message, "Terminal opened");
  EXPECT_GT(opened->terminal_response().opened().pid, 0u);
  EXPECT_EQ(opened->terminal_response().opened().service_id, "ts_e2e");

  std::string output;
  auto collect = [&](const kmr::Message& m) {
    if (!m.has_terminal_response() || !m.terminal_response().has_data()) return;
    auto raw = protocol::decode_terminal_output(m.terminal_response().data(), protocol::transport_decompress());
    if (raw.ok()) output += raw->to_string();
  };
  ASSERT_TRUE(peer.send(type_into(1, "echo hi\n")).ok());
  // The echo of the typed line holds "hi\r\n" once, the command's output a second time.
  auto hi = peer.read_until([&](const kmr::Message& m) {
    collect(m);
    const size_t first = output.find("hi\r\n");
    return first != std::string::npos && output.find("hi\r\n", first + 1) != std::string::npos;
  });
  ASSERT_TRUE(hi.has_value()) << output << logs();

  ASSERT_TRUE(peer.send(type_into(1, "exit 3\n")).ok());
  auto closed = peer.read_until([](const kmr::Message& m) {
    return m.has_terminal_response() && m.terminal_response().has_closed();
  });
  ASSERT_TRUE(closed.has_value()) << logs();
  EXPECT_EQ(closed->terminal_response().closed().terminal_id, 1);
  EXPECT_EQ(closed->terminal_response().closed().exit_code, 3);
}

// A persistent service outlives its connection for the peer that made it;
// another peer that presents the same service id is refused.
TEST_F(ServerProcessTest, APersistentTerminalIsKeptForItsPeerAndRefusedToAnother) {
  start_server();
  set_password("e2e-Pass-4");
  auto terminal_login = [&](TestPeer& peer, std::string my_id) {
    return peer.login(device_id(), "e2e-Pass-4", [my_id](kmr::LoginRequest& r) {
      kmr::Terminal t;
      t.service_id = "ts_keep";
      r.set_terminal(std::move(t));
      r.my_id = my_id;
      r.option.mut().terminal_persistent = kmr::OptionMessage::BoolOption::Yes;
    });
  };
  auto output_of = [](const kmr::Message& m) {
    if (!m.has_terminal_response() || !m.terminal_response().has_data()) return std::string();
    auto raw = protocol::decode_terminal_output(m.terminal_response().data(), protocol::transport_decompress());
    return raw.ok() ? raw->to_string() : std::string();
  };
  {
    TestPeer owner;
    ASSERT_TRUE(owner.connect_direct(port_).ok()) << logs();
    auto login = terminal_login(owner, "987654321");
    ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
    ASSERT_TRUE(owner.send(open_terminal(1)).ok());
    ASSERT_TRUE(owner.send(type_into(1, "echo kept$((6*7))\n")).ok());
    std::string out;
    ASSERT_TRUE(owner.read_until([&](const kmr::Message& m) {
      out += output_of(m);
      return out.find("kept42") != std::string::npos;
    })) << out << logs();
  }
  {
    TestPeer intruder;
    ASSERT_TRUE(intruder.connect_direct(port_).ok()) << logs();
    auto login = terminal_login(intruder, "111222333");
    ASSERT_TRUE(login.ok()) << login.error() << logs();
    // The service belongs to another peer: refused at the login already.
    EXPECT_FALSE(login->has_peer_info());
    EXPECT_EQ(login->error(), "Terminal service user mismatch detected.");
  }
  TestPeer back;
  ASSERT_TRUE(back.connect_direct(port_).ok()) << logs();
  auto login = terminal_login(back, "987654321");
  ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
  ASSERT_TRUE(back.send(open_terminal(1)).ok());
  auto opened = back.read_until([](const kmr::Message& m) {
    return m.has_terminal_response() && m.terminal_response().has_opened();
  });
  ASSERT_TRUE(opened.has_value()) << logs();
  EXPECT_EQ(opened->terminal_response().opened().message, "Reconnected to existing terminal with pending output");
  EXPECT_TRUE(opened->terminal_response().opened().replay_terminal_output);
  std::string replay;
  ASSERT_TRUE(back.read_until([&](const kmr::Message& m) {
    replay += output_of(m);
    return replay.find("kept42") != std::string::npos;
  })) << replay << logs();
}

// A terminal peer that stops reading while its shell writes without end:
// the server's memory stays near where it was, the output flows again once
// the peer reads, and nothing of it is held after the peer leaves.
TEST_F(ServerProcessTest, ATerminalPeerThatStopsReadingDoesNotSwellTheServer) {
  const pid_t server = start_server();
  set_password("e2e-Pass-5");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-5", [](kmr::LoginRequest& r) {
    kmr::Terminal t;
    t.service_id = "ts_slow";
    r.set_terminal(std::move(t));
  });
  ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
  ASSERT_TRUE(peer.send(open_terminal(1)).ok());
  ASSERT_TRUE(peer.read_until([](const kmr::Message& m) {
    return m.has_terminal_response() && m.terminal_response().has_opened();
  })) << logs();
  const long before = rss_kb(server);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(peer.send(type_into(1, "yes\n")).ok());
  // The peer reads nothing for 30 s; the server's memory is sampled meanwhile.
  long peak = before;
  const auto stalled_until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < stalled_until) {
    peak = std::max(peak, rss_kb(server));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LT(peak - before, 50 * 1024) << "KiB before: " << before;
  std::string out;
  auto more = peer.read_until([&](const kmr::Message& m) {
    if (m.has_terminal_response() && m.terminal_response().has_data()) {
      auto raw = protocol::decode_terminal_output(m.terminal_response().data(), protocol::transport_decompress());
      if (raw.ok()) out += raw->to_string();
    }
    return out.size() > (1u << 20);
  }, 60000);
  EXPECT_TRUE(more.has_value()) << "the output stopped after " << out.size() << " bytes" << logs();
  EXPECT_NE(out.find("y\r\ny\r\n"), std::string::npos);
  peer.disconnect();
  EXPECT_TRUE(eventually([&] { return rss_kb(server) - before < 20 * 1024; }, 10s))
      << "KiB before: " << before << ", now: " << rss_kb(server);
}

}  // namespace
}  // namespace marivolte::e2e
