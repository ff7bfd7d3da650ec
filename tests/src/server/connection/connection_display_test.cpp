// Displays, cameras, screenshots, voice call and privacy mode of a connection
// over the real service registry.
#include "connection_fixture.hpp"

#include "server/passive_service.hpp"
#include "server/registry_services.hpp"
#include "server/server.hpp"

namespace marivolte::server::connection {
namespace {

// Writes each call of the voice layer into one list, so that a test can compare the order of
// restarts, formats, frames and the end of playback across objects.
class RecordingVoice final : public VoiceCallAudio {
 public:
  class Sink final : public Playback {
   public:
    explicit Sink(RecordingVoice& owner) : owner_(owner) {}
    bool send_format(const kmr::AudioFormat& f) override {
      owner_.events.push_back("format " + std::to_string(f.sample_rate));
      return true;
    }
    bool send_frame(const kmr::AudioFrame&) override {
      owner_.events.push_back("frame");
      return true;
    }
    // A playback ends by being destroyed, so this entry shows when the connection let go of it.
    ~Sink() override { owner_.events.push_back("playback ended"); }

   private:
    RecordingVoice& owner_;
  };
  std::optional<std::string> default_input_device() override { return "Mic"; }
  void restart_audio_service(std::optional<std::string> device, bool replace) override {
    // A start on a device reads "restart Mic"; a restart without a device and with the replace
    // flag reads "restart - replace".
    events.push_back("restart " + device.value_or("-") + (replace ? " replace" : ""));
  }
  kmr_common::Result<std::unique_ptr<Playback>> start_playback() override {
    // The sink writes back into this object, which therefore has to outlive each playback it hands
    // out.
    return std::unique_ptr<Playback>(std::make_unique<Sink>(*this));
  }
  std::vector<std::string> events;
};

// A privacy layer with scripted answers: next decides what turn_on gives, active whether there is
// a mode to turn off, and off_result how turning it off ends. The remaining fields record what the
// connection asked for.
class FakePrivacy final : public PrivacyModeLayer {
 public:
  bool supported() override { return is_supported; }
  TurnOn turn_on(std::string_view key, int32_t) override {
    // Recorded whatever the outcome, so when a request carried a key, an empty value here proves
    // that the layer was not asked.
    turned_on_with = std::string(key);
    if (next.kind == TurnOn::Kind::kError) on = true;  // half on: must be undone
    if (next.kind == TurnOn::Kind::kDone) on = next.on;
    return next;
  }
  bool is_on() override { return on; }
  std::optional<std::string> held_key(int32_t) override {
    return on ? std::optional<std::string>("privacy_mode_impl_macos") : std::nullopt;
  }
  std::optional<kmr_common::Status> turn_off(int32_t) override {
    ++offs;
    // No value means that there was nothing to turn off, which differs from a failure: the peer is
    // told "Not supported" for the first and the error's own text for the second.
    if (!active) return std::nullopt;
    // Cleared even when off_result is an error, which is why the "off failed" row still expects
    // the mode to be off.
    on = false;
    return off_result;
  }
  void close_others(int32_t id) override { closed_others_for = id; }
  void turn_off_before_lock(int32_t) override {}
  bool is_supported = true, on = false, active = true;
  TurnOn next;
  kmr_common::Status off_result;
  std::string turned_on_with;
  int offs = 0;
  int32_t closed_others_for = 0;
};

kmr::DisplayInfo display(int32_t x, int32_t y, int32_t w, int32_t h, double scale) {
  kmr::DisplayInfo d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.scale = scale;
  d.name = std::to_string(x);
  return d;
}

kmr::Resolution resolution(int32_t w, int32_t h) {
  kmr::Resolution r;
  r.width = w;
  r.height = h;
  return r;
}

// Joins the sizes with blanks, as in "640x480 320x240"; the text is empty when the peer was told
// no resolutions.
std::string resolutions_of(const kmr::PeerInfo& info) {
  std::string out;
  if (!info.resolutions.has()) return out;
  for (const auto& r : info.resolutions.get().resolutions) {
    out += (out.empty() ? "" : " ") + std::to_string(r.width) + "x" + std::to_string(r.height);
  }
  return out;
}

kmr::Message misc_msg(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

// A passive "mouse_pos" that hands its subscriber to the test.
class CursorTap final : public Service {
 public:
  explicit CursorTap(std::optional<ConnInner>& out) : out_(out) {}
  std::string name() const override { return "mouse_pos"; }
  void on_subscribe(ConnInner conn) override {
    // Copied first, because the original is moved into the passive service, which keeps the
    // subscription state that the other methods answer from.
    out_ = conn;
    inner_.on_subscribe(std::move(conn));
  }
  void on_unsubscribe(int32_t id) override { inner_.on_unsubscribe(id); }
  bool is_subed(int32_t id) const override { return inner_.is_subed(id); }
  void join() override { inner_.join(); }
  std::optional<std::string> get_option(std::string_view k) const override { return inner_.get_option(k); }
  std::optional<std::string> set_option(std::string_view k, std::string_view v) override {
    return inner_.set_option(k, v);
  }
  bool ok() const override { return inner_.ok(); }

 private:
  std::optional<ConnInner>& out_;
  PassiveService inner_{"mouse_pos"};
};

// The connection over the real registry (passive services) through the
// production adapter; the video layer's answers are the test's.
class WatchingConnectionTest : public ConnectionTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first; the voice and privacy layers are put into env_ on top of
    // it.
    ConnectionTest::SetUp();
    ServerEnv se;
    // The local cursor's positions come from "mouse_pos"; the test plays it.
    se.standing_service = [this](std::string_view name) -> std::unique_ptr<Service> {
      if (name == "mouse_pos") return std::make_unique<CursorTap>(cursor_subscriber_);
      return std::make_unique<PassiveService>(std::string(name));
    };
    se.camera_exists = [] { return true; };
    se.set_retina = [](bool) {};
    registry_ = Server::create(std::move(se));
    RegistryServices::Env re;
    // The callbacks read the fixture's members when they are called, so a test can change
    // displays_, cameras_ or usable_ even in the middle of a session.
    re.displays = [this]() -> kmr_common::Result<std::vector<kmr::DisplayInfo>> { return displays_; };
    re.cached_sources = [this](bool camera) { return camera ? cameras_ : displays_; };
    re.take_screenshot = [this](VideoSource s, uint32_t index, int32_t, std::string sid,
                                std::shared_ptr<MessageChannel> tx) {
      // Noted as text such as "monitor1 s-1", then answered straight into the queue that came with
      // the request.
      screenshots_.push_back((s == VideoSource::kCamera ? "camera" : "monitor") + std::to_string(index) + " " + sid);
      kmr::ScreenshotResponse r;
      r.sid = sid;
      r.data = kmr_common::Bytes(std::vector<uint8_t>{0x89, 'P', 'N', 'G'});
      kmr::Message m;
      m.set_screenshot_response(std::move(r));
      (void)tx->try_send(boost::system::error_code{},
                         QueuedMessage{SteadyTime{}, std::make_shared<const kmr::Message>(std::move(m))});
    };
    re.display_switch_notice = [this](bool camera, int32_t index) -> std::optional<kmr::Message> {
      const auto& list = camera ? cameras_ : displays_;
      // The cast turns a negative index into a huge one, so this comparison refuses -1 along with
      // indices past the end.
      if (static_cast<size_t>(index) >= list.size()) return std::nullopt;
      kmr::Misc misc;
      misc.mut_switch_display().display = index;
      // Each source offers its own size and half of it.
      kmr::SupportedResolutions r;
      // For the first display this gives 1920x1080 and 960x540, which is what the login test
      // expects to find in the peer information.
      for (int32_t d : {1, 2}) r.resolutions.push_back(resolution(list[index].width / d, list[index].height / d));
      misc.mut_switch_display().resolutions.set(std::move(r));
      return misc_msg(std::move(misc));
    };
    re.change_resolution = [this](int32_t index, int32_t w, int32_t h) -> kmr_common::Status {
      // Index first, then the size, as in "0:1280x720".
      resolutions_.push_back(std::to_string(index) + ":" + std::to_string(w) + "x" + std::to_string(h));
      return {};
    };
    re.supported_encoding = [this] { return supported_; };
    re.usable_encoding = [this] { return usable_; };
    services_ = std::make_shared<RegistryServices>(registry_, std::move(re));
    env_.voice = voice_;
    env_.privacy = privacy_;
    // Display 1 begins where display 0 ends. At scale 2 its 2560 pixels cover 1280 points, so it
    // reaches from x 1920 up to, but not including, 3200.
    displays_ = {display(0, 0, 1920, 1080, 1.0), display(1920, 0, 2560, 1440, 2.0)};
  }

