// The whiteboard client's loop over a recording link: events go out in order,
// and the last peer's leaving sends Clear then ("", Exit). Waits are on the
// link's signals, bounded.
#include "whiteboard/client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace marivolte::whiteboard {
namespace {

using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  int started = 0;
  bool wait(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return sent.size() >= n; });
  }
  bool wait_started(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return started >= n; });
  }
};

class RecordingLink final : public Link {
 public:
  explicit RecordingLink(Recorder& r) : r_(r) {}
  kmr_common::Status send(const ipc::Data& d) override {
    std::lock_guard lk(r_.mu);
    r_.sent.push_back(ipc::serialize_ipc_data(d));
    r_.cv.notify_all();
    return {};
  }

 private:
  Recorder& r_;
};

ipc::CustomEvent move(float x) {
  return CursorEvent{ipc::Cursor{ipc::FiniteFloat::make(x).value(), ipc::FiniteFloat::make(1).value(), 1, 0, "p"}};
}

TEST(WhiteboardClient, EventsGoOutInOrderAndTheLastPeerLeavingSendsClearThenExit) {
  Recorder rec;
  kmr_common::config::ManualClock clock;
  Client client(Client::Env{.clock = &clock,
                            .open = [&rec]() -> kmr_common::Result<std::unique_ptr<Link>> {
                              return std::unique_ptr<Link>(std::make_unique<RecordingLink>(rec));
                            },
                            .on_started =
                                [&rec] {
                                  std::lock_guard lk(rec.mu);
                                  ++rec.started;
                                  rec.cv.notify_all();
                                }});
  client.handle_input("7-cursor", move(1));  // not registered: dropped
  client.register_client("7-cursor");
  client.register_client("7-cursor");  // a second start-up finds the loop running
  ASSERT_TRUE(rec.wait_started(1));
  EXPECT_TRUE(client.sender_set());
  for (int i = 1; i <= 4; ++i) client.handle_input("7-cursor", move(static_cast<float>(i)));
  ASSERT_TRUE(rec.wait(1));
  client.unregister_client("7-cursor");
  ASSERT_TRUE(rec.wait(3));
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.sent, (std::vector<std::string>{
                            R"({"t":"Whiteboard","c":["7-cursor",{"t":"Cursor","c":{"t":"Cursor","x":4.0,"y":1.0,"argb":1,"btns":0,"text":"p"}}]})",
                            R"({"t":"Whiteboard","c":["7-cursor",{"t":"Clear"}]})",
                            R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})"}));
  }
  EXPECT_EQ(rec.started, 1);
}

}  // namespace
}  // namespace marivolte::whiteboard
