/*
 * Runs the pasting side's download against a real file server, with both ends in one process. The
 * task queues its requests on the connection's channel, the fixture drains that channel, lets the
 * server answer and hands the responses back, which may make the task queue more. Except in the
 * last test, all of this happens on the test's own thread. Time moves only when a test advances
 * the manual clock, so timeouts are exact. A task must be started before there is anything to
 * answer, and its list must come from a descriptor fetched for the same connection if the server
 * is to serve it.
 */
#include "clipboard/paste_task.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "clipboard/local_file.hpp"
#include "tests/clipboard/temp_dir.hpp"

namespace clipboard {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The channel, the parsed descriptors and the responses must all carry this number; a response
// with another one is ignored by the task.
constexpr int32_t kConn = 4;

// The copying peer: its file server answers the requests that reach its
// connection's channel. `answer` may spoil a response before it is returned.
class PasteTaskTest : public ::testing::Test {
 protected:
  // Uses channels_, which must therefore stay declared before rx_: members are initialized in the
  // order of their declaration.
  PasteTaskTest() : rx_(channels_.get_or_create_server_clip_channel(kConn)) {}

  // Serves the roots and fetches the list as kConn, which entitles that connection to read from
  // it. A failure here is recorded without stopping the test, and the caller gets an empty list.
  std::vector<FileDescription> copy(const std::vector<stdfs::path>& roots) {
    EXPECT_TRUE(server_.serve_clipboard_file_list(roots));
    auto block = server_.file_list_descriptor_for_conn(kConn);
    auto files = parse_file_group_descriptor(std::span(block.data(), block.size()), kConn);
    EXPECT_TRUE(files);
    return files ? *files : std::vector<FileDescription>{};
  }

  std::unique_ptr<PasteTask> task(std::vector<FileDescription> files) {
    return std::make_unique<PasteTask>(target_.path(), std::move(files), channels_, clock_);
  }

  // Answers requests until none is queued; returns the requests seen.
  std::vector<kmr::CliprdrFileContentsRequest> pump(PasteTask& t,
                                                    const std::function<void(PasteResponse&)>& spoil = {}) {
    std::vector<kmr::CliprdrFileContentsRequest> seen;
    // Each response may make the task queue its next request, so the loop ends only when the task
    // has stopped asking: it is finished, failed or waiting.
    while (auto m = rx_->try_recv()) {
      const kmr::CliprdrFileContentsRequest& req = m->file_contents_request();
      seen.push_back(req);
      for (auto& result : server_.handle_file_contents_request(kConn, ContentsRequest::from(req))) {
        PasteResponse r;
        r.conn_id = kConn;
        r.stream_id = req.stream_id;
        // Starts out as a failure, so a server error reaches the task as a failed response without
        // data; a successful result overwrites it below.
        r.msg_flags = 2;
        if (result) {
          // The list of regular files that can precede the first range is not an answer to the
          // task's request and is skipped.
          if (result->union_case() != kmr::Cliprdr::UnionCase::kFileContentsResponse) continue;
          r.msg_flags = result->file_contents_response().msg_flags;
          r.data = result->file_contents_response().requested_data;
        }
        if (spoil) spoil(r);
        t.on_response(r);
      }
    }
    return seen;
  }

