// File actions and file responses of a logged-in peer, the read jobs the
// connection serves itself, the removal log and the manager's file answers.
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <fstream>

#include "../../../fakes/web_api_server/fake_web_api_server.hpp"
#include "base/fs/rules.hpp"
#include "connection_fixture.hpp"
#include "kmr_common/log/log.hpp"
#include "server/child_reaper.hpp"
#include "server/connection/file_remove_log.hpp"

namespace marivolte::server::connection {
namespace {

using FileType = kmr::FileTransferSendRequest::FileType;

std::string fs_name(const ipc::FS& fs) {
  return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::kName); }, fs);
}

class ConnectionFilesTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    env_.builtin = [this](std::string_view k) {
      auto it = builtins_.find(std::string(k));
      return it == builtins_.end() ? std::string() : it->second;
    };
    env_.take_print_job = [this](std::string_view name) -> std::optional<std::vector<uint8_t>> {
      auto it = print_jobs_.find(std::string(name));
      if (it == print_jobs_.end()) return std::nullopt;
      auto data = std::move(it->second);
      print_jobs_.erase(it);
      return data;
    };
    char tmpl[] = "/tmp/conn_files_XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ConnectionTest::TearDown();
  }

  // A file session starts in dir_; its first listing is returned.
  asio::awaitable<std::optional<kmr::Message>> log_in(bool file_session) {
    auto h = co_await read_hash();
    auto m = login(h, kTemporary);
    if (file_session) {
      kmr::FileTransfer ft;
      ft.dir = dir_;
      m.mut_login_request().set_file_transfer(ft);
    }
    co_await send(m);
    EXPECT_TRUE(co_await read_peer_info());
    if (!file_session) co_return std::nullopt;
    co_return co_await read();
  }
  static kmr::Message action(kmr::FileAction a) {
    kmr::Message m;
    m.set_file_action(std::move(a));
    return m;
  }
  // What the connection sent before it echoed a probe sent now (so, for what
  // was sent before the probe, everything it answered at once).
  asio::awaitable<std::vector<kmr::Message>> replies() {
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    probe.mut_test_delay().time = 4242;
    co_await send(probe);
    std::vector<kmr::Message> out;
    for (;;) {
      auto m = co_await read();
      if (!m || (m->has_test_delay() && m->test_delay().time == 4242)) co_return out;
      out.push_back(std::move(*m));
    }
  }
  // The bytes of a file the connection sends, block by block as its clock
  // moves, up to its "done"; nothing without one.
  asio::awaitable<std::optional<std::string>> sent_file() {
    std::string data;
    for (int i = 0; i < 20; ++i) {
      co_await advance(std::chrono::milliseconds(1));
      auto m = co_await read();
      if (!m || !m->has_file_response()) co_return std::nullopt;
      if (m->file_response().has_block()) {
        auto bytes = ::base::fs::block_data(m->file_response().block());
        if (!bytes.ok()) co_return std::nullopt;
        data += std::string(bytes->begin(), bytes->end());
      }
      if (m->file_response().has_done()) co_return data;
    }
    co_return std::nullopt;
  }
  static std::vector<ipc::FS> fs_of(const FakeCm& cm) {
    std::vector<ipc::FS> out;
    for (const auto& d : cm.received) {
      if (auto* f = std::get_if<ipc::data::FS>(&d)) out.push_back(f->value);
    }
    return out;
  }
  asio::awaitable<std::vector<ipc::FS>> wait_fs(const FakeCm& cm, size_t n) {
    for (int i = 0; i < 1000 && fs_of(cm).size() < n; ++i) co_await settle();
    co_return fs_of(cm);
  }
  void write_file(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name) << content;
  }

  std::map<std::string, std::string> builtins_;
  std::map<std::string, std::vector<uint8_t>> print_jobs_;
  std::string dir_;
};