  // Logs in and asks for a voice call, which the manager window accepts; the peer's answer.
  asio::awaitable<std::optional<kmr::Message>> accepted_voice_call(FakeCm& cm) {
    co_await log_in();
    // The login reaches the manager asynchronously, and a call needs a manager to accept it, so
    // the request waits until the login has been seen there.
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    kmr::Message req;
    req.mut_voice_call_request().is_connect = true;
    req.mut_voice_call_request().req_timestamp = 1234;
    co_await send(req);
    // Makes sure that the connection has handled the request before the wait for the manager
    // begins; messages that come ahead of the echo are discarded.
    co_await sync();
    for (int i = 0; i < 1000 && cm.count<ipc::data::VoiceCallIncoming>() == 0; ++i) co_await settle();
    cm.send(ipc::Data{ipc::data::VoiceCallResponse{true}});
    co_return co_await read();
  }

  // Runs one whole session and returns when io_ has no work left. An open connection keeps io_
  // busy, so each peer coroutine finishes by resetting peer_ or by seeing the connection end.
  template <class Peer>
  void watch(Peer peer) {
    Side side;
    auto a = args();
    a.server = services_;
    // Kept before args are moved away, because the registry is asked about subscriptions by this
    // id.
    conn_id_ = a.id;
    open(side, std::move(a));
    peer_ = std::move(side.peer);
    side_ = &side;
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame. The
    // closure is this function's parameter, so it stays alive until run() has returned.
    asio::co_spawn(io_, peer(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    EXPECT_TRUE(side.done);
    // side is a local, so the pointer to it must not survive this call.
    side_ = nullptr;
    // run() leaves the context stopped; without the restart the next session of a table test would
    // do nothing.
    io_.restart();
  }
  // Logs in as a remote desktop (or another kind) of the given version.
  asio::awaitable<void> log_in(std::string version = "1.5.5", bool camera = false) {
    auto h = co_await read_hash();
    auto m = login(h, kTemporary);
    m.mut_login_request().version = std::move(version);
    if (camera) m.mut_login_request().set_view_camera(kmr::ViewCamera());
    co_await send(m);
    // Permission notices can arrive ahead of the login answer and are skipped. If the connection
    // ends instead, info is empty and the expectation below fails without a read through it.
    auto info = co_await read();
    while (info && info->has_misc() && info->misc().has_permission_info()) info = co_await read();
    EXPECT_TRUE(info && info->has_login_response() && info->login_response().has_peer_info());
    if (info && info->has_login_response() && info->login_response().has_peer_info()) {
      peer_info_ = info->login_response().peer_info();
    }
  }
  // Everything sent before it has been handled once its echo is back; the
  // messages that came first are returned.
  asio::awaitable<std::vector<kmr::Message>> sync() {
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    // Each probe gets a number of its own, so a test_delay from elsewhere or from an earlier probe
    // is not taken for this echo.
    probe.mut_test_delay().time = ++probe_;
    co_await send(probe);
    std::vector<kmr::Message> before;
    for (;;) {
      auto m = co_await read();
      // The connection ended before the echo; what had arrived until then is still returned.
      if (!m) break;
      if (m->has_test_delay() && m->test_delay().time == probe_) break;
      before.push_back(std::move(*m));
    }
    co_return before;
  }
  std::vector<std::string> subscribed_video() const {
    std::vector<std::string> out;
    // The result follows the registry's order of names, not the order of subscribing, and the
    // expected lists in the tests depend on that.
    for (const auto& name : registry_->service_names()) {
      if (is_video_service_name(name) && registry_->is_subscribed(name, conn_id_)) out.push_back(name);
    }
    return out;
  }

  std::shared_ptr<Server> registry_;
  std::shared_ptr<RegistryServices> services_;
  std::vector<kmr::DisplayInfo> displays_, cameras_;
  std::vector<std::string> screenshots_, resolutions_;
  std::optional<kmr::SupportedEncoding> supported_, usable_;
  std::shared_ptr<RecordingVoice> voice_ = std::make_shared<RecordingVoice>();
  std::shared_ptr<FakePrivacy> privacy_ = std::make_shared<FakePrivacy>();
  kmr::PeerInfo peer_info_;
  int64_t probe_ = 0;
  int32_t conn_id_ = 0;
  std::optional<ConnInner> cursor_subscriber_;
};

// Each session starts with monitor0 subscribed by the login. The add list extends that, sub keeps
// only what it lists of the subscribed ones, and set replaces it. Indices outside the two displays
// are left out with a warning, and if add or set holds no valid index, the subscription stays as
// it was.
TEST_F(WatchingConnectionTest, CaptureDisplaysKeepsValidIndicesAndTheFirstFilledListDecides) {
  struct Case {
    std::vector<int32_t> add, sub, set;
    std::vector<std::string> subscribed;
    const char* warning;  // nullptr: none
  };
  const std::vector<Case> cases{
      {{0, 7}, {}, {}, {"monitor0"}, "Ignore 1 invalid Monitor indices, available source count: 2"},
      {{1}, {}, {}, {"monitor0", "monitor1"}, nullptr},
      {{7}, {}, {}, {"monitor0"}, "Ignore 1 invalid Monitor indices, available source count: 2"},
      {{}, {}, {}, {}, nullptr},                               // every video service unsubscribed
      {{}, {}, {1}, {"monitor1"}, nullptr},                    // exactly the listed one
      {{}, {1, -1}, {}, {}, "Ignore 1 invalid"},               // sub [1] drops the unlisted monitor0
      {{}, {}, {9, 8}, {"monitor0"}, "Ignore 2 invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.subscribed));
    kmr_common::log::ScopedCapture logs;
    watch([&]() -> asio::awaitable<void> {
      co_await log_in();
      kmr::Misc misc;
      // All three lists are filled in for each row. An empty one counts as absent, but a message
      // with all three empty ends every video subscription.
      misc.mut_capture_displays().add = c.add;
      misc.mut_capture_displays().sub = c.sub;
      misc.mut_capture_displays().set = c.set;
      co_await send(misc_msg(std::move(misc)));
      co_await sync();
      // Read only after the echo, when the request has surely been handled.
      EXPECT_EQ(subscribed_video(), c.subscribed);
      peer_.reset();
    });
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(c.warning));
    } else {
      EXPECT_FALSE(logs.contains("invalid Monitor"));
    }
    // log_in() signs in with kTemporary, so it has to be the valid password again before the next
    // row.
    temporary_ = kTemporary;
  }
}

// The add brings the subscription to monitor0 and monitor1; sub [1] then drops monitor0, the one
// it does not name.
TEST_F(WatchingConnectionTest, SubOfOneOfTwoSubscribedDisplaysKeepsThatOne) {
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Misc add;
    add.mut_capture_displays().add = {1};
    co_await send(misc_msg(std::move(add)));
    kmr::Misc sub;
    sub.mut_capture_displays().sub = {1};
    co_await send(misc_msg(std::move(sub)));
    co_await sync();
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"monitor1"});
    peer_.reset();
  });
}