  TempDir source_;
  TempDir target_;
  kmr_common::config::ManualClock clock_;
  ClipFileChannels channels_;
  std::shared_ptr<ClipFileChannel> rx_;
  LocalFileServer server_;
};

TEST_F(PasteTaskTest, DownloadsATreeInRangesAndNeverOverwrites) {
  // 10485763 bytes: two full requests of 4194304 bytes and a shorter third one.
  const std::string big(10 * 1024 * 1024 + 3, 'q');
  write_file(source_ / "Docs/sub/a.txt", "alpha");
  write_file(source_ / "Docs/empty", "");
  write_file(source_ / "big.bin", big);
  // The second round pastes the same files into the same target, where each name is now taken.
  for (int round = 0; round < 2; ++round) {
    auto t = task(copy({source_ / "Docs", source_ / "big.bin"}));
    t->start();
    const auto requests = pump(*t);
    ASSERT_FALSE(t->error()) << *t->error();
    EXPECT_FALSE(t->active());
    EXPECT_EQ(t->total_done(), big.size() + 5);
    EXPECT_EQ(t->total_expected(), big.size() + 5);
    // a.txt in one request, then big.bin as 4, 4 and 2 MiB; the empty file needs none.
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<uint64_t> offsets = {0, 0, 4194304, 8388608};
    // 5 is all of "alpha". The last length is what remains of the big file: 10485763 - 8388608 =
    // 2097155.
    const std::vector<int32_t> lengths = {5, 4194304, 4194304, 2097155};
    for (size_t i = 0; i < requests.size(); ++i) {
      // The low half is enough to compare, as these offsets all fit into 32 bits.
      EXPECT_EQ(static_cast<uint32_t>(requests[i].n_position_low), offsets[i]) << i;
      EXPECT_EQ(requests[i].cb_requested, lengths[i]) << i;
      EXPECT_TRUE(requests[i].have_clip_data_id);
      // Requests carry the hash of the list they were built from, so the server need not guess the
      // list.
      EXPECT_EQ(static_cast<uint32_t>(requests[i].clip_data_id), server_.current_hash());
    }
  }
  EXPECT_EQ(read_file(target_ / "Docs/sub/a.txt"), "alpha");
  // The existing Docs folder is reused and only the files inside get new names; there is no second
  // Docs.
  EXPECT_EQ(read_file(target_ / "Docs/sub/a-1.txt"), "alpha");
  EXPECT_TRUE(stdfs::is_regular_file(target_ / "Docs/empty"));
  EXPECT_TRUE(stdfs::is_regular_file(target_ / "Docs/empty-1"));
  EXPECT_EQ(read_file(target_ / "big.bin"), big);
  EXPECT_EQ(read_file(target_ / "big-1.bin"), big);
  size_t leftovers = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(target_.path())) {
    // Adds one for each temporary file, since the comparison converts to 0 or 1. After a finished
    // paste each download must have taken its final name.
    leftovers += e.path().extension() == ".zqdownload";
  }
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(PasteTaskTest, DirectorySizesFromAPeerAreNotExpected) {
  // A peer that writes a folder's metadata size into its record.
  const std::array<uint8_t, 16> id{};
  auto enc = encode_file_group_descriptor({DescriptorEntry{"Docs", 0x10, 040755, {}, 4096}}, id);
  ASSERT_TRUE(enc);
  auto files = parse_file_group_descriptor(std::span(enc->block.data(), enc->block.size()), kConn);
  ASSERT_TRUE(files);
  auto t = task(*files);
  t->start();
  EXPECT_FALSE(t->error());
  // Nothing was pumped, so a task that waited for the 4096 claimed bytes would still be active
  // here. A list of folders is complete as soon as start() returns.
  EXPECT_FALSE(t->active());
  EXPECT_TRUE(stdfs::is_directory(target_ / "Docs"));
}

// The sizes are the peer's word: a list whose total passes i64::MAX (or
// wraps uint64) fails before any request, instead of a wrapped total that a
// short download could match.
TEST_F(PasteTaskTest, ListsWhoseSizesAddUpPastTheLimitFailAtOnce) {
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // 2^62 twice gives 2^63, one more than the largest int64, and so does the second list. In the
  // third, 2^63 + 2^63 wraps to 0 in 64 bits and the total would look like 5.
  for (const std::vector<uint64_t>& sizes : {std::vector<uint64_t>{max / 2 + 1, max / 2 + 1},
                                             std::vector<uint64_t>{max, 1},
                                             std::vector<uint64_t>{uint64_t{1} << 63, uint64_t{1} << 63, 5}}) {
    std::vector<FileDescription> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
      FileDescription f;
      f.path = "f" + std::to_string(i);
      f.size = sizes[i];
      f.conn_id = kConn;
      files.push_back(f);
    }
    auto t = task(files);
    t->start();
    ASSERT_TRUE(t->error());
    EXPECT_NE(t->error()->find("exceeds i64::MAX"), std::string::npos) << *t->error();
    EXPECT_FALSE(t->active());
    // Channel and target are shared by the three lists, so each must leave no request queued and
    // no file behind.
    EXPECT_FALSE(rx_->try_recv());
    EXPECT_FALSE(stdfs::exists(target_ / "f0"));
  }
}

