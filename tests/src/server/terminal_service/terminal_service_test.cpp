#include "server/terminal_service/terminal_service.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "../services/viewer.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/terminal_rules.hpp"
#include "tests/fakes/platform/fake_pty.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::server::terminal_service {
namespace {

using namespace std::chrono_literals;
namespace log = kmr_common::log;
using Response = kmr::TerminalResponse;
using RC = kmr::TerminalResponse::UnionCase;

using marivolte::testing::eventually;

kmr::TerminalAction open_action(int32_t id, uint32_t rows = 24, uint32_t cols = 80) {
  kmr::OpenTerminal o;
  o.terminal_id = id;
  o.rows = rows;
  o.cols = cols;
  kmr::TerminalAction a;
  a.set_open(std::move(o));
  return a;
}
kmr::TerminalAction data_action(int32_t id, std::string_view text, bool compressed = false) {
  kmr::TerminalData d;
  d.terminal_id = id;
  d.data = kmr_common::Bytes::from_string(text);
  d.compressed = compressed;
  kmr::TerminalAction a;
  a.set_data(std::move(d));
  return a;
}
kmr::TerminalAction resize_action(int32_t id, uint32_t rows, uint32_t cols) {
  kmr::ResizeTerminal r;
  r.terminal_id = id;
  r.rows = rows;
  r.cols = cols;
  kmr::TerminalAction a;
  a.set_resize(std::move(r));
  return a;
}
kmr::TerminalAction close_action(int32_t id) {
  kmr::CloseTerminal c;
  c.terminal_id = id;
  kmr::TerminalAction a;
  a.set_close(std::move(c));
  return a;
}

std::string data_of(const Response& r) {
  if (!r.has_data()) return {};
  auto raw = protocol::decode_terminal_output(r.data(), protocol::transport_decompress());
  return raw.ok() ? raw->to_string() : std::string("<undecodable>");
}

// A registry over the fake pseudo-terminals, its time in the test's hands.
struct FakeShells : ::testing::Test {
  std::shared_ptr<Registry> make(Registry::Options o = {}) {
    o.clock = &clock;
    o.pty = pty;
    o.cleanup_thread = false;
    return Registry::create(std::move(o));
  }
  // Attaches as `peer` and keeps the framework service (no subscriber, so it
  // polls nothing: the test polls).
  void attach(const std::string& id = "ts_a", bool persistent = true, const std::string& peer = "peer-1") {
    auto s = reg->get_or_create_service(id, persistent, peer);
    ASSERT_TRUE(s.ok()) << s.error();
    handles.push_back(std::move(s).value());
  }
  kmr_common::Result<std::optional<Response>> act(const kmr::TerminalAction& a, const std::string& id = "ts_a") {
    return reg->handle_action(reg->is_persistent(id, std::nullopt), a);
  }
  Response must(const kmr::TerminalAction& a) {
    auto r = act(a);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : Response();
  }
  std::vector<Response> poll(const std::string& id = "ts_a") { return reg->read_outputs(reg->is_persistent(id, std::nullopt)); }
  // Polls until a pass yields something.
  std::vector<Response> poll_some() {
    std::vector<Response> got;
    EXPECT_TRUE(eventually([&] {
      got = poll();
      return !got.empty();
    }));
    return got;
  }
  void shell_writes(size_t shell, std::string_view s) {
    ASSERT_EQ(::write(pty->end(shell), s.data(), s.size()), ssize_t(s.size()));
  }
  std::string shell_reads(size_t shell, size_t n) {
    std::string got;
    EXPECT_TRUE(eventually([&] {
      char buf[4096];
      const ssize_t k = ::recv(pty->end(shell), buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0) got.append(buf, static_cast<size_t>(k));
      return got.size() >= n;
    }));
    return got;
  }