// For a peer before 1.2.4 a switch replaces the watched display, so 1.2.3 ends with monitor1
// alone. From 1.2.4 on the new display is added, and monitor0 stays subscribed as well.
TEST_F(WatchingConnectionTest, SwitchDisplayByPeerVersion) {
  struct Case {
    const char* version;
    std::vector<int32_t> displays;  // switched to, in order
    std::vector<std::string> subscribed;
    size_t notices;
  };
  const std::vector<Case> cases{
      {"1.2.3", {1}, {"monitor1"}, 0},
      {"1.2.4", {1}, {"monitor0", "monitor1"}, 0},
      {"1.5.5", {0}, {"monitor0"}, 1},  // the current one: the notice again, nothing else
      {"1.5.5", {2, -1}, {"monitor0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    watch([&]() -> asio::awaitable<void> {
      co_await log_in(c.version);
      for (int32_t d : c.displays) {
        kmr::Misc misc;
        misc.mut_switch_display().display = d;
        co_await send(misc_msg(std::move(misc)));
      }
      // Holds all that came ahead of the echo, so a notice caused by one of the switches has to be
      // in here.
      const auto before = co_await sync();
      EXPECT_EQ(static_cast<size_t>(std::count_if(before.begin(), before.end(), [](const kmr::Message& m) {
                  return m.has_misc() && m.misc().has_switch_display();
                })),
                c.notices);
      EXPECT_EQ(subscribed_video(), c.subscribed);
      peer_.reset();
    });
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, SwitchToAMissingDisplayIsRefusedWithTheSourceCount) {
  // With one display left, index 1 is the first invalid one.
  displays_.resize(1);
  kmr_common::log::ScopedCapture logs;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Misc misc;
    misc.mut_switch_display().display = 1;
    co_await send(misc_msg(std::move(misc)));
    co_await sync();
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"monitor0"});
    peer_.reset();
  });
  EXPECT_TRUE(logs.contains("Ignore switch to invalid monitor index 1, available 1"));
}

