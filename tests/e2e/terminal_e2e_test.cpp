// A remote shell through a real server: the test logs in as a peer of the
// terminal kind over the direct server on loopback and drives one shell.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "protocol/terminal_rules.hpp"
#include "server/start.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/support/terminal_messages.hpp"

namespace marivolte::e2e {
namespace {

// A process's parent, state letter and bytes written, from /proc; none once it is gone.
struct ProcNow {
  pid_t parent = 0;
  char state = '?';
  long long written = -1;
};
std::optional<ProcNow> proc_now(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  ProcNow p;
  std::istringstream rest(text.substr(close + 1));
  rest >> p.state >> p.parent;
  std::ifstream io(dir + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("wchar:", 0) == 0) p.written = std::stoll(line.substr(6));
  }
  return p;
}

// The process of `server`'s descendants whose command line is `cmdline`
// (its arguments joined by NUL).
std::optional<pid_t> descendant_running(pid_t server, const std::string& cmdline) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) != 0; })) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (text != cmdline) continue;
    const pid_t pid = std::stoi(name);
    for (pid_t up = pid; up > 1;) {
      auto p = proc_now(up);
      if (!p) break;
      if (p->parent == server) return pid;
      up = p->parent;
    }
  }
  return std::nullopt;
}

using marivolte::testing::open_terminal;
using marivolte::testing::type_into;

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