kmr::FileAction read_dir(std::string path) {
  kmr::FileAction a;
  a.mut_read_dir().path = std::move(path);
  return a;
}
kmr::FileAction remove_file(int32_t id, std::string path) {
  kmr::FileAction a;
  a.mut_remove_file().id = id;
  a.mut_remove_file().path = std::move(path);
  return a;
}
kmr::FileAction remove_dir(int32_t id, std::string path) {
  kmr::FileAction a;
  a.mut_remove_dir().id = id;
  a.mut_remove_dir().path = std::move(path);
  return a;
}
kmr::FileAction receive(int32_t id) {
  kmr::FileAction a;
  auto& r = a.mut_receive();
  r.id = id;
  r.path = "/up";
  kmr::FileEntry e;
  e.name = "x.bin";
  e.size = 3;
  e.modified_time = 1700000000;
  r.files.push_back(e);
  r.total_size = 3;
  return a;
}
kmr::FileAction cancel(int32_t id) {
  kmr::FileAction a;
  a.mut_cancel().id = id;
  return a;
}
kmr::FileAction all_files(int32_t id, std::string path) {
  kmr::FileAction a;
  a.mut_all_files().id = id;
  a.mut_all_files().path = std::move(path);
  return a;
}
kmr::FileAction send_request(int32_t id, std::string path, FileType type) {
  kmr::FileAction a;
  a.mut_send().id = id;
  a.mut_send().path = std::move(path);
  a.mut_send().file_type = type;
  return a;
}