// Four requests in one session: one without a display goes to the current display 0, one names
// display 1, one has no size and is passed on as 0x0, and one rides on a display switch. With the
// keyboard disabled none of them reaches the display layer.
TEST_F(WatchingConnectionTest, ResolutionRequestsNeedTheKeyboardAndAScreenSession) {
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases{
      {{}, {"0:1280x720", "1:1024x768", "1:0x0", "1:800x600"}},
      {{{"enable-keyboard", "N"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.size());
    options_ = c.options;
    // The fixture lives through all rows, so the record of the previous session has to go.
    resolutions_.clear();
    watch([&]() -> asio::awaitable<void> {
      co_await log_in();
      kmr::Misc a;
      a.mut_change_resolution().width = 1280;
      a.mut_change_resolution().height = 720;
      co_await send(misc_msg(std::move(a)));
      kmr::Misc b;
      b.mut_change_display_resolution().display = 1;
      kmr::Resolution r;
      r.width = 1024;
      r.height = 768;
      b.mut_change_display_resolution().resolution.set(r);
      co_await send(misc_msg(std::move(b)));
      kmr::Misc back;  // no resolution: the default one
      back.mut_change_display_resolution().display = 1;
      co_await send(misc_msg(std::move(back)));
      kmr::Misc sw;  // a switch with a size changes the new display's mode
      sw.mut_switch_display().display = 1;
      sw.mut_switch_display().width = 800;
      sw.mut_switch_display().height = 600;
      co_await send(misc_msg(std::move(sw)));
      co_await sync();
      peer_.reset();
    });
    EXPECT_EQ(resolutions_, c.changes);
    temporary_ = kTemporary;
  }
}

// The sid goes out with the request and must come back unchanged in the answer, which is how the
// two are matched.
TEST_F(WatchingConnectionTest, ScreenshotRequestIsFiledAndAnsweredThroughTheOwnQueue) {
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Message shot;
    shot.mut_screenshot_request().display = 1;
    shot.mut_screenshot_request().sid = "s-1";
    co_await send(shot);
    // The answer comes back through the connection's own queue.
    std::optional<kmr::Message> got;
    // Messages of other kinds may come first and are skipped; five reads are the limit.
    for (int i = 0; i < 5 && !got; ++i) {
      auto m = co_await read();
      if (!m) break;
      if (m->has_screenshot_response()) got = std::move(m);
    }
    EXPECT_TRUE(got && got->screenshot_response().sid == "s-1");
    peer_.reset();
  });
  EXPECT_EQ(screenshots_, std::vector<std::string>{"monitor1 s-1"});
}

TEST_F(WatchingConnectionTest, CameraViewWatchesTheFirstCameraWithoutKeyboard) {
  cameras_ = {display(0, 0, 640, 480, 1.0)};
  watch([&]() -> asio::awaitable<void> {
    co_await log_in("1.5.5", true);
    // The peer is told of the one camera and not of the two screens that displays_ still holds.
    EXPECT_EQ(peer_info_.displays.size(), 1u);
    EXPECT_EQ(resolutions_of(peer_info_), "640x480 320x240");
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"camera0"});
    // Registered, so that a stop of the service tells the viewer too.
    EXPECT_TRUE(registry_->has_connection(conn_id_));
    kmr::Misc misc;  // a camera view changes no resolution
    misc.mut_change_resolution().width = 1280;
    misc.mut_change_resolution().height = 720;
    co_await send(misc_msg(std::move(misc)));
    kmr::Misc sw;
    // Camera 0 is the only one, so this switch is refused and camera0 stays subscribed.
    sw.mut_switch_display().display = 1;
    co_await send(misc_msg(std::move(sw)));
    co_await sync();
    EXPECT_EQ(subscribed_video(), std::vector<std::string>{"camera0"});
    peer_.reset();
  });
  EXPECT_TRUE(resolutions_.empty());
  // The end of the session removes the connection from the registry again.
  EXPECT_FALSE(registry_->has_connection(conn_id_));
}

