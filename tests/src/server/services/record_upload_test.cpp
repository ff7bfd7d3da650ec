#include "server/services/record_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "kmr_common/config/config.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::server::services {
namespace {

using Event = variz::record::RecordEvent;
using Kind = Event::Kind;

// What a worker's handler saw, as letters: S started, w grew, F finished, R removed.
struct Seen {
  std::mutex mu;
  std::string kinds;
  int stops = 0;
  void add(const Event& e) {
    std::lock_guard lk(mu);
    kinds += e.kind == Kind::FileStarted ? 'S' : e.kind == Kind::FramesWritten ? 'w' : e.kind == Kind::FileFinished ? 'F' : 'R';
  }
};

TEST(RecordUploadWorker, RunsOfGrowthWaitAsOneAndTheLastSenderGoneEndsTheWorkerAfterTheRest) {
  Seen seen;
  std::promise<void> started, release;
  auto released = release.get_future().share();
  bool first = true;
  auto w = RecordUploadWorker::start(
      [&](const Event& e) {
        if (std::exchange(first, false)) {
          started.set_value();
          released.wait();  // busy uploading: the next events wait
        }
        seen.add(e);
      },
      [&] {
        std::lock_guard lk(seen.mu);
        ++seen.stops;
      });
  auto tx = w->sender();
  auto copy = tx;
  tx(Event{Kind::FileStarted, "/r/a.webm"});
  started.get_future().wait();
  for (int i = 0; i < 100; ++i) copy(Event{Kind::FramesWritten, {}});
  tx(Event{Kind::FileFinished, {}});
  tx(Event{Kind::FramesWritten, {}});
  tx = nullptr;
  copy = nullptr;  // the channel closes here
  release.set_value();
  w.reset();
  EXPECT_EQ(seen.kinds, "SwFw");
  EXPECT_EQ(seen.stops, 1);
}

TEST(RecordUploadWorker, ASenderOutlivingItsWorkerDropsEventsAndTheWaitingAreBounded) {
  Seen seen;
  std::promise<void> started, release;
  auto released = release.get_future().share();
  bool first = true;
  auto w = RecordUploadWorker::start([&](const Event& e) {
    if (std::exchange(first, false)) {
      started.set_value();
      released.wait();
    }
    seen.add(e);
  });
  auto tx = w->sender();
  tx(Event{Kind::FileStarted, "/r/0.webm"});
  started.get_future().wait();
  // A flood of new files while the worker is busy: only so many wait.
  for (size_t i = 0; i < 2 * kMaxWaitingRecordEvents; ++i) tx(Event{Kind::FileStarted, "/r/x.webm"});
  release.set_value();
  w.reset();  // closes the channel although a sender is still held
  tx(Event{Kind::FileRemoved, {}});  // nobody reads: dropped, no harm
  EXPECT_EQ(seen.kinds.size(), 1 + kMaxWaitingRecordEvents);
}

class ProductUploadWorker : public testing::LinkFixture {};

// The product's worker, fed as the recorder feeds it, uploads to the API
// server of the options: the file announced, its bytes, its tail.
TEST_F(ProductUploadWorker, UploadsARecordingToTheConfiguredApiServer) {
  auto server = testing::FakeWebApiServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  kmr_common::config::Config::set_option("api-server", (*server)->base_url());
  const std::string path = (root_ / "rec.webm").string();
  std::ofstream(path, std::ios::binary) << std::string(3000, 'v');
  auto w = start_record_upload_worker();
  auto tx = w->sender();
  tx(Event{Kind::FileStarted, path});
  tx(Event{Kind::FramesWritten, {}});
  tx(Event{Kind::FileFinished, {}});
  tx = nullptr;
  w.reset();
  std::vector<std::string> queries;
  for (const auto& r : (*server)->requests("/api/record")) queries.push_back(r.query);
  const std::vector<std::string> want{"type=new&file=rec.webm", "type=part&file=rec.webm&offset=0&length=3000",
                                      "type=tail&file=rec.webm&offset=0&length=1024"};
  EXPECT_EQ(queries, want);
  (*server)->stop();
}

TEST(RecordUploader, OffUnlessSwitchedOn) {
  EXPECT_FALSE(RecordUploader::enabled());
}

}  // namespace
}  // namespace marivolte::server::services