// One action per connection: what reaches the manager, what the peer hears.
TEST_F(ConnectionFilesTest, ActionsGoToTheManagerOrAreRefusedOrDropped) {
  struct Case {
    const char* name;
    bool file_session;
    bool one_way;
    kmr::FileAction action;
    std::vector<std::string> fs;  // FS requests, in order
    std::string error;            // the peer's FileResponse error, empty: no answer
    int32_t error_file_num = 0;
  };
  const std::vector<Case> cases{
      {"read_dir outside a file transfer is dropped", false, false, read_dir("/"), {}, ""},
      {"read_dir in a file transfer asks the manager", true, false, read_dir("/"), {"ReadDir"}, ""},
      {"one-way: receive still opens the write", true, true, receive(3), {"NewWrite"}, ""},
      {"one-way: remove_file is refused with the tip", true, true, remove_file(4, "/a"), {},
       "one-way-file-transfer-tip", 0},
      {"cancel of an unknown job cancels both sides", true, false, cancel(77), {"CancelWrite", "CancelRead"}, ""},
      {"a printer send without its job is dropped", false, false, send_request(2, "nojob", FileType::Printer), {},
       ""},
      // Cut short at the NUL, "/tmp/keep\0..." would name /tmp/keep.
      {"a NUL inside a removal's path is refused", true, false, remove_file(4, std::string("/tmp/keep\0/x", 12)), {},
       "path contains a NUL character", 0},
      {"a NUL inside a listing's path is refused", true, false, read_dir(std::string("/etc\0/x", 7)), {},
       "path contains a NUL character", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builtins_["one-way-file-transfer"] = c.one_way ? "Y" : "";
    temporary_ = kTemporary;
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    run([&]() -> asio::awaitable<void> {
      const auto first_listing = co_await log_in(c.file_session);
      (void)first_listing;
      co_await send(action(c.action));
      auto answers = co_await replies();
      if (c.error.empty()) {
        EXPECT_TRUE(answers.empty());
      } else {
        EXPECT_EQ(answers.size(), 1u);
        if (!answers.empty()) {
          CO_ASSERT(answers[0].has_file_response() && answers[0].file_response().has_error());
          EXPECT_EQ(answers[0].file_response().error().error, c.error);
          EXPECT_EQ(answers[0].file_response().error().file_num, c.error_file_num);
        }
      }
      auto fs = co_await wait_fs(cm, c.fs.size());
      std::vector<std::string> names;
      for (const auto& f : fs) names.push_back(fs_name(f));
      EXPECT_EQ(names, c.fs);
      if (!fs.empty() && names[0] == "NewWrite") {
        const auto& w = std::get<ipc::fs::NewWrite>(fs[0]);
        EXPECT_EQ(w.id, 3);
        EXPECT_TRUE(w.overwrite_detection);  // a 1.5.5 peer
        // The manager gives each written file the peer's modification time.
        EXPECT_EQ(w.files, (std::vector<std::pair<std::string, uint64_t>>{{"x.bin", 1700000000}}));
        EXPECT_EQ(w.conn_id, next_id_ - 1);
      }
      peer_.reset();
    });
    cm.stop();
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

// While no manager can be linked, every request only it serves is answered
// at once with why, never with silence; a listing the connection serves
// itself still works.
TEST_F(ConnectionFilesTest, WithoutAManagerItsRequestsAreAnsweredWithWhy) {
  struct Case {
    const char* name;
    bool socket;           // a manager socket to try (nobody listens there)
    bool console_is_root;  // the root server waits for a console user
    std::string why;
  };
  for (const Case& c : {Case{"no link at all", false, false, "No connection manager"},
                        Case{"root waits for a console user", true, true, std::string(kCmWaitingForConsole)},
                        Case{"nobody answers", true, false, std::string(kCmConnectFailed)}}) {
    SCOPED_TRACE(c.name);
    temporary_ = kTemporary;
    if (c.socket) use_cm_socket();
    env_.cm.running_as_root = [] { return true; };
    env_.cm.console_is_root = [&] { return c.console_is_root; };
    run([&]() -> asio::awaitable<void> {
      (void)co_await log_in(true);
      if (c.why == kCmConnectFailed) {
        for (int i = 0; i < kCmConnectAttempts; ++i) co_await advance(std::chrono::milliseconds(kCmConnectPauseMs));
      } else {
        co_await advance(std::chrono::milliseconds(kCmConsoleWaitMs));
      }
      kmr::FileAction rename;
      rename.mut_rename().id = 6;
      for (const kmr::FileAction& a : {read_dir("/"), remove_file(5, "/a"), receive(3), rename}) {
        co_await send(action(a));
      }
      co_await send(action(all_files(9, dir_)));  // served here, off the connection's loop
      auto answers = co_await replies();
      for (int i = 0; i < 100 && answers.size() < 5; ++i) {
        auto m = co_await read();
        CO_ASSERT(m.has_value());
        if (m->has_file_response()) answers.push_back(std::move(*m));
      }
      CO_ASSERT_EQ(answers.size(), 5u);
      const std::vector<int32_t> ids{0, 5, 3, 6};
      for (size_t i = 0; i < ids.size(); ++i) {
        CO_ASSERT(answers[i].has_file_response() && answers[i].file_response().has_error());
        EXPECT_EQ(answers[i].file_response().error().error, c.why);
        EXPECT_EQ(answers[i].file_response().error().id, ids[i]);
      }
      EXPECT_TRUE(answers[4].has_file_response() && answers[4].file_response().has_dir());
      peer_.reset();
    });
    io_.restart();
    if (!cm_dir_.empty()) std::filesystem::remove_all(cm_dir_);
    env_.cm.connect = nullptr;
  }
}

// A request queued while the manager is being reached is answered with why
// once the link gives up (or at once when the started manager already ended),
// never left unanswered.
TEST_F(ConnectionFilesTest, RequestsQueuedForAManagerNeverReachedAreAnsweredWhenTheLinkGivesUp) {
  struct Case {
    const char* name;
    bool manager_ends;  // the started manager exits before it listens
    int pauses;         // link pauses until it gives up
  };
  for (const Case& c : {Case{"nobody ever listens", false, kCmConnectAttempts}, Case{"the manager ended", true, 1}}) {
    SCOPED_TRACE(c.name);
    temporary_ = kTemporary;
    use_cm_socket();
    server::ChildList children;
    pid_t child = -1;
    if (c.manager_ends) {
      env_.cm.children = &children;
      env_.cm.start = [&]() -> kmr_common::Result<std::optional<pid_t>> {
        child = ::fork();
        if (child == 0) std::_Exit(0);
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // exited, not yet reaped
        return std::optional<pid_t>(child);
      };
    }
    run([&]() -> asio::awaitable<void> {
      (void)co_await log_in(true);
      co_await send(action(read_dir("/")));
      co_await settle();
      if (c.manager_ends) children.reap();
      for (int i = 0; i < c.pauses; ++i) co_await advance(std::chrono::milliseconds(kCmConnectPauseMs));
      co_await advance(1s);  // the second timer answers
      auto answers = co_await replies();
      CO_ASSERT_EQ(answers.size(), 1u);
      CO_ASSERT(answers[0].has_file_response() && answers[0].file_response().has_error());
      EXPECT_EQ(answers[0].file_response().error().error, kCmConnectFailed);
      peer_.reset();
    });
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
    env_.cm.children = nullptr;
  }
}

// A recursive listing runs beside the connection's loop and answers through
// its queue; the walk stops one file past the limit, so the refusal counts
// limit + 1 however large the tree.
TEST_F(ConnectionFilesTest, ARecursiveListingStopsOnePastTheLimitAndAnswersThroughTheQueue) {
  std::filesystem::create_directories(dir_ + "/big/deep");
  for (int i = 0; i < 120; ++i) write_file((i % 2 ? "big/f" : "big/deep/f") + std::to_string(i), "x");
  std::filesystem::create_directories(dir_ + "/small/sub");
  write_file("small/a", "1");
  write_file("small/sub/b", "2");
  options_["file-transfer-max-files"] = "50";
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: a listing of `files` entries
    size_t files = 0;
  };
  const std::vector<Case> cases{
      {"a missing folder", "/nonexistent/veltrano", "Not exists"},
      {"a tree over the limit", dir_ + "/big",
       "file transfer rejected: too many files (51 files exceeds limit of 50). Adjust 'file-transfer-max-files' "
       "option to increase limit."},
      {"a tree within it", dir_ + "/small", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temporary_ = kTemporary;
    run([&]() -> asio::awaitable<void> {
      const auto first_listing = co_await log_in(true);
      (void)first_listing;
      co_await send(action(all_files(9, c.path)));
      std::optional<kmr::Message> answer;
      for (int i = 0; i < 100 && !answer; ++i) {
        auto m = co_await read();
        CO_ASSERT(m.has_value());
        if (m->has_file_response()) answer = std::move(m);
      }
      CO_ASSERT(answer.has_value());
      const auto& r = answer->file_response();
      if (c.error.empty()) {
        CO_ASSERT(r.has_dir());
        EXPECT_EQ(r.dir().id, 9);
        EXPECT_EQ(r.dir().entries.size(), c.files);
      } else {
        CO_ASSERT(r.has_error());
        EXPECT_EQ(r.error().id, 9);
        EXPECT_EQ(r.error().error, c.error);
        EXPECT_EQ(r.error().file_num, -1);
      }
      peer_.reset();
    });
    io_.restart();
  }
}

TEST_F(ConnectionFilesTest, RemovalsAreLoggedAsOneEntryASecondAfterTheLast) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    const auto first_listing = co_await log_in(true);
    (void)first_listing;
    co_await send(action(remove_file(1, "/a/b.txt")));
    co_await send(action(remove_dir(2, "/a/c")));
    co_await send(action(remove_dir(3, "/a")));
    (void)co_await replies();
    co_await advance(500ms);
    EXPECT_EQ(cm.count<ipc::data::FileTransferLog>(), 0u);
    co_await advance(1000ms);
    for (int i = 0; i < 1000 && cm.count<ipc::data::FileTransferLog>() == 0; ++i) co_await settle();
    peer_.reset();
  });
  std::vector<std::string> logs;
  for (const auto& d : cm.received) {
    if (auto* l = std::get_if<ipc::data::FileTransferLog>(&d)) logs.push_back(l->kind + " " + l->json);
  }
  EXPECT_EQ(logs, (std::vector<std::string>{R"(remove {"id":3,"connId":7,"path":"/a","dir":true})"}));
}

