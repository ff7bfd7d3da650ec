/*
 * Follows a paste of remote files from the announced formats to the files on disk. A format list
 * makes the context offer a promise on the clipboard; pasting it yields the URL of an empty
 * placeholder, and the copy of that placeholder seen by the directory watch tells where the user
 * pasted. Only then is the peer asked for its descriptor, whose arrival starts the download into
 * that folder. The tests play the other parts in this order: clipboard reader, watch and copying
 * peer. The context shares the channel registry and the clock with the fixture, so a test can see
 * requests and move time.
 */
#include "clipboard/pasteboard_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "clipboard/file_url.hpp"
#include "clipboard/local_file.hpp"
#include "tests/clipboard/temp_dir.hpp"
#include "tests/fakes/platform/fake_file_clipboard.hpp"

namespace clipboard {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr int32_t kConn = 4;

kmr::Cliprdr format_list(std::vector<std::pair<int32_t, std::string>> formats) {
  kmr::CliprdrServerFormatList list;
  for (auto& [id, name] : formats) {
    kmr::CliprdrFormat f;
    f.id = id;
    f.format = name;
    list.formats.push_back(f);
  }
  kmr::Cliprdr c;
  c.set_format_list(std::move(list));
  return c;
}

kmr::Cliprdr format_data(kmr_common::Bytes block) {
  kmr::CliprdrServerFormatDataResponse r;
  r.msg_flags = 1;
  r.format_data = std::move(block);
  kmr::Cliprdr c;
  c.set_format_data_response(std::move(r));
  return c;
}

// The ids are the announcing peer's own choice; the descriptor's id comes back in the data request
// that a paste triggers.
const kmr::Cliprdr kFileFormats = format_list({{49334, "FileGroupDescriptorW"}, {49267, "FileContents"}});

// The pasting side with a fake clipboard and watch, and the copying peer's
// file server behind the channel of connection 4.
class PasteboardContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(home_ / "Desktop");
    rx_ = channels_.get_or_create_server_clip_channel(kConn);
    PasteboardContextOptions o;
    o.pasteboard = &pasteboard_;
    o.watch = watches_.factory();
    o.home = home_.path();
    o.temp_dir = temp_.path();
    o.channels = &channels_;
    o.clock = &clock_;
    // No ticker runs, so expiry happens only when a test calls tick() after moving the clock.
    o.run_ticker = false;
    // Closing the channel at the end of a paste is what lets serve_until_done() return.
    o.on_paste_done = [this] { channels_.remove_clipboard_channel(kConn); };
    auto c = PasteboardContext::create(std::move(o));
    ASSERT_TRUE(c) << c.error();
    ctx_ = std::move(*c);
  }

  std::string error_of(const kmr::Cliprdr& msg) {
    auto s = ctx_->handle_clip_file(kConn, msg);
    return s ? "ok" : s.error();
  }

  // The reader pastes; the copy of the placeholder appears in `folder`.
  void paste_into(const stdfs::path& folder) {
    auto url = pasteboard_.paste();
    // Two levels can fail: the outer value is empty when nothing was offered, the inner one holds
    // an error when the promise could not be kept.
    ASSERT_TRUE(url && *url) << (url ? url->error() : "nothing promised");
    auto placeholder = path_of_file_url(**url);
    ASSERT_TRUE(placeholder);
    const stdfs::path copy = folder / stdfs::path(*placeholder).filename();
    // The copy has to keep the placeholder's file name, as that is how the context recognizes it.
    // It is written before the event that reports it.
    write_file(copy, "");
    watches_.emit(DirEvent{copy.native(), true, true});
  }

  // Answers the peer's requests until the paste ends (which closes the channel).
  void serve_until_done() {
    while (auto m = rx_->recv()) {
      ASSERT_EQ(m->union_case(), kmr::Cliprdr::UnionCase::kFileContentsRequest);
      const auto& req = m->file_contents_request();
      for (auto& r : server_.handle_file_contents_request(kConn, ContentsRequest::from(req))) {
        if (r && r->union_case() == kmr::Cliprdr::UnionCase::kFileContentsResponse) {
          // Only content responses are passed on; the list of files that may come before them is
          // dropped. Each accepted response may queue the next request for the loop above.
          ASSERT_TRUE(ctx_->handle_clip_file(kConn, *r));
        }
      }
    }
  }

  TempDir home_, temp_, source_;
  fakes::FakeFilePromisePasteboard pasteboard_;
  fakes::FakeDirectoryWatches watches_;
  ClipFileChannels channels_;
  std::shared_ptr<ClipFileChannel> rx_;
  kmr_common::config::ManualClock clock_;
  LocalFileServer server_;
  // Declared last and so destroyed first, while the clipboard, channels and clock whose addresses
  // it was given still exist.
  std::unique_ptr<PasteboardContext> ctx_;
};

