#include "clipboard_file/clipboard_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "clipboard/content.hpp"
#include "clipboard/file_url.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/fakes/platform/fake_file_clipboard.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"

namespace marivolte::clipboard_file {
namespace {

namespace stdfs = std::filesystem;
using C = kmr::Cliprdr::UnionCase;

struct Dir {
  Dir() {
    std::string t = (stdfs::temp_directory_path() / "kmr-clipfile-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~Dir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  stdfs::path path;
};

kmr::Cliprdr format_data_request() {
  kmr::CliprdrServerFormatDataRequest r;
  r.requested_format_id = 49334;
  kmr::Cliprdr c;
  c.set_format_data_request(r);
  return c;
}

// A connection's dispatch with a context over fakes and its own file server.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest()
      : context_([this]() -> kmr_common::Result<std::unique_ptr<::clipboard::PasteboardContext>> {
          ++made_;
          ::clipboard::PasteboardContextOptions o;
          o.pasteboard = &pasteboard_;
          o.watch = watches_.factory();
          o.home = home_.path;
          o.temp_dir = temp_.path;
          o.channels = &channels_;
          o.clock = &clock_;
          o.run_ticker = false;
          return ::clipboard::PasteboardContext::create(std::move(o));
        }) {}

  std::vector<kmr::Message> dispatch(const kmr::Cliprdr& m) {
    return dispatch_peer_clip_file(ClipboardSide::Host, 3, m, context_, server_);
  }

  Dir home_, temp_, files_;
  fakes::FakeFilePromisePasteboard pasteboard_;
  fakes::FakeDirectoryWatches watches_;
  ::clipboard::ClipFileChannels channels_;
  kmr_common::config::ManualClock clock_;
  ::clipboard::LocalFileServer server_;
  int made_ = 0;
  FileClipboardContext context_;
};

TEST_F(DispatchTest, AnswersRequestsForOurFiles) {
  auto none = dispatch(format_data_request());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].cliprdr().format_data_response().msg_flags, 2);
  EXPECT_TRUE(none[0].cliprdr().format_data_response().format_data.empty());

  std::ofstream(files_.path / "a.txt") << "alpha";
  ASSERT_TRUE(server_.serve_clipboard_file_list({files_.path / "a.txt"}));
  auto some = dispatch(format_data_request());
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].cliprdr().format_data_response().msg_flags, 1);
  EXPECT_EQ(some[0].cliprdr().format_data_response().format_data.size(), 4u + 592u);

  // A failed read is answered as failed, with the request's stream id.
  kmr::CliprdrFileContentsRequest req;
  req.stream_id = 9;
  req.list_index = 5;
  req.dw_flags = 2;
  req.cb_requested = 10;
  kmr::Cliprdr c;
  c.set_file_contents_request(req);
  auto failed = dispatch(c);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].cliprdr().file_contents_response().msg_flags, 2);
  EXPECT_EQ(failed[0].cliprdr().file_contents_response().stream_id, 9);
  EXPECT_TRUE(failed[0].cliprdr().file_contents_response().requested_data.empty());

  // The first range of the first file is preceded by the list of files.
  req.list_index = 0;
  c.set_file_contents_request(req);
  auto served = dispatch(c);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].cliprdr().union_case(), C::kFiles);
  EXPECT_EQ(served[0].cliprdr().files().files.at(0).name, "a.txt");
  EXPECT_EQ(served[1].cliprdr().file_contents_response().requested_data.size(), 5u);
  EXPECT_EQ(made_, 0);  // serving never makes a pasteboard context
}

TEST_F(DispatchTest, PeerContentGoesToOneContextMadeOnDemand) {
  kmr::Cliprdr files_only;
  files_only.set_files(kmr::CliprdrFiles{});
  EXPECT_TRUE(dispatch(files_only).empty());
  EXPECT_TRUE(dispatch(kmr::Cliprdr{}).empty());
  EXPECT_EQ(made_, 0);

  EXPECT_TRUE(dispatch(protocol::file_format_list()).empty());
  EXPECT_EQ(pasteboard_.offers, 1);
  // A FileContents-only list reaches the context, which refuses it.
  kmr::CliprdrServerFormatList only;
  kmr::CliprdrFormat f;
  f.id = 49267;
  f.format = "FileContents";
  only.formats = {f};
  kmr::Cliprdr c;
  c.set_format_list(only);
  EXPECT_TRUE(dispatch(c).empty());
  EXPECT_EQ(pasteboard_.offers, 1);
  EXPECT_EQ(made_, 1);
  EXPECT_TRUE(convert_clipboard_message(c));
  EXPECT_FALSE(convert_clipboard_message(files_only));
}

TEST_F(DispatchTest, EmptyingClearsTheClipboardsPlaceholderAndDropsTheContextsFile) {
  using Kind = platform::ClipboardItemKind;
  fakes::FakePasteboard board;
  marivolte::clipboard::ClipboardAccess access(
      marivolte::clipboard::ClipboardAccess::Options{&board, [](std::chrono::milliseconds) {}});
  platform::ClipboardItem pasted;
  pasted.kind = Kind::FileUrls;
  pasted.urls = {"file:///tmp/.veltrano_0b0c6f0e-5a3e-4a57-9d2f-3f6b5c1d2e4a"};
  board.items = {pasted};

  // No context yet: the clipboard is cleared and none is made for it.
  access.try_empty_clipboard_files(marivolte::clipboard::ClipboardSide::Host, 3, &context_);
  access.drain_writes();
  ASSERT_EQ(board.items.size(), 2u);
  EXPECT_TRUE(board.items[0].kind == Kind::Text && board.items[0].text.empty());
  EXPECT_EQ(board.items[1].data.data()[0], 1);  // written by the controlled side
  EXPECT_EQ(made_, 0);

  // The context's placeholder of a paste in progress is deleted.
  EXPECT_TRUE(dispatch(protocol::file_format_list()).empty());
  auto url = pasteboard_.paste();
  ASSERT_TRUE(url && *url);
  const auto placeholder = ::clipboard::path_of_file_url(**url);
  ASSERT_TRUE(placeholder);
  ASSERT_TRUE(stdfs::exists(*placeholder));
  access.try_empty_clipboard_files(marivolte::clipboard::ClipboardSide::Host, 3, &context_);
  access.drain_writes();
  EXPECT_FALSE(stdfs::exists(*placeholder));
  EXPECT_TRUE(context_.empty_clipboard(3).ok());
}

}  // namespace
}  // namespace marivolte::clipboard_file