TEST(FileRemoveLogTest, BatchesRemovalsOneQuietSecondAfterTheLast) {
  struct Step {
    bool dir;
    std::string path;
    int ms;  // after the previous step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> logged;  // "path dir", after one second
  };
  const std::vector<Case> cases{
      {"a folder swallows what lies directly in it",
       {{false, "/a/b.txt", 0}, {true, "/a/c", 0}, {true, "/a", 0}},
       {"/a true"}},
      {"a deeper folder is kept", {{true, "/a/c/d", 0}, {true, "/a", 0}}, {"/a/c/d true", "/a true"}},
      {"a folder inside a removed one is not added", {{true, "/a", 0}, {true, "/a/c/", 0}}, {"/a true"}},
      {"two removals 0.6 s apart go together", {{false, "/x", 0}, {false, "//y//z", 600}}, {"/x false", "//y//z false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteadyTime t{};
    FileRemoveLog log(7, t);
    int32_t id = 0;
    for (const Step& s : c.steps) {
      t += std::chrono::milliseconds(s.ms);
      if (s.dir) {
        kmr::FileRemoveDir d;
        d.id = ++id;
        d.path = s.path;
        log.on_remove_dir(d, t);
      } else {
        kmr::FileRemoveFile f;
        f.id = ++id;
        f.path = s.path;
        log.on_remove_file(f, t);
      }
    }
    EXPECT_TRUE(log.on_timer(t + 999ms).empty());
    std::vector<std::string> got;
    for (const auto& d : log.on_timer(t + 1000ms)) {
      const auto j = nlohmann::json::parse(std::get<ipc::data::FileTransferLog>(d).json);
      got.push_back(j["path"].get<std::string>() + (j["dir"].get<bool>() ? " true" : " false"));
    }
    EXPECT_EQ(got, c.logged);
    EXPECT_TRUE(log.on_timer(t + 5000ms).empty());
  }
}

TEST(FileRemoveLogTest, DirectChildIsTextual) {
  struct Case {
    const char* parent;
    const char* child;
    bool direct;
  };
  for (const Case& c : {Case{"/a", "/a/b", true}, Case{"/a/", "//a//b/", true}, Case{"/a", "/a/b/c", false},
                        Case{"/a", "/ab", false}, Case{"/", "/a", true}, Case{"/a", "/", false},
                        Case{"/a", "", false}, Case{"a", "/a/b", false}}) {
    EXPECT_EQ(is_direct_child(c.parent, c.child), c.direct) << c.parent << " " << c.child;
  }
}

TEST_F(ConnectionFilesTest, ReadJobSendsTheListingTheDigestThenBlocksAfterTheConfirm) {
  write_file("a.txt", "hello");
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await log_in(true);
    CO_ASSERT(first && first->has_file_response() && first->file_response().has_dir());
    EXPECT_EQ(first->file_response().dir().path, dir_);
    CO_ASSERT_EQ(first->file_response().dir().entries.size(), 1u);
    EXPECT_EQ(first->file_response().dir().entries[0].name, "a.txt");
    co_await send(action(send_request(5, dir_, FileType::Generic)));
    auto listing = co_await read();
    CO_ASSERT(listing && listing->has_file_response() && listing->file_response().has_dir());
    EXPECT_EQ(listing->file_response().dir().id, 5);
    CO_ASSERT_EQ(listing->file_response().dir().entries.size(), 1u);
    EXPECT_EQ(listing->file_response().dir().entries[0].name, "a.txt");
    co_await advance(1ms);
    auto digest = co_await read();
    CO_ASSERT(digest && digest->has_file_response() && digest->file_response().has_digest());
    EXPECT_EQ(digest->file_response().digest().file_size, 5u);
    kmr::FileAction confirm;
    confirm.mut_send_confirm().id = 5;
    confirm.mut_send_confirm().file_num = 0;
    confirm.mut_send_confirm().set_offset_blk(0);
    co_await send(action(confirm));
    EXPECT_TRUE((co_await replies()).empty());  // handled before the clock moves
    EXPECT_EQ(co_await sent_file(), "hello");
    for (int i = 0; i < 1000 && cm.count<ipc::data::FileTransferLog>() < 2; ++i) co_await settle();
    peer_.reset();
  });
  // The job list while it ran, and the finished job.
  EXPECT_GE(cm.count<ipc::data::FileTransferLog>(), 2u);
}