// A persistent service outlives its connection for the logged-in session
// that made it; another peer that presents the same service id is refused,
// also when it declares the owner's id.
TEST_F(ServerProcessTest, APersistentTerminalIsKeptForItsPeerAndRefusedToAnother) {
  start_server();
  set_password("e2e-Pass-4");
  constexpr uint64_t kOwnerSession = 0x5eed5eed1234ULL;
  auto terminal_login = [&](TestPeer& peer, std::string my_id, uint64_t session) {
    return peer.login(device_id(), "e2e-Pass-4", [my_id, session](kmr::LoginRequest& r) {
      kmr::Terminal t;
      t.service_id = "ts_keep";
      r.set_terminal(std::move(t));
      r.my_id = my_id;
      r.session_id = session;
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
    auto login = terminal_login(owner, "987654321", kOwnerSession);
    ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
    ASSERT_TRUE(owner.send(open_terminal(1)).ok());
    ASSERT_TRUE(owner.send(type_into(1, "echo kept$((6*7))\n")).ok());
    std::string out;
    ASSERT_TRUE(owner.read_until([&](const kmr::Message& m) {
      out += output_of(m);
      return out.find("kept42") != std::string::npos;
    })) << out << logs();
  }
  struct Intruder {
    const char* name;
    std::string my_id;
    uint64_t session;
  };
  for (const Intruder& in : {Intruder{"another id", "111222333", kOwnerSession},
                             Intruder{"the owner's id, another session", "987654321", kOwnerSession + 1},
                             Intruder{"the owner's id, no session", "987654321", 0}}) {
    TestPeer intruder;
    ASSERT_TRUE(intruder.connect_direct(port_).ok()) << logs();
    auto login = terminal_login(intruder, in.my_id, in.session);
    ASSERT_TRUE(login.ok()) << in.name << ": " << login.error() << logs();
    // The service belongs to another session: refused at the login already.
    EXPECT_FALSE(login->has_peer_info()) << in.name;
    EXPECT_EQ(login->error(), "Terminal service user mismatch detected.") << in.name;
  }
  TestPeer back;
  ASSERT_TRUE(back.connect_direct(port_).ok()) << logs();
  auto login = terminal_login(back, "987654321", kOwnerSession);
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

// The lines of `seq 1 last` as they come, in pieces, from a terminal: what
// precedes the first line (prompt, echo) is skipped; any line out of order
// is a fault.
class SequenceCheck {
 public:
  explicit SequenceCheck(long last) : last_(last) {}
  void feed(std::string_view piece) {
    pending_ += piece;
    if (next_ == 1) {
      const size_t at = pending_.find("1\r\n2\r\n");
      if (at == std::string::npos || (at > 0 && std::isdigit(static_cast<unsigned char>(pending_[at - 1])))) return;
      pending_.erase(0, at);
    }
    size_t pos = 0;
    for (size_t nl; fault_.empty() && (nl = pending_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      const std::string_view line(pending_.data() + pos, nl - pos);
      if (next_ > last_ || line != std::to_string(next_) + "\r") {
        fault_ = "expected " + std::to_string(next_) + ", got \"" + std::string(line.substr(0, 40)) + "\"";
      }
      ++next_;
    }
    pending_.erase(0, pos);
  }
  bool complete() const { return next_ > last_; }
  long next() const { return next_; }
  const std::string& fault() const { return fault_; }

 private:
  long last_;
  long next_ = 1;
  std::string pending_;
  std::string fault_;
};

// The bytes of `seq 1 n` on a terminal ("\r\n" ends each line).
long long seq_output_bytes(long n) {
  long long bytes = 0;
  for (long digits = 1, from = 1; from <= n; ++digits, from *= 10) {
    bytes += (std::min(n, from * 10 - 1) - from + 1) * (digits + 2);
  }
  return bytes;
}

// A terminal peer that stops reading while its shell writes several times
// what a test's server (ServerTuning::for_tests()) and the sockets hold: the
// shell is held back, the server's memory stays near where it was, and once
// the peer reads every line arrives in order; nothing of it is held after the
// peer leaves.
TEST_F(ServerProcessTest, ATerminalPeerThatStopsReadingDoesNotSwellTheServer) {
  const auto tuning = server::ServerTuning::for_tests();
  const pid_t server = start_server(/*test_periods=*/true);
  set_password("e2e-Pass-5");
  // A window as small as a peer may offer (the kernel doubles it).
  constexpr int kPeerReceiveBuffer = 4 << 10;
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_, kPeerReceiveBuffer).ok()) << logs();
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
  // What may stand between the shell and the peer: the pty's buffer (64 KiB
  // and a line's worth), the reader's chunk, the output channel and what one
  // polling pass takes beyond the backlog, the backlog (an item counts at
  // least kQueuedItemCost and carries at most one chunk), and both sockets'
  // buffers (doubled by the kernel), which hold compressed chunks: a full
  // one of these lines shrinks to `wire` bytes.
  constexpr int64_t kChunk = server::terminal_service::kOutputChunkMax;
  std::string full;
  for (long i = 100000; full.size() < kChunk; ++i) full += std::to_string(i) + "\r\n";
  full.resize(kChunk);
  const auto wire = static_cast<int64_t>(
      protocol::encode_terminal_output(1, kmr_common::Bytes::from_string(full), protocol::transport_compress())
          .data.size());
  const int64_t holds = (68 << 10) + kChunk * (2 * static_cast<int64_t>(tuning.terminal_output_chunks) + 1) +
                        (tuning.connection_backlog_bytes / server::connection::kQueuedItemCost + 1) * kChunk +
                        2 * (tuning.direct_send_buffer_bytes + kPeerReceiveBuffer) * kChunk / wire;
  // Twice that: a shell that nothing holds back is done before the peer reads.
  long lines = 1000;
  while (seq_output_bytes(lines) < 2 * holds) lines += lines / 16 + 1;
  ASSERT_TRUE(peer.send(type_into(1, "exec seq 1 " + std::to_string(lines) + "\n")).ok());
  // The peer keeps its connection alive all along, as a hostile one would.
  auto next_ping = std::chrono::steady_clock::now();
  auto keep_alive = [&] {
    if (std::chrono::steady_clock::now() < next_ping) return true;
    next_ping += 5s;
    kmr::TestDelay td;
    td.from_client = true;
    kmr::Message m;
    m.set_test_delay(std::move(td));
    return peer.send(m).ok();
  };
  // It reads nothing until the shell is held back: `seq` sleeps with lines
  // left and has written nothing more for half a second. The server's memory
  // is sampled meanwhile; the time is a hang guard only.
  const std::string seq_cmdline = std::string("seq\0" "1\0", 6) + std::to_string(lines) + '\0';
  long peak = before;
  long long last_written = -1;
  bool seen = false;
  bool held = false;
  auto still_since = std::chrono::steady_clock::now();
  const auto guard = still_since + 60s;
  while (!held && std::chrono::steady_clock::now() < guard) {
    ASSERT_TRUE(keep_alive()) << logs();
    peak = std::max(peak, rss_kb(server));
    const auto seq = descendant_running(server, seq_cmdline);
    const auto now = seq ? proc_now(*seq) : std::nullopt;
    if (seen && !now) break;  // done without ever waiting
    seen = seen || now.has_value();
    const bool still = now && now->state == 'S' && now->written > 0 && now->written == last_written;
    if (!still) still_since = std::chrono::steady_clock::now();
    held = still && std::chrono::steady_clock::now() - still_since >= 500ms;
    last_written = now ? now->written : -1;
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held) << "the shell was never held back: " << lines << " lines";
  // The server holds what is queued, and costs that do not grow with the
  // output: the shell's threads and recent output, the compressor, the heaps
  // of the runtime threads that a peer wakes (8 MiB more were seen on a busy
  // machine).
  const long bound_kb = 16 * 1024 + 4 * holds / 1024;
  EXPECT_LT(peak - before, bound_kb) << "KiB before: " << before;
  SequenceCheck seq(lines);
  std::optional<int32_t> exit_code;
  auto end = peer.read_until([&](const kmr::Message& m) {
    if (!keep_alive()) return true;
    if (!m.has_terminal_response()) return false;
    const auto& r = m.terminal_response();
    if (r.has_data()) {
      auto raw = protocol::decode_terminal_output(r.data(), protocol::transport_decompress());
      if (raw.ok()) seq.feed(raw->to_string());
    }
    if (r.has_closed()) exit_code = r.closed().exit_code;
    return exit_code.has_value() || !seq.fault().empty();
  }, 60000);
  ASSERT_TRUE(end.has_value()) << "the output stopped before line " << seq.next() << logs();
  EXPECT_EQ(seq.fault(), "");
  EXPECT_TRUE(seq.complete()) << "ended before line " << seq.next();
  EXPECT_EQ(exit_code, 0);
  peer.disconnect();
  EXPECT_TRUE(eventually([&] { return rss_kb(server) - before < bound_kb; }, 10s))
      << "KiB before: " << before << ", now: " << rss_kb(server);
}

}  // namespace
}  // namespace marivolte::e2e