TEST_F(PasteboardContextTest, RefusesFormatListsItCannotServe) {
  EXPECT_EQ(error_of(format_list({{49334, "FileGroupDescriptorW"}})),
            "common request: no file contents format found");
  EXPECT_EQ(error_of(format_list({{49267, "FileContents"}})), "common request: no file descriptor format found");
  // A list that lacks either of the two formats is refused before anything is offered on the
  // clipboard.
  EXPECT_EQ(pasteboard_.offers, 0);
  // Another user's entries and look-alike names do not count.
  write_file(temp_ / ".veltrano", "");
  write_file(temp_ / ".veltrano_other_user", "");
  // Giving a file to another user needs root rights, so this test fails without them.
  ASSERT_EQ(::chown((temp_ / ".veltrano_other_user").c_str(), 65534, 65534), 0);
  write_file(temp_ / ".veltrano_1", "");
  write_file(temp_ / ".veltrano_2", "");
  // Two entries count here, .veltrano_1 and .veltrano_2: the first file lacks the underscore and
  // the second belongs to someone else.
  EXPECT_EQ(error_of(kFileFormats), "ok");
  write_file(temp_ / ".veltrano_3", "");
  // The count is still 3 after the successful offer above, which shows that an offer alone creates
  // no placeholder; only pasting does.
  EXPECT_EQ(error_of(kFileFormats), "common request: too many temp files, current: 3, limit: 3");
  EXPECT_EQ(pasteboard_.offers, 1);
}

TEST_F(PasteboardContextTest, ADescriptorBeforeAnyPasteHasNoTarget) {
  // The missing target is reported whatever the block holds, because no copy of a placeholder has
  // been seen yet.
  EXPECT_EQ(error_of(format_data(kmr_common::Bytes::from_string(std::string(4, '\0')))),
            "common request: failed to get parent path");
}