// The event is changed in place: 1000 / 2 = 500 and 600 / 2 = 300, with 601 / 2 cut down to 300.
// It stays as it is for masks 3 and 4, for a point outside the display, for scale 1 and for an
// index past the list.
TEST(PointerScaling, PixelsOfAScaledDisplayBecomePoints) {
  const std::vector<kmr::DisplayInfo> ds{display(0, 0, 1920, 1080, 2.0), display(1920, 0, 1920, 1080, 1.0)};
  struct Case {
    int32_t mask, x, y;
    size_t index;
    int32_t want_x, want_y;
  };
  const std::vector<Case> cases{
      {1, 1000, 600, 0, 500, 300},
      {1, 1001, 601, 0, 500, 300},  // truncated
      {3, 1000, 600, 0, 1000, 600},  // wheel
      {4, 1000, 600, 0, 1000, 600},
      {2 | 8, 1000, 600, 0, 500, 300},
      {1, 2000, 600, 0, 2000, 600},  // outside the display
      {1, 1000, 600, 1, 1000, 600},  // scale 1
      {1, 1000, 600, 5, 1000, 600},  // no such display
  };
  for (const auto& c : cases) {
    kmr::MouseEvent e;
    e.mask = c.mask;
    e.x = c.x;
    e.y = c.y;
    scale_pointer_position(ds, e, c.index);
    EXPECT_EQ(std::pair(e.x, e.y), std::pair(c.want_x, c.want_y)) << c.mask << " " << c.x << " " << c.index;
  }
}

TEST(PointerScaling, CursorPicksTheFirstDisplayHoldingIt) {
  const std::vector<kmr::DisplayInfo> ds{display(0, 0, 1920, 1080, 1.0), display(1920, 0, 2560, 1440, 2.0)};
  EXPECT_EQ(display_at(ds, 2000, 100), std::optional<size_t>(1));  // (2000 - 1920) * 2 < 2560
  EXPECT_EQ(display_at(ds, 100, 100), std::optional<size_t>(0));
  // 1280 points times 2 is 2560, no longer less than the width, so the right edge does not belong
  // to the display.
  EXPECT_EQ(display_at(ds, 1920 + 1280, 100), std::nullopt);  // beyond the points of display 1
  EXPECT_EQ(display_at(ds, -1, 0), std::nullopt);
}

TEST_F(WatchingConnectionTest, LocalCursorOnAnotherDisplayIsFollowedWhileOneDisplayIsWatched) {
  struct Case {
    bool follow;  // the peer's follow-remote-cursor choice
    bool two_displays;
    int32_t x, y;
    std::optional<int32_t> followed;
  };
  // A notice needs three things at once: the peer asked to follow, one display is watched, and the
  // cursor is on another one. At x 2000 the cursor is 80 points into display 1; at x 100 it is on
  // display 0.
  const std::vector<Case> cases{
      {true, false, 2000, 100, 1},
      {true, false, 100, 100, std::nullopt},  // already on display 0
      {true, true, 2000, 100, std::nullopt},
      {false, false, 2000, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + (c.two_displays ? " two" : " one") + (c.follow ? " follow" : ""));
    // Emptied for each row, so that a value found later proves a subscription made in this
    // session.
    cursor_subscriber_.reset();
    watch([&]() -> asio::awaitable<void> {
      // The login is written out here because log_in() has no way to set the cursor options.
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      // Local cursor positions reach a connection that shows the remote cursor.
      m.mut_login_request().option.mut().show_remote_cursor = kmr::OptionMessage::BoolOption::Yes;
      if (c.follow) m.mut_login_request().option.mut().follow_remote_cursor = kmr::OptionMessage::BoolOption::Yes;
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      if (c.two_displays) {
        kmr::Misc misc;
        misc.mut_capture_displays().add = {1};
        co_await send(misc_msg(std::move(misc)));
      }
      // Lets the connection finish the subscriptions that follow the login before the tap is
      // looked at.
      co_await sync();
      EXPECT_TRUE(cursor_subscriber_.has_value());
      if (cursor_subscriber_) {
        kmr::Message pos;
        pos.mut_cursor_position().x = c.x;
        pos.mut_cursor_position().y = c.y;
        // Takes the same way as a position published by the real service: through the subscriber's
        // own queue and the connection's handling of outgoing messages.
        cursor_subscriber_->send(std::move(pos));
      }
      std::optional<int32_t> followed;
      for (const auto& g : co_await sync()) {
        if (g.has_misc() && g.misc().has_follow_current_display()) followed = g.misc().follow_current_display();
      }
      // Compares the absence of a notice too: no value is expected where nothing should be
      // followed.
      EXPECT_EQ(followed, c.followed);
      peer_.reset();
    });
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, ScaledMouseReachesTheInjector) {
  auto injector = std::make_shared<RecordingInjector>();
  env_.injector = injector;
  displays_ = {display(0, 0, 1920, 1080, 2.0)};
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    kmr::Message mouse;
    mouse.mut_mouse_event().mask = 1;
    mouse.mut_mouse_event().x = 1000;
    mouse.mut_mouse_event().y = 600;
    co_await send(mouse);
    // The reason to close follows the mouse event on the same stream, so by the time the peer sees
    // the end the event has been handled.
    co_await send(close_reason("bye"));
    EXPECT_TRUE(co_await peer_sees_end());
  });
  // x 1000 on a display with scale 2 becomes 500 points before the injector gets it.
  EXPECT_EQ(injector->events, std::vector<std::string>{"mouse 500"});
}

