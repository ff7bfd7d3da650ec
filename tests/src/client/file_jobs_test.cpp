// The session's file jobs against a controlled-side peer on a keyed loopback
// stream that runs the real file layer: trees both ways, a download resumed in
// a new session, unsafe listings, chained removals, and the replies a hostile
// peer can make up.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "client/file_jobs.hpp"
#include "kmr_common/config/clock.hpp"
#include "tests/base/fs/fs_test_util.hpp"
#include "tests/support/sha256_file.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/client/file_jobs_doubles.hpp"

namespace marivolte::client {
namespace {

namespace stdfs = std::filesystem;
using base::fs::testing::read_file;
using base::fs::testing::TempDir;
using base::fs::testing::write_file;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
using testing::drive;
using testing::FakeSession;
using testing::FilePeer;
using testing::Inbox;
using testing::JobEvent;
using testing::RecordingUi;

std::string random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Every regular file below `root` by relative name, with its bytes.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[stdfs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

void make_tree(const stdfs::path& root) {
  write_file(root / "big.bin", random_bytes(3 * 131072 + 17, 1));
  write_file(root / "docs/notes.txt", "notes");
  write_file(root / "docs/deep/empty", "");
  write_file(root / "docs/deep/a.log", random_bytes(5000, 2));
}

// Starts a coroutine that yields nothing; done() once it returned.
kmr_common::testing::Pending<bool> spawn(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  return start(io, [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  }(std::move(aw)));
}

// One connection: the session's jobs on one end, the test peer on the other.
class Link {
 public:
  explicit Link(FakeSession& session, kmr_common::config::ManualClock* clock = nullptr)
      : pair_(connect_pair()),
        ours_(io_.get_executor()),
        theirs_(io_.get_executor()),
        peer(*pair_.b, theirs_),
        session_(session),
        jobs(*pair_.a, ui, session, clock ? FileJobs::Clock([clock] { return clock->steady_now(); })
                                          : FileJobs::Clock([] { return std::chrono::steady_clock::now(); })) {
    pumps_.push_back(spawn(io_, ours_.pump(*pair_.a)));
    pumps_.push_back(spawn(io_, theirs_.pump(*pair_.b)));
    pumps_.push_back(spawn(io_, peer.run()));
  }
  ~Link() { drop(); }

  // Runs the session side until `stop` holds.
  bool run(FileCommand first, const std::function<bool()>& stop) {
    session_.commands.push_back(std::move(first));
    return run(stop);
  }
  bool run(const std::function<bool()>& stop) {
    auto d = spawn(io_, drive(jobs, ours_, session_, stop));
    return run_until(io_, [&] { return d.done(); }) && stop();
  }
  // Runs one call of the session side to its end.
  void step(boost::asio::awaitable<void> call) {
    auto p = spawn(io_, std::move(call));
    ASSERT_TRUE(run_until(io_, [&] { return p.done(); }));
  }
  // Lets the peer take what was sent to it.
  bool peer_got(const std::function<bool(const kmr::FileAction&)>& pred) {
    return run_until(io_, [&] { return std::any_of(peer.actions.begin(), peer.actions.end(), pred); });
  }
  // The session goes away: the connection closes and every coroutine ends.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    // Both directions end at once, as when the session's connection breaks;
    // the stream closes the descriptor when it goes.
    ::shutdown(our_fd_, SHUT_RDWR);
    EXPECT_TRUE(run_until(io_, [&] {
      return std::all_of(pumps_.begin(), pumps_.end(), [](auto& p) { return p.done(); });
    }));
  }
  boost::asio::io_context& io() { return io_; }

 private:
  base::fs::testing::StreamPair connect_pair() {
    using boost::asio::ip::tcp;
    tcp::acceptor acc(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket x(io_), y(io_);
    x.connect(acc.local_endpoint());
    acc.accept(y);
    our_fd_ = x.native_handle();
    base::fs::testing::StreamPair p;
    p.a.emplace(base::fs::testing::keyed(std::move(x), true));
    p.b.emplace(base::fs::testing::keyed(std::move(y), false));
    return p;
  }

  int our_fd_ = -1;
  boost::asio::io_context io_;
  base::fs::testing::StreamPair pair_;
  Inbox ours_, theirs_;

 public:
  FilePeer peer;
  RecordingUi ui;

 private:
  FakeSession& session_;
  std::vector<kmr_common::testing::Pending<bool>> pumps_;
  bool dropped_ = false;

 public:
  FileJobs jobs;
};

SendFiles transfer(int32_t id, const stdfs::path& from, const stdfs::path& to, bool download) {
  SendFiles c;
  c.id = id;
  c.path = from.string();
  c.to = to.string();
  c.is_remote = download;
  return c;
}

TEST(FileJobs, TreeGoesUpAndDownWithEqualBytes) {
  TempDir here, there;
  make_tree(here / "tree");
  make_tree(there / "tree");
  write_file(there / "tree/only-there.txt", "remote");
  FakeSession session;
  Link link(session);

  ASSERT_TRUE(link.run(transfer(1, there / "tree", here / "down", true), [&] { return link.ui.any_for(1); }));
  EXPECT_EQ(link.ui.events, (std::vector<JobEvent>{{"done", 1, 5, ""}}));
  EXPECT_EQ(tree_of(here / "down"), tree_of(there / "tree"));
  EXPECT_TRUE(link.jobs.write_jobs().empty());

  ASSERT_TRUE(link.run(transfer(2, here / "tree", there / "up", false), [&] { return link.ui.any_for(2); }));
  EXPECT_TRUE(link.ui.has({"done", 2, 4, ""}));
  EXPECT_EQ(tree_of(there / "up"), tree_of(here / "tree"));
  EXPECT_TRUE(link.jobs.read_jobs().empty());
  EXPECT_EQ(link.jobs.timer_period(), std::chrono::milliseconds(30000));
}

TEST(FileJobs, DownloadCutBySessionDropResumesFromItsStagingFile) {
  TempDir here, there;
  constexpr size_t kSize = 64 * 131072 + 5;
  write_file(there / "tree/big.bin", random_bytes(kSize, 3));
  const stdfs::path staging = here / "down/big.bin.download";
  FakeSession session;
  {
    Link first(session);
    ASSERT_TRUE(first.run(transfer(7, there / "tree", here / "down", true), [&] {
      return !first.jobs.write_jobs().empty() && first.jobs.write_jobs().front().finished_size >= kSize / 2;
    }));
    EXPECT_TRUE(first.jobs.sync_jobs_status_to_local());
    EXPECT_FALSE(first.jobs.sync_jobs_status_to_local());  // unchanged: not written again
    first.drop();
  }
  EXPECT_EQ(session.saves, 1);
  ASSERT_TRUE(stdfs::exists(staging));
  const uint64_t staged = stdfs::file_size(staging);
  ASSERT_GT(staged, 0u);
  ASSERT_LT(staged, kSize);
  ASSERT_EQ(session.stored.transfer.write_jobs.size(), 1u);
  auto meta = TransferJobMeta::from_json(session.stored.transfer.write_jobs.front());
  ASSERT_TRUE(meta.ok()) << meta.error();

  Link second(session);
  AddJob add;
  add.id = meta->id;
  add.path = meta->remote;
  add.to = meta->to;
  add.file_num = meta->file_num;
  add.include_hidden = meta->show_hidden;
  add.is_remote = meta->is_remote;
  session.commands.push_back(add);
  session.commands.push_back(ResumeJob{meta->id, true});
  ASSERT_TRUE(second.run([&] { return second.ui.any_for(7); }));
  EXPECT_EQ(second.ui.events, (std::vector<JobEvent>{{"done", 7, 1, ""}}));
  // One announcement of the resumed job, at its saved file number.
  const auto sends = std::count_if(second.peer.actions.begin(), second.peer.actions.end(),
                                   [](const kmr::FileAction& a) { return a.has_send(); });
  EXPECT_EQ(sends, 1);
  ASSERT_EQ(second.peer.confirms.size(), 1u);
  EXPECT_EQ(second.peer.confirms.front().offset_blk(), staged);
  EXPECT_EQ(marivolte::testing::sha256_file(here / "down/big.bin"), marivolte::testing::sha256_file(there / "tree/big.bin"));
  EXPECT_FALSE(stdfs::exists(staging));
}

TEST(FileJobs, UnsafeListingCancelsTheDownload) {
  struct Case {
    std::string name;
    bool plant_link;
  };
  for (const Case& c : std::vector<Case>{{"../evil", false}, {"/etc/evil", false}, {"a/../../evil", false},
                                         {"", false}, {"link/evil", true}}) {
    SCOPED_TRACE(c.name);
    TempDir here, there, elsewhere;
    write_file(there / "tree/a.txt", "a");
    write_file(there / "tree/b.txt", "b");
    if (c.plant_link) {
      stdfs::create_directories(here / "down");
      stdfs::create_directory_symlink(elsewhere.path(), here / "down/link");
    }
    FakeSession session;
    Link link(session);
    link.peer.tamper_listing = [&](kmr::FileDirectory& d) { d.entries.back().name = c.name; };
    ASSERT_TRUE(link.run(transfer(3, there / "tree", here / "down", true), [&] { return link.ui.any_for(3); }));
    ASSERT_EQ(link.ui.events.size(), 1u);
    EXPECT_EQ(link.ui.events[0].kind, "error");
    EXPECT_EQ(link.ui.events[0].file_num, -1);
    EXPECT_TRUE(link.jobs.write_jobs().empty());
    EXPECT_TRUE(link.peer_got([](const kmr::FileAction& a) { return a.has_cancel(); }));
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
  }
}

TEST(FileJobs, ChainedRemoteRemovalReportsTheLastFile) {
  TempDir there;
  for (int i = 0; i < 5; ++i) write_file(there / ("bin/f" + std::to_string(i)), "x");
  FakeSession session;
  kmr_common::config::ManualClock clock;
  Link link(session, &clock);
  RemoveDirAll all;
  all.id = 9;
  all.path = (there / "bin").string();
  all.is_remote = true;
  ASSERT_TRUE(link.run(all, [&] { return !link.ui.folders.empty(); }));
  ASSERT_EQ(link.jobs.remove_jobs().at(9).files.size(), 5u);
  const std::string first = link.jobs.remove_jobs().at(9).files[0].name;
  session.commands.push_back(SetNoConfirm{9});
  session.commands.push_back(RemoveFile{(there / "bin" / first).string(), 9, 0, true});
  ASSERT_TRUE(link.run([&] { return link.ui.any_for(9); }));
  EXPECT_EQ(link.ui.events, (std::vector<JobEvent>{{"done", 9, 4, ""}}));
  EXPECT_TRUE(stdfs::is_empty(there / "bin"));
  EXPECT_TRUE(link.jobs.remove_jobs().empty());
}

// Local chained removal, one queued command at a time with the clock moved
// before chosen files: "job_done" for file 4 always, for an earlier file only
// once 1000 ms passed since the job's last report.
TEST(FileJobs, ChainedLocalRemovalReportsAtMostOncePerSecond) {
  struct Case {
    std::set<int> advance_before;
    std::vector<int> reported;
  };
  for (const Case& c : std::vector<Case>{{{}, {4}}, {{2}, {2, 4}}, {{1, 3}, {1, 3, 4}}, {{4}, {4}}}) {
    TempDir here;
    for (int i = 0; i < 5; ++i) write_file(here / ("d/f" + std::to_string(i)), "x");
    FakeSession session;
    kmr_common::config::ManualClock clock;
    Link link(session, &clock);
    auto step = [&](FileCommand cmd) {
      link.step(link.jobs.handle_command(std::move(cmd)));
    };
    step(RemoveDirAll{5, (here / "d").string(), false, false});
    step(SetNoConfirm{5});
    const auto& files = link.jobs.remove_jobs().at(5).files;
    session.commands.push_back(RemoveFile{(here / "d" / files[0].name).string(), 5, 0, false});
    for (int n = 0; !session.commands.empty(); ++n) {
      if (c.advance_before.count(n)) clock.advance(std::chrono::milliseconds(1000));
      FileCommand next = std::move(session.commands.front());
      session.commands.pop_front();
      step(std::move(next));
    }
    std::vector<int> reported;
    for (const auto& e : link.ui.events) reported.push_back(e.kind == "done" ? e.file_num : -100);
    EXPECT_EQ(reported, c.reported);
    EXPECT_TRUE(stdfs::is_empty(here / "d"));
    EXPECT_TRUE(link.jobs.remove_jobs().empty());
  }
}

TEST(FileJobs, CancelDuringAChainedRemovalStopsIt) {
  TempDir here;
  for (int i = 0; i < 5; ++i) write_file(here / ("d/f" + std::to_string(i)), "x");
  FakeSession session;
  Link link(session);
  link.step(link.jobs.handle_command(RemoveDirAll{5, (here / "d").string(), false, false}));
  link.step(link.jobs.handle_command(SetNoConfirm{5}));
  const auto files = link.jobs.remove_jobs().at(5).files;
  link.step(link.jobs.handle_command(RemoveFile{(here / "d" / files[0].name).string(), 5, 0, false}));
  ASSERT_EQ(session.commands.size(), 1u);  // the removal of file 1, queued
  link.step(link.jobs.handle_command(CancelJob{5}));  // the user's cancel comes between two removals
  FileCommand queued = std::move(session.commands.front());
  session.commands.pop_front();
  link.step(link.jobs.handle_command(std::move(queued)));
  EXPECT_TRUE(session.commands.empty());
  EXPECT_EQ(std::distance(stdfs::directory_iterator(here / "d"), stdfs::directory_iterator()), 3);
  EXPECT_EQ(link.ui.events, (std::vector<JobEvent>{{"done", 5, 1, ""}}));
}

// Replies a peer can make up about jobs it was never given: nothing changes,
// nothing is sent, no file appears.
TEST(FileJobs, RepliesForJobsNeverAskedAreIgnored) {
  TempDir here, there;
  write_file(there / "tree/a.txt", "abc");
  FakeSession session;
  Link link(session);
  // A download waiting (unannounced) with no file list yet, and an upload waiting.
  AddJob down;
  down.id = 4;
  down.path = (there / "tree").string();
  down.to = (here / "down").string();
  down.is_remote = true;
  AddJob up;
  up.id = 5;
  up.path = (there / "tree").string();
  up.to = "/nowhere";
  session.commands.push_back(down);
  session.commands.push_back(up);
  ASSERT_TRUE(link.run([&] { return session.commands.empty(); }));

  const auto block = [](int32_t id, int32_t n) {
    kmr::FileResponse r;
    r.mut_block().id = id;
    r.mut_block().file_num = n;
    r.mut_block().data = kmr_common::Bytes::from_string("zzz");
    return r;
  };
  const auto digest = [](int32_t id, int32_t n, bool upload, uint64_t size) {
    kmr::FileResponse r;
    auto& d = r.mut_digest();
    d.id = id;
    d.file_num = n;
    d.is_upload = upload;
    d.file_size = size;
    d.is_identical = true;
    d.transferred_size = size;
    return r;
  };
  const std::vector<kmr::FileResponse> replies{
      block(99, 0),  digest(99, 0, false, 1), digest(99, 0, true, 1), digest(4, 0, false, 1),  // no file list yet
      digest(5, 1, true, 1), digest(5, -1, true, 1), digest(5, 2147483647, true, ~0ull), block(5, 0),
  };
  for (const auto& r : replies) {
    link.step(link.jobs.handle_file_response(r));
  }
  EXPECT_TRUE(link.ui.events.empty());
  EXPECT_TRUE(link.ui.questions.empty());
  EXPECT_EQ(link.jobs.write_jobs().size(), 1u);
  EXPECT_EQ(link.jobs.read_jobs().size(), 1u);
  EXPECT_FALSE(stdfs::exists(here / "down"));
  link.drop();
  EXPECT_TRUE(link.peer.actions.empty());
}

TEST(FileJobs, BrowsingListingsAreCheckedAndWindowsNamesNormalised) {
  struct Case {
    std::string platform;
    std::vector<std::string> names;
    std::vector<JobEvent> events;
    size_t folders;
  };
  const std::vector<Case> cases{
      {"Linux", {"a", ".."}, {{"error", 0, -1, "invalid file name in remote directory listing: .."}}, 0},
      {"Linux", {"a", "b\\c"}, {}, 1},
      {"Windows", {"x", "y"}, {}, 1},
      // A Windows name is read with '/' for '\\' before the check.
      {"Windows", {"a", "b\\c"}, {{"error", 0, -1, "invalid file name in remote directory listing: b/c"}}, 0},
  };
  for (const Case& c : cases) {
    FakeSession session;
    session.platform = c.platform;
    Link link(session);
    kmr::FileResponse r;
    for (const auto& n : c.names) r.mut_dir().entries.emplace_back().name = n;
    link.step(link.jobs.handle_file_response(r));
    EXPECT_EQ(link.ui.events, c.events);
    EXPECT_EQ(link.ui.folders.size(), c.folders);
  }
}

// Replies that name a real job but break it: the job ends on both sides with
// one "job_error" for file -1.
TEST(FileJobs, HostileRepliesCancelTheJob) {
  struct Case {
    std::string what;
    std::function<kmr::Message(int32_t id)> reply;
    std::string error;
  };
  const auto block = [](int32_t id, int32_t n, std::string data, bool compressed) {
    kmr::Message m;
    auto& b = m.mut_file_response().mut_block();
    b.id = id;
    b.file_num = n;
    b.data = kmr_common::Bytes::from_string(data);
    b.compressed = compressed;
    return m;
  };
  const std::vector<Case> cases{
      {"block past the list", [&](int32_t id) { return block(id, 7, "x", false); }, "Wrong file number"},
      {"negative file number", [&](int32_t id) { return block(id, -1, "x", false); }, "Wrong file number"},
      {"oversized block", [&](int32_t id) { return block(id, 0, std::string(131073, 'x'), false); }, ""},
      {"compression bomb", [&](int32_t id) { return block(id, 0, "\x28\xb5\x2f\xfd garbage", true); }, ""},
      {"second listing",
       [](int32_t id) {
         kmr::Message m;
         auto& d = m.mut_file_response().mut_dir();
         d.id = id;
         d.entries.resize(1);
         d.entries[0].name = "other.txt";
         d.entries[0].size = ~0ull;
         return m;
       },
       "cannot replace an accepted download file list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir here, there;
    // Long enough that the job still runs when the hostile reply comes.
    write_file(there / "tree/a.txt", random_bytes(40 * 131072, 4));
    FakeSession session;
    Link link(session);
    // Announced and listed: the peer's digest of file 0 is answered, then the hostile reply comes.
    ASSERT_TRUE(link.run(transfer(6, there / "tree", here / "down", true),
                         [&] { return !link.peer.confirms.empty(); }));
    link.step(link.jobs.handle_file_response(c.reply(6).file_response()));
    ASSERT_EQ(link.ui.events.size(), 1u);
    EXPECT_EQ(link.ui.events[0].kind, "error");
    EXPECT_EQ(link.ui.events[0].file_num, -1);
    if (!c.error.empty()) {
      EXPECT_EQ(link.ui.events[0].error, c.error);
    }
    EXPECT_TRUE(link.jobs.write_jobs().empty());
    EXPECT_TRUE(link.peer_got([](const kmr::FileAction& a) { return a.has_cancel(); }));
    // Nothing of the file stays, neither as the target nor as a resume point.
    EXPECT_FALSE(stdfs::exists(here / "down/a.txt"));
    EXPECT_FALSE(stdfs::exists(here / "down/a.txt.download"));
  }
}

// An upload's confirmation naming a position past the file's end is no resume point.
TEST(FileJobs, UploadConfirmationPastTheFileEndFailsTheJob) {
  TempDir here, there;
  write_file(here / "tree/a.txt", "abc");
  FakeSession session;
  Link link(session);
  AddJob up;
  up.id = 8;
  up.path = (here / "tree").string();
  up.to = (there / "up").string();
  session.commands.push_back(up);
  ASSERT_TRUE(link.run([&] { return session.commands.empty(); }));
  kmr::FileAction a;
  auto& c = a.mut_send_confirm();
  c.id = 8;
  c.file_num = 0;
  c.set_offset_blk(0xFFFFFFFFu);
  link.step(link.jobs.handle_file_action(a));
  EXPECT_EQ(link.ui.events, (std::vector<JobEvent>{{"error", 8, -1, "invalid resume offset 4294967295"}}));
  EXPECT_TRUE(link.jobs.read_jobs().empty());
}

TEST(FileJobs, DigestDecisions) {
  // The peer tells about an upload target that exists: the stored decision,
  // a resume point, or the user's question.
  struct Case {
    std::optional<bool> strategy;
    bool resume, identical;
    uint64_t transferred;
    std::string sent;  // "offset N", "skip", "" (asked)
  };
  const std::vector<Case> cases{
      {std::nullopt, false, false, 0, ""},
      {std::nullopt, true, true, 0, ""},  // identical but nothing transferred: a plain question
      {std::nullopt, true, true, 2, "offset 2"},
      {true, false, true, 0, "offset 0"},
      {false, false, false, 0, "skip"},
  };
  for (const Case& c : cases) {
    TempDir here;
    write_file(here / "tree/a.txt", "abcdef");
    FakeSession session;
    Link link(session);
    AddJob up;
    up.id = 11;
    up.path = (here / "tree").string();
    up.to = (here / "remote-up").string();
    session.commands.push_back(up);
    if (c.resume) session.commands.push_back(ResumeJob{11, false});
    ASSERT_TRUE(link.run([&] { return session.commands.empty(); }));
    if (c.strategy) {
      // The user's remembered answer to an earlier question.
      link.step(link.jobs.handle_command(SetConfirmOverrideFile{11, 5, *c.strategy, true, true}));
    }
    kmr::FileResponse r;
    auto& d = r.mut_digest();
    d.id = 11;
    d.file_num = 0;
    d.is_upload = true;
    d.is_identical = c.identical;
    d.transferred_size = c.transferred;
    link.step(link.jobs.handle_file_response(r));
    link.drop();
    std::string sent;
    for (const auto& a : link.peer.actions) {
      if (!a.has_send_confirm() || a.send_confirm().file_num != 0) continue;
      sent = a.send_confirm().has_skip() ? "skip" : "offset " + std::to_string(a.send_confirm().offset_blk());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(link.ui.questions.size(), c.sent.empty() ? 1u : 0u);
    if (c.sent.empty()) {
      EXPECT_EQ(link.ui.questions[0].to, (here / "remote-up/a.txt").string());
    }
  }
}

TEST(FileJobs, RefusedOrFailedLocalStepsReportErrors) {
  TempDir here;
  FakeSession session;
  Link link(session);
  struct Case {
    FileCommand command;
    JobEvent expected;
  };
  const std::vector<Case> cases{
      {transfer(1, "/x/..", here / "down", true), {"error", 1, -1, ""}},
      {transfer(2, here / "missing", "/remote", false), {"error", 2, -1, ""}},
      {RemoveDirAll{3, (here / "missing").string(), false, false}, {"error", 3, -1, ""}},
      {CreateDir{"", 4, false}, {"error", 4, -1, "directory path cannot be empty"}},
      {CreateDir{(here / "made/deeper").string(), 5, false}, {"done", 5, -1, ""}},
      {CreateDir{(here / "made/deeper").string(), 6, false}, {"done", 6, -1, ""}},
      {RemoveFile{"", 7, 2, false}, {"error", 7, 2, "file path cannot be empty"}},
      {RenameFile{8, (here / "made").string(), "", false}, {"error", 8, -1, "new file name cannot be empty"}},
      {RenameFile{9, (here / "nothing").string(), "x", false},
       {"error", 9, -1, (here / "nothing").string() + " not exists"}},
      {RenameFile{10, (here / "made").string(), "../out", false}, {"error", 10, -1, ""}},
      {RenameFile{11, (here / "made").string(), "sub/out", false}, {"error", 11, -1, ""}},
      {RenameFile{12, (here / "made").string(), "renamed", false}, {"done", 12, -1, ""}},
      {RenameFile{13, std::string("a\0b", 3), "x", false}, {"error", 13, -1, "path contains null bytes"}},
  };
  for (const Case& c : cases) {
    link.step(link.jobs.handle_command(c.command));
    ASSERT_FALSE(link.ui.events.empty());
    JobEvent got = link.ui.events.back();
    if (c.expected.error.empty()) got.error.clear();  // the system's own text
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(stdfs::is_directory(here / "renamed/deeper"));
  EXPECT_TRUE(link.jobs.write_jobs().empty());
  link.drop();
  EXPECT_TRUE(link.peer.actions.empty());  // a refused download sends nothing
}

TEST(FileJobs, ProgressIsTheSpeedSinceTheLastReport) {
  TempDir here, there;
  write_file(there / "tree/a.bin", random_bytes(1000000, 5));
  FakeSession session;
  kmr_common::config::ManualClock clock;
  Link link(session, &clock);
  // With the clock standing still no report is due.
  ASSERT_TRUE(link.run(transfer(12, there / "tree", here / "down", true), [&] {
    return !link.jobs.write_jobs().empty() && link.jobs.write_jobs().front().transferred == 1000000;
  }));
  EXPECT_TRUE(link.ui.progress.empty());
  clock.advance(std::chrono::milliseconds(2000));
  link.jobs.update_jobs_status();
  EXPECT_EQ(link.ui.progress, (std::vector<std::pair<int32_t, double>>{{12, 500000.0}}));
  link.jobs.update_jobs_status();  // too soon after the last one
  EXPECT_EQ(link.ui.progress.size(), 1u);
}

// A document the peer prints here arrives in memory and reports no job status.
TEST(FileJobs, PrintJobsEndWithoutAJobStatus) {
  FakeSession session;
  Link link(session);
  SendFiles print;
  print.id = 13;
  print.file_type = FileType::Printer;
  print.path = "/no/such/print-document";
  print.is_remote = true;
  // The peer has nothing to print and answers with an error.
  ASSERT_TRUE(link.run(print, [&] { return link.jobs.write_jobs().empty() && session.commands.empty(); }));
  AddJob waiting;
  static_cast<SendFiles&>(waiting) = print;
  waiting.id = 14;
  link.step(link.jobs.handle_command(waiting));
  kmr::FileResponse block;
  block.mut_block().id = 14;
  block.mut_block().file_num = 5;
  block.mut_block().data = kmr_common::Bytes::from_string("%PDF");
  link.step(link.jobs.handle_file_response(block));
  kmr::FileResponse done;
  done.mut_done().id = 14;
  link.step(link.jobs.handle_file_response(done));
  EXPECT_TRUE(link.ui.events.empty());
  EXPECT_TRUE(link.jobs.write_jobs().empty());
}

TEST(FileJobs, ResumedUploadCountsTheFilesBeforeIt) {
  base::fs::TransferJob job;
  job.files.resize(4);
  for (size_t i = 0; i < 4; ++i) job.files[i].size = 10u << i;
  job.file_num = 3;
  set_resume_finished_size(job);
  EXPECT_EQ(job.finished_size, 0u);  // not a resumed job
  job.is_resume = true;
  set_resume_finished_size(job);
  EXPECT_EQ(job.finished_size, 10u + 20u + 40u);
  job.file_num = 0;
  job.finished_size = 5;
  set_resume_finished_size(job);
  EXPECT_EQ(job.finished_size, 5u);
}

TEST(FileJobs, JobMetaText) {
  const TransferJobMeta m{3, "/r/a", "/l/b", true, 2, false};
  const TransferJobMeta lossy{1, "a\xff", "", false, 0, true};
  EXPECT_EQ(m.to_json(), R"({"id":3,"remote":"/r/a","to":"/l/b","show_hidden":true,"file_num":2,"is_remote":false})");
  auto back = TransferJobMeta::from_json(m.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  // A name that is not UTF-8 is kept in its lossy form.
  EXPECT_EQ(lossy.to_json(),
            "{\"id\":1,\"remote\":\"a\xef\xbf\xbd\",\"to\":\"\",\"show_hidden\":false,\"file_num\":0,\"is_remote\":true}");
  for (const char* bad : {"", "[]", R"({"id":3})", R"({"id":"3","remote":"","to":"","show_hidden":true,"file_num":2,"is_remote":false})",
                          R"({"id":4294967296,"remote":"","to":"","show_hidden":true,"file_num":2,"is_remote":false})",
                          R"({"id":3,"remote":"","to":"","show_hidden":true,"file_num":2,"is_remote":false} x)"}) {
    EXPECT_FALSE(TransferJobMeta::from_json(bad).ok()) << bad;
  }
}

TEST(FileJobs, NothingIsSavedBeforePeerInfo) {
  TempDir here;
  write_file(here / "tree/a.txt", "a");
  FakeSession session;
  session.peer_info = false;
  Link link(session);
  AddJob up;
  up.id = 1;
  up.path = (here / "tree").string();
  up.to = "/r";
  session.commands.push_back(up);
  ASSERT_TRUE(link.run([&] { return session.commands.empty(); }));
  EXPECT_FALSE(link.jobs.sync_jobs_status_to_local());
  EXPECT_EQ(session.saves, 0);
}

}  // namespace
}  // namespace marivolte::client