  services::ManualServiceClock clock;
  std::shared_ptr<fakes::FakePty> pty = std::make_shared<fakes::FakePty>();
  std::shared_ptr<Registry> reg = make();
  std::vector<services::ConnService> handles;
};

TEST_F(FakeShells, OpenAnswersTerminalOpenedAndAnUnknownServiceIsNotFound) {
  attach();
  const Response r = must(open_action(3));
  ASSERT_TRUE(r.has_opened());
  EXPECT_EQ(r.opened().message, "Terminal opened");
  EXPECT_TRUE(r.opened().success);
  EXPECT_EQ(r.opened().pid, 4000u);
  EXPECT_EQ(r.opened().service_id, "ts_a");
  EXPECT_TRUE(r.opened().persistent_sessions.empty());
  EXPECT_FALSE(r.opened().replay_terminal_output);

  auto missing = act(open_action(1), "ts_nobody");
  ASSERT_TRUE(missing.ok() && missing->has_value());
  ASSERT_TRUE((*missing)->has_error());
  EXPECT_EQ((*missing)->error().message, "Terminal service ts_nobody not found");
  EXPECT_EQ((*missing)->error().terminal_id, 0);

  pty->spawn_error = "Failed to spawn command";
  auto failed = act(open_action(9));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to spawn command");
  EXPECT_EQ(reg->get_service("ts_a")->terminals.size(), 1u);
}

TEST_F(FakeShells, ReattachRenamesTheSmallestTerminalOrReconnectsTheNamedOne) {
  struct Case {
    int32_t open_id;
    std::vector<int32_t> sessions;
    std::vector<int32_t> ids_after;
  };
  for (const Case& c : {Case{1, {5}, {1, 5}}, Case{5, {3}, {3, 5}}}) {
    reg = make();
    attach();
    ASSERT_TRUE(must(open_action(3)).has_opened());
    ASSERT_TRUE(must(open_action(5)).has_opened());
    attach();  // a new connection of the same peer
    const Response r = must(open_action(c.open_id));
    ASSERT_TRUE(r.has_opened());
    EXPECT_EQ(r.opened().message, "Reconnected to existing terminal") << c.open_id;
    EXPECT_EQ(r.opened().persistent_sessions, c.sessions) << c.open_id;
    std::vector<int32_t> ids;
    for (const auto& [id, t] : reg->get_service("ts_a")->terminals) ids.push_back(id);
    EXPECT_EQ(ids, c.ids_after) << c.open_id;
    // The next open of the same connection lists nothing.
    EXPECT_TRUE(must(open_action(c.open_id)).opened().persistent_sessions.empty());
  }
}

TEST_F(FakeShells, ReattachReplaysAtMost8192BytesFirstThenResizesAwayAndBack) {
  struct Case {
    uint32_t rows;
    std::vector<std::pair<uint16_t, uint16_t>> resizes;
  };
  for (const Case& c : {Case{24, {{23, 80}, {24, 80}}}, Case{2, {{3, 80}, {2, 80}}}, Case{1, {{2, 80}, {1, 80}}}}) {
    pty = std::make_shared<fakes::FakePty>();
    reg = make();
    attach();
    ASSERT_TRUE(must(open_action(1, c.rows, 80)).has_opened());
    attach();  // detached until reopened
    for (int i = 0; i < 3; ++i) shell_writes(0, std::string(4000, char('a' + i)) + "\n");
    ASSERT_TRUE(eventually([&] { return reg->get_service("ts_a")->terminals.at(1)->output_rx->queued() > 0; }));
    EXPECT_TRUE(poll().empty()) << "a detached terminal sends nothing";
    ASSERT_TRUE(eventually([&] {
      poll();
      std::lock_guard lk(reg->get_service("ts_a")->terminals.at(1)->mu);
      return reg->get_service("ts_a")->terminals.at(1)->output.total_size() == 12'003;
    }));
    const Response r = must(open_action(1, 50, 50));
    EXPECT_EQ(r.opened().message, "Reconnected to existing terminal with pending output");
    EXPECT_TRUE(r.opened().replay_terminal_output);
    shell_writes(0, "new");
    auto first = poll();
    ASSERT_FALSE(first.empty());
    const std::string replay = data_of(first.front());
    EXPECT_EQ(replay, std::string(4000, 'b') + "\n" + std::string(4000, 'c') + "\n");
    EXPECT_LE(replay.size(), 8192u);
    EXPECT_EQ(pty->resizes(), (std::vector<std::pair<uint16_t, uint16_t>>{c.resizes.front()})) << c.rows;
    (void)poll();
    EXPECT_EQ(pty->resizes(), c.resizes) << c.rows;
    (void)poll();
    EXPECT_EQ(pty->resizes().size(), 2u) << "no third resize";
  }
}

TEST_F(FakeShells, AFailingResizeIsRetriedThreeTimesThenGivenUp) {
  log::ScopedCapture cap;
  attach();
  ASSERT_TRUE(must(open_action(1)).has_opened());
  pty->script->set_resize_error("no tty");
  EXPECT_TRUE(must(open_action(1)).has_opened());
  for (int i = 0; i < 4; ++i) (void)poll();
  EXPECT_EQ(cap.count("Terminal 1 SIGWINCH temp resize failed: no tty"), 3u);
  EXPECT_EQ(cap.count("Terminal 1 SIGWINCH phase 1 (temp resize) failed after 3 attempts, giving up"), 1u);
  // The resize action returns the failure and keeps the size.
  auto r = act(resize_action(1, 70000, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no tty");
  auto t = reg->get_service("ts_a")->terminals.at(1);
  EXPECT_EQ(t->rows, 65535);
  EXPECT_EQ(t->cols, 1);
}

TEST_F(FakeShells, DataReachesTheShellUnchangedAndUnknownIdsAreDropped) {
  attach();
  ASSERT_TRUE(must(open_action(1)).has_opened());
  for (const auto& a : {data_action(1, "ls\r"), data_action(1, "\x28\xb5", true), data_action(2, "nobody"),
                        resize_action(2, 10, 10), close_action(2)}) {
    auto r = act(a);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(shell_reads(0, 5), "ls\r\x28\xb5");
  EXPECT_TRUE(act(kmr::TerminalAction()).ok());
}

TEST_F(FakeShells, CloseOfALiveShellAnswersMinusOneOnceAndHandsItToTheReaper) {
  attach();
  ASSERT_TRUE(must(open_action(1)).has_opened());
  const Response r = must(close_action(1));
  ASSERT_TRUE(r.has_closed());
  EXPECT_EQ(r.closed().terminal_id, 1);
  EXPECT_EQ(r.closed().exit_code, -1);
  EXPECT_EQ(pty->script->kills(), 1);
  EXPECT_EQ(reg->reaper().children(), 1u);
  EXPECT_EQ(shell_reads(0, 2), "\r\n");
  auto again = act(close_action(1));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  pty->script->set_wait({WaitStatus::State::kExited, 137, {}});
  log::ScopedCapture cap;
  reg->cleanup_tick();
  EXPECT_EQ(reg->reaper().children(), 0u);
  EXPECT_EQ(cap.count("Process exited: 4000"), 1u);
}

TEST_F(FakeShells, AFailedKillIsReportedAndTheShellIsStillReaped) {
  attach();
  ASSERT_TRUE(must(open_action(1)).has_opened());
  pty->script->set_kill_error("Failed to kill process 4000: Operation not permitted");
  auto r = act(close_action(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to kill process 4000: Operation not permitted");
  EXPECT_TRUE(reg->get_service("ts_a")->terminals.empty());
  EXPECT_GE(reg->reaper().children(), 1u);
  pty->script->set_wait({WaitStatus::State::kFailed, 0, "No child processes"});
  log::ScopedCapture cap;
  reg->cleanup_tick();
  EXPECT_TRUE(cap.contains("Process exited with error: 4000, err: No child processes"));
  EXPECT_EQ(reg->reaper().children(), 0u);
}

TEST_F(FakeShells, AnEndedShellIsReportedClosedOnceWithItsExitCode) {
  struct Case {
    const char* name;
    WaitStatus wait;
    int32_t code;
  };
  for (const Case& c : {Case{"exit 3", {WaitStatus::State::kExited, 3, {}}, 3},
                        Case{"wait fails", {WaitStatus::State::kFailed, 0, "No child processes"}, -2}}) {
    pty = std::make_shared<fakes::FakePty>();
    reg = make();
    attach();
    ASSERT_TRUE(must(open_action(7)).has_opened());
    shell_writes(0, "bye\r\n");
    pty->close_end(0);  // the shell's side is gone
    pty->script->set_wait(c.wait);
    auto t = reg->get_service("ts_a")->terminals.at(7);
    std::vector<Response> all;
    ASSERT_TRUE(eventually([&] {
      for (auto& r : poll()) all.push_back(std::move(r));
      if (t->reader_finished()) clock.advance(100ms);  // a failed wait waits out the grace
      return !all.empty() && all.back().has_closed();
    })) << c.name;
    ASSERT_EQ(all.size(), 2u) << c.name;
    EXPECT_EQ(data_of(all.front()), "bye\r\n") << c.name << ": the last output comes first " << int(all.front().union_case());
    EXPECT_EQ(all.back().closed().terminal_id, 7) << c.name;
    EXPECT_EQ(all.back().closed().exit_code, c.code) << c.name;
    EXPECT_TRUE(reg->get_service("ts_a")->terminals.empty()) << c.name;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll().empty()) << c.name;
  }
}

TEST_F(FakeShells, OutputUpTo512BytesGoesPlainLongerCompressedOnlyWhenThatWorks) {
  struct Case {
    const char* name;
    protocol::CompressFn compress;
    size_t size;
    bool compressed;
  };
  const auto failing = [](std::span<const uint8_t>) { return kmr_common::Bytes(); };
  for (const Case& c : {Case{"512", {}, 512, false}, Case{"513", {}, 513, true},
                        Case{"513, compression fails", failing, 513, false}}) {
    Registry::Options o;
    o.compress = c.compress;
    reg = make(std::move(o));
    const Response r = reg->terminal_output_message(2, std::string(c.size, 'r'));
    ASSERT_TRUE(r.has_data()) << c.name;
    EXPECT_EQ(r.data().compressed, c.compressed) << c.name;
    EXPECT_EQ(r.data().terminal_id, 2) << c.name;
    EXPECT_EQ(data_of(r), std::string(c.size, 'r')) << c.name;
  }
}

TEST_F(FakeShells, InputForAShellThatDoesNotReadIsBoundedAndNeverWaits) {
  log::ScopedCapture cap;
  attach();
  ASSERT_TRUE(must(open_action(1)).has_opened());
  const std::string mib(1 << 20, 'p');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(act(data_action(1, mib)).ok());
  EXPECT_EQ(cap.count("Terminal 1 input queue full, input dropped"), 1u) << "one line per 5 s";
  clock.advance(6s);
  ASSERT_TRUE(act(data_action(1, mib)).ok());
  EXPECT_TRUE(cap.contains("Terminal 1 input queue full, input dropped (x"));
  // The close does not wait for room for its CR LF either.
  ASSERT_TRUE(must(close_action(1)).has_closed());
  EXPECT_TRUE(cap.contains("Failed to send final newline to the terminal: input queue full"));
}

TEST_F(FakeShells, TheRegistryHoldsAtMost100Services) {
  for (int i = 0; i < 100; ++i) attach("ts_" + std::to_string(i));
  log::ScopedCapture cap;
  auto full = reg->get_or_create_service("ts_100", false, "peer-1");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "Maximum number of terminal services (100) reached");
  EXPECT_EQ(reg->size(), 100u);
  EXPECT_FALSE(reg->get_service("ts_100"));
  attach("ts_7");  // a registered id still attaches
}

TEST_F(FakeShells, AServiceBelongsToThePeerThatCreatedIt) {
  attach("ts_x", true, "peer-1");
  EXPECT_EQ(reg->service_flag("ts_x", "peer-1"), false);
  EXPECT_EQ(reg->service_flag("ts_x", "peer-2"), true);
  EXPECT_EQ(reg->service_flag("ts_none", "peer-1"), std::nullopt);
  auto other = reg->get_or_create_service("ts_x", true, "peer-2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Terminal service user mismatch detected.");
  auto selector = reg->get_or_create_service("ts_sel", false, "peer-1", true);
  ASSERT_TRUE(selector.ok());
  EXPECT_EQ(reg->service_flag("ts_sel", "peer-1"), true);
}

TEST_F(FakeShells, PersistenceFlagAndProxy) {
  attach("ts_p", true);
  struct Case {
    const char* id;
    std::optional<bool> flag;
    bool want;
  };
  for (const Case& c : {Case{"ts_p", std::nullopt, true}, Case{"ts_p", false, false}, Case{"ts_none", std::nullopt, false},
                        Case{"ts_none", true, true}}) {
    const auto p = reg->is_persistent(c.id, c.flag);
    EXPECT_EQ(p.service_id, c.id);
    EXPECT_EQ(p.persistent, c.want) << c.id;
  }
  EXPECT_TRUE(reg->set_persistent("ts_p", false).ok());
  EXPECT_FALSE(reg->is_persistent("ts_p", std::nullopt).persistent);
  auto missing = reg->set_persistent("ts_none", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Service ts_none not found");
  // Attaching again with false turns it non-persistent; releasing removes it.
  attach("ts_p", true);
  attach("ts_p", false);
  reg->release("ts_p");
  EXPECT_FALSE(reg->get_service("ts_p"));
}

TEST_F(FakeShells, CleanupRemovesIdleServicesOnlyAfterTheirLimit) {
  attach("ts_idle", false);
  attach("ts_busy", true);
  ASSERT_TRUE(reg->handle_action(reg->is_persistent("ts_busy", std::nullopt), open_action(1)).ok());
  attach("ts_empty", true);
  clock.advance(3600s);
  reg->cleanup_tick();  // a pass (more than 300 s since the last), idle exactly 3600 s
  EXPECT_TRUE(reg->get_service("ts_idle"));
  clock.advance(1s);
  reg->cleanup_tick();  // no pass: 1 s since the last one
  EXPECT_TRUE(reg->get_service("ts_idle"));
  clock.advance(300s);
  log::ScopedCapture cap;
  reg->cleanup_tick();
  EXPECT_FALSE(reg->get_service("ts_idle"));
  EXPECT_TRUE(cap.contains("Cleaning up idle non-persistent service: ts_idle"));
  EXPECT_TRUE(cap.contains("Removed service: ts_idle"));
  clock.advance(7200s);
  reg->cleanup_tick();
  EXPECT_FALSE(reg->get_service("ts_empty"));
  EXPECT_TRUE(cap.contains("Cleaning up empty persistent service: ts_empty"));
  clock.advance(24h);
  reg->cleanup_tick();
  EXPECT_TRUE(reg->get_service("ts_busy")) << "a persistent service with a shell stays";
}

TEST_F(FakeShells, AnActionCountsAsActivity) {
  attach("ts_idle", false);
  clock.advance(3000s);
  ASSERT_TRUE(act(kmr::TerminalAction(), "ts_idle").ok());
  clock.advance(3000s);
  reg->cleanup_tick();
  EXPECT_TRUE(reg->get_service("ts_idle"));
}

// ---- real shells ----

struct RealShells : ::testing::Test {
  void SetUp() override {
    ShellHost h = process_shell_host();
    auto base = h.getenv;
    h.getenv = [base](std::string_view k) -> std::optional<std::string> {
      if (k == "SHELL") return std::string("/bin/sh");
      return base(k);
    };
    Registry::Options o;
    o.host = std::move(h);
    reg = Registry::create(std::move(o));
  }
  std::vector<Response> read_until(const std::string& id, const std::function<bool(const std::vector<Response>&)>& done,
                                   std::chrono::milliseconds limit = 15s) {
    std::vector<Response> all;
    eventually([&] {
      for (auto& r : reg->read_outputs(reg->is_persistent(id, std::nullopt))) all.push_back(std::move(r));
      return done(all);
    }, limit);
    return all;
  }
  static size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
  static std::string text(const std::vector<Response>& rs) {
    std::string s;
    for (const auto& r : rs) s += data_of(r);
    return s;
  }
  std::shared_ptr<Registry> reg;
};

TEST_F(RealShells, AShellEchoesExitsWithItsCodeAndALiveOneClosesWithMinusOne) {
  auto svc = reg->get_or_create_service("ts_real", false, "peer-1");
  ASSERT_TRUE(svc.ok()) << svc.error();
  const auto proxy = reg->is_persistent("ts_real", std::nullopt);
  auto opened = reg->handle_action(proxy, open_action(1));
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE((*opened)->has_opened());
  EXPECT_EQ((*opened)->opened().message, "Terminal opened");
  const uint32_t pid = (*opened)->opened().pid;
  EXPECT_GT(pid, 0u);

  ASSERT_TRUE(reg->handle_action(proxy, data_action(1, "echo hi\n")).ok());
  // The echo of the typed line holds "hi\r\n" once, the command's output a second time.
  auto out = read_until("ts_real", [](const auto& rs) { return count(text(rs), "hi\r\n") >= 2; });
  EXPECT_EQ(count(text(out), "hi\r\n"), 2u) << text(out);

  ASSERT_TRUE(reg->handle_action(proxy, data_action(1, "exit 3\n")).ok());
  auto end = read_until("ts_real", [](const auto& rs) { return !rs.empty() && rs.back().has_closed(); });
  ASSERT_FALSE(end.empty());
  ASSERT_TRUE(end.back().has_closed()) << text(end);
  EXPECT_EQ(end.back().closed().exit_code, 3);
  size_t closes = 0;
  for (const auto& r : end) closes += r.has_closed();
  EXPECT_EQ(closes, 1u);
  EXPECT_TRUE(reg->get_service("ts_real")->terminals.empty());

  ASSERT_TRUE(reg->handle_action(proxy, open_action(2)).ok());
  auto closed = reg->handle_action(proxy, close_action(2));
  ASSERT_TRUE(closed.ok()) << closed.error();
  ASSERT_TRUE((*closed)->has_closed());
  EXPECT_EQ((*closed)->closed().exit_code, -1);
}

TEST_F(RealShells, TheCleanupThreadReapsAnEndedChildPromptly) {
  auto svc = reg->get_or_create_service("ts_reap", false, "peer-1");  // starts the cleanup thread
  ASSERT_TRUE(svc.ok());
  log::ScopedCapture cap;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  reg->add_to_reaper(child_from_pid(pid));
  const std::string line = "Process exited: " + std::to_string(pid);
  EXPECT_TRUE(eventually([&] { return cap.contains(line); }, 2s));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already collected";
}

TEST_F(RealShells, TheFrameworkServicePollsForItsSubscriberAndRemovesANonPersistentService) {
  boost::asio::io_context io;
  services::testing::Viewer viewer(io, 11);
  {
    auto svc = reg->get_or_create_service("ts_fw", false, "peer-1");
    ASSERT_TRUE(svc.ok());
    svc->on_subscribe(viewer.conn);
    const auto proxy = reg->is_persistent("ts_fw", std::nullopt);
    ASSERT_TRUE(reg->handle_action(proxy, open_action(1)).ok());
    ASSERT_TRUE(reg->handle_action(proxy, data_action(1, "echo fw$((40+2))\n")).ok());
    std::string seen;
    EXPECT_TRUE(eventually([&] {
      for (const auto& [t, m] : viewer.main_msgs()) {
        if (m->has_terminal_response()) seen += data_of(m->terminal_response());
      }
      return seen.find("fw42") != std::string::npos;
    })) << seen;
    svc->join();
  }
  EXPECT_FALSE(reg->get_service("ts_fw")) << "the service went with its connection";
}

// A viewer that stops reading: the polling pass stops, the shell's output
// fills the terminal's bounded channel and then the shell blocks on its own
// write; the viewer's queue stays near its bound. Once it reads again, every
// line the shell wrote arrives, in order, and then the terminal's end.
TEST_F(RealShells, AViewerThatStopsReadingBlocksTheShellAndLosesNoOutput) {
  boost::asio::io_context io;
  // A small backlog bound, so that a few MB fill it and the channel.
  constexpr int64_t kBacklog = 64 * 1024;
  services::testing::Viewer viewer(io, 12, kmr_common::config::process_clock(), kBacklog);
  auto svc = reg->get_or_create_service("ts_slow", false, "peer-1");
  ASSERT_TRUE(svc.ok());
  svc->on_subscribe(viewer.conn);
  const auto proxy = reg->is_persistent("ts_slow", std::nullopt);
  ASSERT_TRUE(reg->handle_action(proxy, open_action(1)).ok());
  // About 8 MB, twice what the viewer's queue, one pass beyond it and the
  // full channel hold.
  constexpr int kLines = 1'000'000;
  ASSERT_TRUE(reg->handle_action(proxy, data_action(1, "exec seq 1 " + std::to_string(kLines) + "\n")).ok());
  ASSERT_TRUE(eventually([&] { return viewer.conn.backlogged(); }, 30s));
  std::shared_ptr<PersistentTerminal> term;
  {
    auto s = reg->get_service("ts_slow");
    std::lock_guard lk(s->mu);
    term = s->terminals.at(1);
  }
  EXPECT_TRUE(eventually([&] { return term->output_rx->queued() == kChannelChunks; })) << "the pass holds back";
  EXPECT_LE(viewer.conn.queued_bytes(), kBacklog + 2 * static_cast<int64_t>(kOutputQueueBytes));
  EXPECT_FALSE(term->reader_finished()) << "the shell is blocked, not done";

  std::string out;
  std::optional<int32_t> exit_code;
  ASSERT_TRUE(eventually([&] {
    for (auto* ch : {viewer.main.get(), viewer.video.get()}) {
      for (auto& item : services::testing::Viewer::drain(*ch)) {
        viewer.conn.taken(item);
        if (!item.second->has_terminal_response()) continue;
        const auto& r = item.second->terminal_response();
        out += data_of(r);
        if (r.has_closed()) exit_code = r.closed().exit_code;
      }
    }
    return exit_code.has_value();
  }, 60s)) << out.size() << " bytes so far";
  std::string want;
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\r\n";
  ASSERT_GE(out.size(), want.size());
  const size_t at = out.size() - want.size();
  EXPECT_TRUE(out.compare(at, want.size(), want) == 0)
      << "first difference at " << std::mismatch(want.begin(), want.end(), out.begin() + static_cast<ptrdiff_t>(at)).first - want.begin();
  EXPECT_EQ(exit_code, 0);
  svc->join();
}

}  // namespace
}  // namespace marivolte::server::terminal_service