TEST_F(WatchingConnectionTest, EncodingUpdatesAreSentWhenACodecChanges) {
  kmr::SupportedEncoding base;
  base.vp8 = true;
  // Both abilities start out equal, so no difference is waiting to be sent when the session
  // begins.
  supported_ = base;
  usable_ = base;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    EXPECT_TRUE(peer_info_.encoding.has() && peer_info_.encoding.get().vp8);
    // The shown display's modes come with the login, before any switch.
    EXPECT_EQ(resolutions_of(peer_info_), "1920x1080 960x540");
    auto count_updates = [](const std::vector<kmr::Message>& ms) {
      return std::count_if(ms.begin(), ms.end(),
                           [](const kmr::Message& m) { return m.has_misc() && m.misc().has_supported_encoding(); });
    };
    kmr::CodecAbility i444;
    i444.vp9 = true;
    usable_->i444.set(i444);  // the 4:4:4 ability alone
    // One second is enough for the check to run, as the av1 step shows. A change of i444 alone
    // sends nothing, av1 sends one update, and a further second without a change sends none.
    co_await advance(1s);
    EXPECT_EQ(count_updates(co_await sync()), 0);
    usable_->av1 = true;
    co_await advance(1s);
    EXPECT_EQ(count_updates(co_await sync()), 1);
    co_await advance(1s);
    EXPECT_EQ(count_updates(co_await sync()), 0);
    peer_.reset();
  });
}

// The peer was told no encodings at login, so the usable av1 is not announced later either,
// although the same second brings an update in the test before.
TEST_F(WatchingConnectionTest, NoEncodingUpdateBeforeThePeerInformation) {
  kmr::SupportedEncoding e;
  e.av1 = true;
  usable_ = e;  // supported_ stays none: nothing was told at login
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    co_await advance(1s);
    for (const auto& m : co_await sync()) EXPECT_FALSE(m.has_misc() && m.misc().has_supported_encoding());
    peer_.reset();
  });
}

TEST_F(WatchingConnectionTest, VoiceCallDecisionsAndTheAttackGuard) {
  const auto path = use_cm_socket();
  // The manager has to be listening before the session starts, because the login is announced to
  // it.
  FakeCm cm(io_, path);
  kmr_common::log::ScopedCapture logs;
  // Taken before the session and compared exactly with the acknowledgement, which relies on the
  // test's clock standing still.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  watch([&]() -> asio::awaitable<void> {
    auto resp = co_await accepted_voice_call(cm);
    EXPECT_EQ(cm.count<ipc::data::VoiceCallIncoming>(), 1u);
    EXPECT_TRUE(resp && resp->has_voice_call_response());
    if (resp && resp->has_voice_call_response()) {
      EXPECT_TRUE(resp->voice_call_response().accepted);
      EXPECT_EQ(resp->voice_call_response().req_timestamp, 1234);
      EXPECT_EQ(resp->voice_call_response().ack_timestamp, now_ms);
    }
    // The call is already running, so this must neither start it again nor answer the peer twice;
    // it leaves just one line in the log.
    cm.send(ipc::Data{ipc::data::VoiceCallResponse{true}});  // a second decision
    kmr::Misc fmt;
    fmt.mut_audio_format().sample_rate = 48000;
    co_await send(misc_msg(std::move(fmt)));
    kmr::Message frame;
    frame.mut_audio_frame().data = kmr_common::Bytes(std::vector<uint8_t>{1, 2});
    co_await send(frame);
    kmr::Message hang_up;
    hang_up.mut_voice_call_request().is_connect = false;
    co_await send(hang_up);
    // The echo comes after the format, the frame and the hang-up have been handled, and no second
    // answer to the call may be among the messages.
    const auto between = co_await sync();
    for (const auto& m : between) EXPECT_FALSE(m.has_voice_call_response());
    for (int i = 0; i < 1000 && cm.count<ipc::data::CloseVoiceCall>() == 0; ++i) co_await settle();
    EXPECT_EQ(cm.count<ipc::data::StartVoiceCall>(), 1u);
    EXPECT_EQ(cm.count<ipc::data::CloseVoiceCall>(), 1u);
    peer_.reset();
  });
  cm.stop();
  EXPECT_EQ(logs.count("Possible a voice call attack."), 1u);
  // The order matters: accepting opens the input device, the format sets playback up, the frame is
  // played, and the hang-up first restarts the audio service without a device and then ends the
  // playback.
  EXPECT_EQ(voice_->events,
            (std::vector<std::string>{"restart Mic", "format 48000", "frame", "restart - replace", "playback ended"}));
}