TEST_F(ConnectionFilesTest, SendOverTheFileLimitIsRefusedAndAPrinterJobIsServedInARemoteSession) {
  write_file("a", "1");
  write_file("b", "2");
  options_["file-transfer-max-files"] = "1";
  run([&]() -> asio::awaitable<void> {
    const auto first_listing = co_await log_in(true);
    (void)first_listing;
    co_await send(action(send_request(6, dir_, FileType::Generic)));
    auto refusal = co_await read();
    CO_ASSERT(refusal && refusal->has_file_response() && refusal->file_response().has_error());
    EXPECT_EQ(refusal->file_response().error().file_num, -1);
    EXPECT_EQ(refusal->file_response().error().error,
              "file transfer rejected: too many files (2 files exceeds limit of 1). Adjust "
              "'file-transfer-max-files' option to increase limit.");
    peer_.reset();
  });
  io_.restart();
  temporary_ = kTemporary;
  print_jobs_["job1"] = {'p', 'd', 'f'};
  run([&]() -> asio::awaitable<void> {
    const auto first_listing = co_await log_in(false);
    (void)first_listing;
    co_await send(action(send_request(8, "job1", FileType::Printer)));
    auto listing = co_await read();
    CO_ASSERT(listing && listing->has_file_response() && listing->file_response().has_dir());
    EXPECT_EQ(listing->file_response().dir().id, 8);
    EXPECT_EQ(co_await sent_file(), "pdf");
    peer_.reset();
  });
  EXPECT_TRUE(print_jobs_.empty());
}

