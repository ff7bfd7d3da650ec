#include "server/services/clipboard_service.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <future>

#include "clipboard/file_url.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::clipboard {
namespace {

using platform::ClipboardItem;
using Kind = platform::ClipboardItemKind;
namespace stdfs = std::filesystem;

// Both services over one fake clipboard, a connection on each.
class ClipboardServiceTest : public ::testing::Test {
 protected:
  ClipboardServiceTest()
      : access_(ClipboardAccess::Options{&board_, [](std::chrono::milliseconds) {}}),
        listener_(board_, std::chrono::milliseconds(1)),
        main_(server::connection::make_message_channel(io_.get_executor())),
        video_(server::connection::make_message_channel(io_.get_executor())),
        rx_(channels_.get_or_create_server_clip_channel(1)),
        deps_{[this] { return kmr_common::Result<ClipboardHandles>(ClipboardHandles{&access_, &listener_}); },
              &files_, &channels_},
        text_service_(start("clipboard")),
        file_service_(start("file-clipboard")) {}

  ~ClipboardServiceTest() override {
    text_service_.join();
    file_service_.join();
  }

  server::services::ConnService start(const std::string& name) {
    auto s = new_clipboard_service(name, deps_);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }

  // The next message queued for the connection (bounded wait).
  std::optional<kmr::Message> next_message() {
    std::optional<kmr::Message> got;
    main_->async_receive([&](boost::system::error_code ec, server::connection::QueuedMessage m) {
      if (!ec) got = *m.second;
    });
    io_.run_for(std::chrono::seconds(20));
    io_.restart();
    return got;
  }

  void write_text(const std::string& t) {
    ClipboardItem i;
    i.kind = Kind::Text;
    i.text = t;
    ASSERT_TRUE(board_.write({i}));
  }

  fakes::FakePasteboard board_;
  ClipboardAccess access_;
  ClipboardListener listener_;
  ::clipboard::LocalFileServer files_;
  ::clipboard::ClipFileChannels channels_;
  boost::asio::io_context io_;
  std::shared_ptr<server::connection::MessageChannel> main_, video_;
  std::shared_ptr<::clipboard::ClipFileChannel> rx_;
  ClipboardServiceDeps deps_;
  server::services::ConnService text_service_;
  server::services::ConnService file_service_;
};

TEST(ClipboardServiceBody, AFailingRunBacksOffThroughTheServiceThread) {
  server::services::ManualServiceClock clock;
  ClipboardServiceDeps deps;
  deps.open = [] { return kmr_common::Result<ClipboardHandles>(kmr_common::make_error("no X display")); };
  auto svc = new_clipboard_service("clipboard", deps, clock);
  ASSERT_TRUE(svc.ok());
  // Idle passes before the subscription sleep 30 ms each; the record starts
  // with the first back-off.
  std::promise<void> enough;
  std::vector<std::chrono::nanoseconds> seen;
  clock.on_sleep([&](std::chrono::nanoseconds d) {
    if (seen.empty() && d == std::chrono::milliseconds(30)) return;
    seen.push_back(d);
    if (seen.size() == 12) {
      svc->join();  // from the service thread: ends the loop only
      enough.set_value();
    }
  });
  boost::asio::io_context io;
  svc->on_subscribe(server::connection::ConnInner(1, server::connection::make_message_channel(io.get_executor()),
                                                  server::connection::make_message_channel(io.get_executor())));
  ASSERT_EQ(enough.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  svc->join();
  std::vector<std::chrono::nanoseconds> want;
  for (auto b : {60, 120, 240, 480, 960, 1000}) {
    want.push_back(std::chrono::milliseconds(b));
    want.push_back(std::chrono::milliseconds(30));  // the pause that ends every pass
  }
  EXPECT_EQ(seen, want);
}

TEST_F(ClipboardServiceTest, PublishesOthersChangesButNeverWhatAPeerWrote) {
  EXPECT_FALSE(listener_.running());
  text_service_.on_subscribe(server::connection::ConnInner(1, main_, video_));
  ASSERT_TRUE(listener_.wait_subscribed("clipboard", std::chrono::seconds(20)));
  EXPECT_TRUE(text_service_.ok());

  // A peer's content, marked as ours, then someone else's copy: only the latter is published.
  // The copy comes once the service has read the peer's content back, so a
  // service that published it would have queued it first.
  const int read = board_.reads_done();
  access_.update_clipboard({protocol::make_clipboard_item(kmr::ClipboardFormat::Text,
                                                          kmr_common::Bytes::from_string("from peer"),
                                                          protocol::transport_compress())},
                           ClipboardSide::Host);
  access_.drain_writes();
  ASSERT_TRUE(marivolte::testing::eventually([&] { return board_.reads_done() > read; }));
  write_text("local copy");
  auto m = next_message();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->union_case(), kmr::Message::UnionCase::kMultiClipboards);
  ASSERT_EQ(m->multi_clipboards().clipboards.size(), 1u);
  const auto& content = m->multi_clipboards().clipboards[0].content;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), content.size()), "local copy");

  text_service_.on_unsubscribe(1);
  EXPECT_FALSE(text_service_.ok());
}

TEST_F(ClipboardServiceTest, CopiedFilesAreOfferedOnTheFileChannelsOnly) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("kmr-clipsvc-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "alpha";
  text_service_.on_subscribe(server::connection::ConnInner(1, main_, video_));
  file_service_.on_subscribe(server::connection::ConnInner(1, main_, video_));
  ASSERT_TRUE(listener_.wait_subscribed("clipboard", std::chrono::seconds(20)));
  ASSERT_TRUE(listener_.wait_subscribed("file-clipboard", std::chrono::seconds(20)));

  ClipboardItem placeholder;
  placeholder.kind = Kind::FileUrls;
  placeholder.urls = {"file:///tmp/.veltrano_0f8fad5b-d9cb-469f-a165-70867728950e"};
  ASSERT_TRUE(board_.write({placeholder}));
  ClipboardItem files;
  files.kind = Kind::FileUrls;
  files.urls = {::clipboard::file_url_of((dir / "a.txt").native())};
  ASSERT_TRUE(board_.write({files}));

  auto offer = rx_->recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->union_case(), kmr::Cliprdr::UnionCase::kFormatList);
  std::vector<std::string> names;
  for (const auto& f : offer->format_list().formats) names.push_back(f.format);
  for (const char* need : {"FileGroupDescriptorW", "FileContents"})
    EXPECT_NE(std::find(names.begin(), names.end(), need), names.end()) << need;
  auto block = files_.file_list_descriptor_for_conn(1);
  auto listed = ::clipboard::parse_file_group_descriptor(std::span(block.data(), block.size()), 1);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).path, "a.txt");

  // Nothing reached the connection from "clipboard": its next message is the next text.
  write_text("after files");
  auto m = next_message();
  ASSERT_TRUE(m);
  const auto& content = m->multi_clipboards().clipboards.at(0).content;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), content.size()), "after files");
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace marivolte::clipboard