TEST_F(WatchingConnectionTest, ALocalHangUpInTheManagerEndsThePeersCall) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  std::optional<kmr::VoiceCallRequest> hang_up;
  watch([&]() -> asio::awaitable<void> {
    auto resp = co_await accepted_voice_call(cm);
    EXPECT_TRUE(resp && resp->has_voice_call_response());
    // A close that starts in the manager reaches the peer as a voice call request with is_connect
    // false, the same message a peer sends to hang up.
    cm.send(ipc::Data{ipc::data::CloseVoiceCall{std::string()}});
    // Reads past other messages, and gives up after twenty or when the connection ends.
    for (int i = 0; i < 20 && !hang_up; ++i) {
      auto m = co_await read();
      if (!m) break;
      if (m->has_voice_call_request()) hang_up = m->voice_call_request();
    }
    peer_.reset();
  });
  cm.stop();
  ASSERT_TRUE(hang_up.has_value());
  EXPECT_FALSE(hang_up->is_connect);
  EXPECT_EQ(hang_up->req_timestamp, now_ms);
  // The peer sent no format, so no playback was started and no "playback ended" follows.
  EXPECT_EQ(voice_->events, (std::vector<std::string>{"restart Mic", "restart - replace"}));
}

TEST_F(WatchingConnectionTest, RefusedVoiceCallStillAnswersAndAudioWithoutPlaybackWarns) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  kmr_common::log::ScopedCapture logs;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    kmr::Message frame;
    frame.mut_audio_frame().data = kmr_common::Bytes(std::vector<uint8_t>{1});
    // Sent before any call exists: the frame is dropped with a warning, and the session goes on,
    // as the request after it shows.
    co_await send(frame);
    kmr::Message req;
    // The request carries no timestamp of its own, yet the answer has to hold one other than 0.
    req.mut_voice_call_request().is_connect = true;
    co_await send(req);
    co_await sync();
    for (int i = 0; i < 1000 && cm.count<ipc::data::VoiceCallIncoming>() == 0; ++i) co_await settle();
    cm.send(ipc::Data{ipc::data::VoiceCallResponse{false}});
    auto resp = co_await read();
    EXPECT_TRUE(resp && resp->has_voice_call_response() && !resp->voice_call_response().accepted &&
                resp->voice_call_response().req_timestamp != 0);
    peer_.reset();
  });
  cm.stop();
  EXPECT_TRUE(logs.contains("Processing audio frame without the voice call audio sender."));
  // Neither the stray frame nor the refused call may touch the audio service or open a playback.
  EXPECT_TRUE(voice_->events.empty());
}