TEST_F(PasteboardContextTest, PlaceholderIsPrivateAndItsCopyStartsTheDownload) {
  write_file(source_ / "Docs/sub/a.txt", "alpha");
  ASSERT_TRUE(server_.serve_clipboard_file_list({source_ / "Docs"}));
  ASSERT_EQ(error_of(kFileFormats), "ok");
  auto url = pasteboard_.paste();
  ASSERT_TRUE(url && *url);
  ASSERT_TRUE((*url)->starts_with("file://" + temp_.path().native() + "/.veltrano_")) << **url;
  const std::string placeholder = *path_of_file_url(**url);
  struct stat st {};
  // lstat() does not follow a link, so the mode and size are those of the entry itself.
  ASSERT_EQ(::lstat(placeholder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(watches_.watching());
  EXPECT_EQ(watches_.roots.back(), home_.path());

  // A folder of that name, or a file that only starts with it, is not the copy.
  const std::string name = stdfs::path(placeholder).filename();
  watches_.emit(DirEvent{(home_ / "Desktop" / name).native(), false, true});
  watches_.emit(DirEvent{(home_ / "Desktop" / (name + "x")).native(), true, true});
  EXPECT_FALSE(rx_->try_recv());

  write_file(home_ / "Desktop" / name, "");
  watches_.emit(DirEvent{(home_ / "Desktop" / name).native(), true, true});
  // The watch event is handled inside emit(), so the request is already queued and a call that
  // does not wait is enough.
  auto ask = rx_->try_recv();
  ASSERT_TRUE(ask);
  ASSERT_EQ(ask->union_case(), kmr::Cliprdr::UnionCase::kFormatDataRequest);
  EXPECT_EQ(ask->format_data_request().requested_format_id, 49334);

  // Fetching the descriptor as kConn also permits that connection to read the files, which the
  // download needs.
  ASSERT_EQ(error_of(format_data(server_.file_list_descriptor_for_conn(kConn))), "ok");
  serve_until_done();
  EXPECT_EQ(ctx_->paste_error(), std::nullopt);
  EXPECT_EQ(read_file(home_ / "Desktop/Docs/sub/a.txt"), "alpha");
  auto progress = ctx_->paste_progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->fraction, 1.0);

  // The next paste deletes the placeholder handed out before; so does TryEmpty.
  ASSERT_EQ(error_of(kFileFormats), "ok");
  ASSERT_TRUE(pasteboard_.paste());
  EXPECT_FALSE(stdfs::exists(placeholder));
  kmr::Cliprdr empty;
  empty.set_try_empty(kmr::CliprdrTryEmpty{});
  EXPECT_EQ(error_of(empty), "ok");
  // Zero means that the second placeholder, created by the paste just above, is gone as well.
  EXPECT_EQ(count_own_placeholders(temp_.path()), 0u);
}

TEST_F(PasteboardContextTest, HostileDescriptorsClearTheTargetOrFailThePaste) {
  ASSERT_EQ(error_of(kFileFormats), "ok");
  paste_into(home_ / "Desktop");
  // Takes the descriptor request off the channel, so the same check after the second paste cannot
  // be met by this one.
  ASSERT_TRUE(rx_->try_recv());
  // A name with ".." fails in the parse and forgets the target.
  std::vector<uint8_t> block(4 + 592, 0);
  block[0] = 1;
  block[4] = 0x6C;
  block[5] = 0x40;
  const std::u16string evil = u"..\\..\\etc\\x";
  // The name starts 72 bytes into the record with two bytes per character, so evil[2] goes to 4 +
  // 72 + 4 = 80. Writing the low byte is enough for ASCII, as the block is zero already.
  for (size_t i = 0; i < evil.size(); ++i) block[4 + 72 + 2 * i] = static_cast<uint8_t>(evil[i]);
  EXPECT_EQ(error_of(format_data(kmr_common::Bytes(std::move(block)))),
            "invalid request: path traversal detected in file name");
  // The same kind of message now fails for want of a target: after a refused descriptor the user
  // has to paste again.
  EXPECT_EQ(error_of(format_data(kmr_common::Bytes(std::vector<uint8_t>(4, 0)))),
            "common request: failed to get parent path");

  // A name that parses but meets a planted link under the target: the paste fails at once.
  TempDir elsewhere;
  stdfs::create_directory_symlink(elsewhere.path(), home_ / "Desktop/Docs");
  write_file(source_ / "Docs/a.txt", "alpha");
  ASSERT_TRUE(server_.serve_clipboard_file_list({source_ / "Docs"}));
  ASSERT_EQ(error_of(kFileFormats), "ok");
  paste_into(home_ / "Desktop");
  ASSERT_TRUE(rx_->try_recv());
  // The message itself is accepted; the failure belongs to the paste and shows only in its error
  // and progress.
  EXPECT_EQ(error_of(format_data(server_.file_list_descriptor_for_conn(kConn))), "ok");
  EXPECT_EQ(ctx_->paste_error(), "invalid request: symlink path component is not allowed");
  ASSERT_TRUE(ctx_->paste_progress());
  EXPECT_TRUE(ctx_->paste_progress()->failed);
  EXPECT_FALSE(stdfs::exists(elsewhere / "a.txt"));
}

TEST_F(PasteboardContextTest, PlaceholderAndWatchExpire) {
  ASSERT_EQ(error_of(kFileFormats), "ok");
  auto url = pasteboard_.paste();
  ASSERT_TRUE(url && *url);
  const std::string placeholder = *path_of_file_url(**url);
  clock_.advance(std::chrono::seconds(29));
  ctx_->tick();
  EXPECT_TRUE(stdfs::exists(placeholder));
  EXPECT_TRUE(watches_.watching());
  // 29 seconds keep the placeholder and the watch, and exactly 30 end both. Nothing was copied in
  // between, so no download is involved.
  clock_.advance(std::chrono::seconds(1));
  ctx_->tick();
  EXPECT_FALSE(stdfs::exists(placeholder));
  EXPECT_FALSE(watches_.watching());
}

}  // namespace
}  // namespace clipboard