TEST_F(ConnectionFilesTest, PeerBlocksGoToTheManagerAndItsFileAnswersAreDropped) {
  DebugLogs debug;
  kmr_common::log::ScopedCapture capture;
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    const auto first_listing = co_await log_in(true);
    (void)first_listing;
    kmr::Message block;
    block.mut_file_response().mut_block().id = 3;  // 0 bytes
    co_await send(block);
    kmr::Message done;
    done.mut_file_response().mut_done().id = 3;
    co_await send(done);
    // The uploader's reader sends its digest with is_upload clear; the manager's
    // answer must still go back to that reader (else an upload over an existing
    // file waits for ever).
    kmr::Message digest;
    auto& d = digest.mut_file_response().mut_digest();
    d.id = 5;
    d.file_size = 9;
    d.is_resume = true;
    co_await send(digest);
    auto fs = co_await wait_fs(cm, 3);
    CO_ASSERT_EQ(fs.size(), 3u);
    EXPECT_EQ(fs_name(fs[0]), "WriteBlock");
    EXPECT_TRUE(std::get<ipc::fs::WriteBlock>(fs[0]).data.empty());
    EXPECT_EQ(fs_name(fs[1]), "WriteDone");
    CO_ASSERT_EQ(fs_name(fs[2]), "CheckDigest");
    const auto& check = std::get<ipc::fs::CheckDigest>(fs[2]);
    EXPECT_EQ(check.id, 5);
    EXPECT_EQ(check.file_size, 9u);
    EXPECT_TRUE(check.is_upload);
    EXPECT_TRUE(check.is_resume);
    const int32_t me = next_id_ - 1;
    cm.send(ipc::Data{ipc::data::FileBlockFromCM{.id = 4, .file_num = 1, .compressed = false, .conn_id = me,
                                                 .data = kmr_common::Bytes::from_string("xyz")}});
    cm.send(ipc::Data{ipc::data::FileReadDone{.id = 4, .file_num = 1, .conn_id = me + 100}});
    cm.send(ipc::Data{ipc::data::AllFilesResult{
        .id = 6, .conn_id = me, .path = "/p", .result = std::variant_alternative_t<1, ipc::IpcResult<kmr_common::Bytes>>{"denied"}}});
    auto err = co_await read();
    CO_ASSERT(err && err->has_file_response() && err->file_response().has_error());
    EXPECT_EQ(err->file_response().error().error, "denied");
    EXPECT_EQ(err->file_response().error().file_num, -1);
    EXPECT_TRUE((co_await replies()).empty());
    peer_.reset();
  });
  EXPECT_EQ(capture.count("Dropping file block for cancelled/unknown job id=4, file_num=1"), 1u);
  // Another connection's answer is not ours to report.
  EXPECT_EQ(capture.count("Dropping FileReadDone"), 0u);
}