TEST_F(WatchingConnectionTest, PrivacyModeAnswers) {
  using S = kmr::BackNotification::PrivacyModeState;
  using K = PrivacyModeLayer::TurnOn::Kind;
  // Each row is one toggle request. The first fields and the scripted layer answers set the scene,
  // state and details describe the notification the peer gets, and left_on is the layer's state
  // afterwards.
  struct Case {
    const char* name;
    bool file_transfer = false;
    bool permission = true;
    bool supported = true;
    PrivacyModeLayer::TurnOn turn_on;
    bool on;  // the request
    bool active = true;
    kmr_common::Status off_result;
    std::optional<S> state;  // none: no answer
    std::string details;
    bool left_on = false;
  };
  const std::string unsupported = "Privacy mode is not supported";
  // In the "on failed" row the fake is left half on by its error; left_on is false there, so the
  // connection has to turn the mode off again itself.
  const std::vector<Case> cases{
      // Out of a file transfer's scope: dropped before it is looked at, the connection stays.
      {"from a file transfer", true, true, true, {K::kDone, true, ""}, true, true, {}, std::nullopt, "", false},
      {"without permission", false, false, true, {K::kDone, true, ""}, true, true, {}, S::PrvOnFailedDenied, "", false},
      {"unsupported on", false, true, false, {}, true, true, {}, S::PrvNotSupported, unsupported, false},
      {"unsupported off", false, true, false, {}, false, true, {}, S::PrvNotSupported, unsupported, false},
      {"on", false, true, true, {K::kDone, true, ""}, true, true, {}, S::PrvOnSucceeded, "", true},
      {"on refused", false, true, true, {K::kDone, false, ""}, true, true, {}, S::PrvOnFailed, "", false},
      {"no implementation", false, true, true, {K::kNotSupported, false, ""}, true, true, {}, S::PrvOnFailed,
       "Not supported", false},
      {"on failed", false, true, true, {K::kError, false, "blackout failed"}, true, true, {}, S::PrvOnFailed,
       "blackout failed", false},
      {"off", false, true, true, {}, false, true, {}, S::PrvOffSucceeded, "", false},
      {"off, none active", false, true, true, {}, false, false, {}, S::PrvOffFailed, "Not supported", false},
      {"off failed", false, true, true, {}, false, true, kmr_common::make_error("stuck"), S::PrvOffFailed, "stuck",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so options and layer go back to their defaults. The layer is
    // overwritten in place because env_ holds the same pointer.
    options_.clear();
    if (!c.permission) options_["enable-privacy-mode"] = "N";
    *privacy_ = FakePrivacy();
    privacy_->is_supported = c.supported;
    privacy_->next = c.turn_on;
    privacy_->active = c.active;
    privacy_->off_result = c.off_result;
    watch([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      if (!c.permission) co_await read();  // the permission notice
      auto m = login(h, kTemporary);
      if (c.file_transfer) m.mut_login_request().set_file_transfer(kmr::FileTransfer());
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      kmr::Misc misc;
      misc.mut_toggle_privacy_mode().impl_key = "privacy_mode_impl_macos";
      misc.mut_toggle_privacy_mode().on = c.on;
      co_await send(misc_msg(std::move(misc)));
      const auto got = co_await sync();
      // Points into got, which must therefore live until the checks are done. If several
      // notifications came, the last one counts.
      const kmr::BackNotification* n = nullptr;
      for (const auto& g : got) {
        if (g.has_misc() && g.misc().has_back_notification()) n = &g.misc().back_notification();
      }
      // A fatal assertion would return from the function, which a coroutine does not allow, so the
      // pointer is tested again before it is used.
      EXPECT_EQ(n != nullptr, c.state.has_value());
      if (n && c.state) {
        EXPECT_EQ(n->privacy_mode_state(), *c.state);
        EXPECT_EQ(n->impl_key, "privacy_mode_impl_macos");
        // Compares just the start, so the real text may go on after it. An empty expectation would
        // match any text this way, hence the separate check for it.
        EXPECT_EQ(n->details.substr(0, c.details.size()), c.details);
        if (c.details.empty()) {
          EXPECT_EQ(n->details, "");
        }
      }
      EXPECT_EQ(privacy_->on, c.left_on);
      peer_.reset();
    });
    if (c.state == S::PrvOnSucceeded) {
      // The other connections are closed only after a successful start, and the layer is given
      // this connection's id for it.
      EXPECT_EQ(privacy_->closed_others_for, conn_id_);
    }
    if (!c.permission || !c.supported || c.file_transfer) {
      EXPECT_EQ(privacy_->turned_on_with, "");  // the layer was not asked
    }
    temporary_ = kTemporary;
  }
}

TEST_F(WatchingConnectionTest, TakingThePrivacyPermissionAwayTurnsTheHeldModeOff) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  privacy_->next = {PrivacyModeLayer::TurnOn::Kind::kDone, true, ""};
  std::vector<kmr::BackNotification::PrivacyModeState> states;
  watch([&]() -> asio::awaitable<void> {
    co_await log_in();
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    kmr::Misc misc;
    misc.mut_toggle_privacy_mode().on = true;
    co_await send(misc_msg(std::move(misc)));
    // The mode has to be on before the permission goes, or there would be nothing to turn off.
    // This also takes in the answer to the request, so the first state collected below comes from
    // the manager's step.
    co_await sync();
    cm.send(ipc::Data{ipc::data::SwitchPermission{"privacy_mode", false}});
    for (int i = 0; i < 20 && states.size() < 1; ++i) {
      auto m = co_await read();
      if (!m) break;
      if (m->has_misc() && m->misc().has_back_notification()) {
        states.push_back(m->misc().back_notification().privacy_mode_state());
      }
    }
    peer_.reset();
  });
  cm.stop();
  // The peer did not ask for this, so it is told PrvOffByPeer and not the PrvOffSucceeded that
  // answers a request of its own.
  EXPECT_EQ(states, (std::vector{kmr::BackNotification::PrivacyModeState::PrvOffByPeer}));
  EXPECT_FALSE(privacy_->on);
}

TEST_F(WatchingConnectionTest, OldPeersTogglePrivacyModeThroughTheirOptions) {
  struct Case {
    const char* version;
    kmr::OptionMessage::BoolOption privacy;
    std::optional<kmr::BackNotification::PrivacyModeState> answer;
  };
  using B = kmr::OptionMessage::BoolOption;
  using S = kmr::BackNotification::PrivacyModeState;
  // The option works up to 1.2.3 and is ignored from 1.2.4 on. The fake has a mode active by
  // default, so No succeeds without a Yes before it.
  const std::vector<Case> cases{
      {"1.2.3", B::Yes, S::PrvOnSucceeded},
      {"1.2.3", B::No, S::PrvOffSucceeded},
      {"1.2.4", B::Yes, std::nullopt},  // newer peers use the request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    *privacy_ = FakePrivacy();
    privacy_->next = {PrivacyModeLayer::TurnOn::Kind::kDone, true, ""};
    watch([&]() -> asio::awaitable<void> {
      co_await log_in(c.version);
      kmr::Misc misc;
      misc.mut_option().privacy_mode = c.privacy;
      co_await send(misc_msg(std::move(misc)));
      std::optional<S> answer;
      for (const auto& g : co_await sync()) {
        if (g.has_misc() && g.misc().has_back_notification()) {
          answer = g.misc().back_notification().privacy_mode_state();
          // An option names no implementation, so the key in the answer stays empty.
          EXPECT_EQ(g.misc().back_notification().impl_key, "");
        }
      }
      EXPECT_EQ(answer, c.answer);
      peer_.reset();
    });
    temporary_ = kTemporary;
  }
}

}  // namespace
}  // namespace marivolte::server::connection