// A failed answer, or a successful one without a byte (which would have the
// task ask again for ever), is retried three times; the fourth fails it.
TEST_F(PasteTaskTest, RetriesThreeFailedResponsesAndFailsTheFourth) {
  // 2 marks a failed response, 1 a successful one; since the data is emptied as well, both count
  // as failures.
  for (int32_t flags : {2, 1}) {
    SCOPED_TRACE(flags);
    write_file(source_ / "a.txt", "alpha");
    auto t = task(copy({source_ / "a.txt"}));
    t->start();
    const auto requests = pump(*t, [flags](PasteResponse& r) {
      r.msg_flags = flags;
      r.data = {};
    });
    EXPECT_EQ(requests.size(), 4u);
    // A retry asks for the same range again: four requests, the first and three retries, all from
    // offset 0.
    for (const auto& r : requests) EXPECT_EQ(r.n_position_low, 0);
    ASSERT_TRUE(t->error());
    EXPECT_EQ(*t->error(), "invalid request: Failed to read file contents, stream id: 0, msg_flags: " +
                               std::to_string(flags));
    // The failed task removes its temporary file, which also leaves the name free for the second
    // round.
    EXPECT_FALSE(stdfs::exists(target_ / "a.txt.zqdownload"));
    EXPECT_FALSE(stdfs::exists(target_ / "a.txt"));
  }
}

TEST_F(PasteTaskTest, SilenceFailsAfterFiveSeconds) {
  write_file(source_ / "a.txt", "alpha");
  auto t = task(copy({source_ / "a.txt"}));
  t->start();
  ASSERT_TRUE(rx_->try_recv());  // asked, never answered
  clock_.advance(kPasteResponseTimeout);
  t->on_tick();
  // Exactly the timeout is still in time; only the extra millisecond below exceeds it. The check
  // is made in on_tick(), not when the clock moves.
  EXPECT_TRUE(t->active());
  clock_.advance(std::chrono::milliseconds(1));
  t->on_tick();
  ASSERT_TRUE(t->error());
  EXPECT_EQ(*t->error(), "invalid request: Failed to read file contents");
  EXPECT_FALSE(stdfs::exists(target_ / "a.txt.zqdownload"));
}

TEST_F(PasteTaskTest, IgnoresStrayResponsesAndRefusesOversizedOnes) {
  write_file(source_ / "a.txt", "alpha");
  auto files = copy({source_ / "a.txt"});
  auto t = task(files);
  t->start();
  ASSERT_TRUE(rx_->try_recv());
  // As long as the awaited answer, so accepting either stray response would complete the file and
  // end the task.
  const kmr_common::Bytes five = kmr_common::Bytes::from_string("AAAAA");
  t->on_response(PasteResponse{five, kConn, 1, 3});      // another stream
  t->on_response(PasteResponse{five, kConn + 1, 1, 0});  // another connection
  EXPECT_TRUE(t->active());
  // Stray responses do not count as failed attempts either, so no retry is queued.
  EXPECT_FALSE(rx_->try_recv());
  // 14 bytes where 5 were asked for. The response is refused as a whole, not cut to size.
  t->on_response(PasteResponse{kmr_common::Bytes::from_string("alpha and more"), kConn, 1, 0});
  ASSERT_TRUE(t->error());
  EXPECT_EQ(*t->error(), "invalid request: file contents response of 14 bytes exceeds the request of 5");
  EXPECT_FALSE(stdfs::exists(target_ / "a.txt"));
}