// What a file record says of its job.
struct FileRecord {
  int type = -1;
  std::string path;
  bool is_file = false;
  size_t num = 0;
  nlohmann::json files;
  bool operator==(const FileRecord&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const FileRecord& x) {
    return o << x.type << " " << x.path << " " << x.is_file << " " << x.num << " " << x.files.dump();
  }
};

// Every file job reaches the audit server as one file record: a read job
// from here as type 0 with its ten largest files, a write here as type 1, a
// print job as type 0 under "Remote print".
TEST_F(ConnectionFilesTest, FileJobsArePostedToTheAuditServerInBothDirections) {
  auto started = testing::FakeWebApiServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& api = **started;
  constexpr const char* kFileAudit = "/api/audit/file";
  api.script(kFileAudit, {"", "", ""});
  options_["api-server"] = api.base_url();
  for (int i = 1; i <= 12; ++i) write_file("f" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
  print_jobs_["job1"] = {'p', 'd', 'f', '!'};
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    const auto first_listing = co_await log_in(true);
    (void)first_listing;
    co_await send(action(send_request(5, dir_, FileType::Generic)));
    co_await send(action(receive(3)));
    co_await send(action(send_request(8, "job1", FileType::Printer)));
    (void)co_await replies();
    // The fake answers on a thread of its own: bounded polling on the real clock.
    asio::steady_timer t(io_);
    for (int i = 0; i < 5000 && api.count(kFileAudit) < 3; ++i) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    peer_.reset();
  });
  const auto bodies = api.bodies(kFileAudit);
  ASSERT_EQ(bodies.size(), 3u);
  std::map<std::string, FileRecord> seen;  // by path
  for (const auto& b : bodies) {
    const auto r = nlohmann::json::parse(b);
    const auto info = nlohmann::json::parse(r.at("info").get<std::string>());
    EXPECT_EQ(r.at("peer_id"), "987654321") << b;
    EXPECT_EQ(r.at("id"), kMyId) << b;
    EXPECT_EQ(r.at("conn_id"), 7) << b;
    EXPECT_EQ(info.at("ip"), "127.0.0.1") << b;
    EXPECT_EQ(info.at("name"), "peer") << b;
    const std::string p = r.at("path");
    seen[p] = {r.at("type"), p, r.at("is_file"), info.at("num"), info.at("files")};
  }
  nlohmann::json largest = nlohmann::json::array();
  for (int i = 12; i >= 3; --i) largest.push_back({"f" + std::to_string(i), i});
  EXPECT_EQ(seen[dir_], (FileRecord{0, dir_, false, 12, largest}));
  EXPECT_EQ(seen["/up"], (FileRecord{1, "/up", false, 1, nlohmann::json::array({{"x.bin", 3}})}));
  // A print job's data lists no files: only its path tells what was sent.
  EXPECT_EQ(seen["Remote print"], (FileRecord{0, "Remote print", false, 0, nlohmann::json::array()}));
  cm.stop();
}

}  // namespace
}  // namespace marivolte::server::connection