TEST_F(PasteTaskTest, PlantedLinksInTheTargetAreNeverFollowed) {
  write_file(source_ / "Docs/a.txt", "alpha");
  write_file(source_ / "b.txt", "bravo");
  TempDir elsewhere;
  // The target's Docs is a link to a folder outside, so writing Docs/a.txt through it would land
  // in elsewhere.
  stdfs::create_directory_symlink(elsewhere.path(), target_ / "Docs");
  write_file(elsewhere / "victim", "keep");
  stdfs::create_symlink(elsewhere / "victim", target_ / "b.txt.zqdownload");
  auto files = copy({source_ / "Docs", source_ / "b.txt"});
  auto t = task(files);
  t->start();
  // The link is found during start(), before any response, and fails the whole task including
  // b.txt, which has no link in its final path.
  ASSERT_TRUE(t->error());
  EXPECT_EQ(*t->error(), "invalid request: symlink path component is not allowed");
  EXPECT_FALSE(stdfs::exists(elsewhere / "a.txt"));
  // Without the folder, the planted temporary name is stepped around.
  auto t2 = task(copy({source_ / "b.txt"}));
  t2->start();
  pump(*t2);
  ASSERT_FALSE(t2->error()) << *t2->error();
  EXPECT_EQ(read_file(target_ / "b.txt"), "bravo");
  // The download used another temporary name, so nothing was written through the planted link.
  EXPECT_EQ(read_file(elsewhere / "victim"), "keep");
}

TEST(PasteNames, UniqueNamesKeepTheExtension) {
  TempDir t;
  write_file(t / "notes", "");
  write_file(t / "a.txt", "");
  write_file(t / "a-1.txt", "");
  stdfs::create_directory(t / "Docs");
  // Files get "-1" before the extension, folders " (1)" at the end; the flag tells which form
  // applies.
  EXPECT_EQ(unique_path(t / "notes", false), t / "notes-1");
  EXPECT_EQ(unique_path(t / "a.txt", false), t / "a-2.txt");
  EXPECT_EQ(unique_path(t / "Docs", true), t / "Docs (1)");
  // This path does not exist, yet it still gets a number: the function does not test the name it
  // is given, so callers ask only when they need another one. Only the last extension is moved
  // behind the number.
  EXPECT_EQ(unique_path(t / "a.txt.zqdownload", false), t / "a.txt-1.zqdownload");
  // The byte 0xFF cannot occur anywhere in UTF-8, so the name is refused before it reaches the
  // disk.
  auto bad = check_paste_file_name(t.path(), "\xff.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid request: clipboard file name is not valid UTF-8");
}

TEST_F(PasteTaskTest, ResponseLoopDrivesTheTaskOnItsThread) {
  write_file(source_ / "a.bin", std::string(5 * 1024 * 1024, 'x'));
  auto files = copy({source_ / "a.bin"});
  // The end of the task closes the peer's channel, which ends the peer below.
  auto t = std::make_shared<PasteTask>(target_.path(), files, channels_, clock_,
                                       [this] { channels_.remove_clipboard_channel(kConn); });
  // Created before start(), so that something is ready to take the responses. The test thread
  // plays the peer and only pushes, while the loop's thread runs the task.
  PasteResponseLoop loop(t);
  t->start();
  int requests = 0;
  // recv() blocks until a request arrives or the channel is closed. Without the callback above
  // closing it, this loop would wait for ever after the last request.
  while (auto m = rx_->recv()) {
    ++requests;
    const auto& req = m->file_contents_request();
    for (auto& result : server_.handle_file_contents_request(kConn, ContentsRequest::from(req))) {
      if (!result || result->union_case() != kmr::Cliprdr::UnionCase::kFileContentsResponse) continue;
      loop.push(PasteResponse{result->file_contents_response().requested_data, kConn, 1, req.stream_id});
    }
  }
  // 5 MiB is asked for as 4 MiB and 1 MiB.
  EXPECT_EQ(requests, 2);
  EXPECT_FALSE(t->error());
  // Read as soon as the channel closes, so the task must report its end only after the file has
  // its final name.
  EXPECT_EQ(read_file(target_ / "a.bin"), std::string(5 * 1024 * 1024, 'x'));
}

}  // namespace
}  // namespace clipboard
