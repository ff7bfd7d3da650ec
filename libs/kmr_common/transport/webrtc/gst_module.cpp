// The GStreamer module (libmarivolte_gst.so): GstPeers over gst_peer.cpp's
// webrtcbin peers. Every peer and channel handed to the core is wrapped in a
// guard, so a failure comes back as an error, never as an exception.
#include <exception>

#include "kmr_common/module/shared_module.hpp"
#include "kmr_common/transport/webrtc/gst_peer_impl.hpp"

namespace kmr_common::webrtc {

Result<std::shared_ptr<PeerConnection>> create_gst_peer(const PeerSettings& settings,
                                                        boost::asio::any_io_executor strand,
                                                        std::vector<std::string>& warnings);

namespace {

std::string what_of(const char* what, const std::exception* e) {
  return std::string(what) + " failed" + (e ? std::string(": ") + e->what() : std::string());
}

// Runs f; an exception becomes fallback(text).
template <class F, class G>
auto guarded(const char* what, F&& f, G&& fallback) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fallback(what_of(what, &e));
  } catch (...) {
    return fallback(what_of(what, nullptr));
  }
}
template <class F>
auto guarded(const char* what, F&& f) noexcept -> decltype(f()) {
  return guarded(what, std::forward<F>(f), [](std::string text) -> decltype(f()) { return make_error(text); });
}
template <class F, class T>
T guarded_or(F&& f, T fallback) noexcept {
  return guarded("", std::forward<F>(f), [&](const std::string&) { return fallback; });
}
template <class F>
void guarded_void(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

class GuardedChannel final : public DataChannel::Impl {
 public:
  explicit GuardedChannel(std::shared_ptr<DataChannel::Impl> in) : in_(std::move(in)) {}
  std::string label() const override { return guarded_or([&] { return in_->label(); }, std::string()); }
  bool ordered_and_reliable() const override {
    return guarded_or([&] { return in_->ordered_and_reliable(); }, false);
  }
  bool is_open() const override { return guarded_or([&] { return in_->is_open(); }, false); }
  uint64_t buffered_amount() const override {
    return guarded_or([&] { return in_->buffered_amount(); }, uint64_t{0});
  }
  void set_on_open(std::function<void()> f) override { guarded_void([&] { in_->set_on_open(std::move(f)); }); }
  void set_on_close(std::function<void()> f) override { guarded_void([&] { in_->set_on_close(std::move(f)); }); }
  void set_on_message(std::function<void(Bytes)> f) override {
    guarded_void([&] { in_->set_on_message(std::move(f)); });
  }
  void set_on_buffered_low(uint64_t threshold, std::function<void()> f) override {
    guarded_void([&] { in_->set_on_buffered_low(threshold, std::move(f)); });
  }
  Status send(std::span<const uint8_t> message) override {
    return guarded("data channel send", [&] { return in_->send(message); });
  }
  void close() override { guarded_void([&] { in_->close(); }); }

 private:
  std::shared_ptr<DataChannel::Impl> in_;
};

std::shared_ptr<DataChannel> guard_channel(const std::shared_ptr<DataChannel>& ch) {
  if (!ch) return ch;
  return std::make_shared<DataChannel>(std::make_shared<GuardedChannel>(PeerConnectionMaker::impl_of(*ch)));
}

class GuardedPeer final : public PeerConnection::Impl {
 public:
  explicit GuardedPeer(std::shared_ptr<PeerConnection> in)
      : in_(std::move(in)), impl_(PeerConnectionMaker::impl_of(*in_)) {}
  void set_handlers(PeerConnection::Handlers h) override {
    guarded_void([&] {
      if (h.on_data_channel) {
        h.on_data_channel = [f = std::move(h.on_data_channel)](std::shared_ptr<DataChannel> ch) {
          f(guard_channel(ch));
        };
      }
      impl_->set_handlers(std::move(h));
    });
  }
  void clear_candidate_handler() override { guarded_void([&] { impl_->clear_candidate_handler(); }); }
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override {
    return guarded("creating a data channel", [&]() -> Result<std::shared_ptr<DataChannel>> {
      KMR_TRY_ASSIGN(auto ch, impl_->create_data_channel(label));
      return guard_channel(ch);
    });
  }
  Result<SessionDescription> create_offer() override {
    return guarded("create-offer", [&] { return impl_->create_offer(); });
  }
  Result<SessionDescription> create_answer() override {
    return guarded("create-answer", [&] { return impl_->create_answer(); });
  }
  Status set_local_description(const SessionDescription& d) override {
    return guarded("set-local-description", [&] { return impl_->set_local_description(d); });
  }
  Status set_remote_description(const SessionDescription& d) override {
    return guarded("set-remote-description", [&] { return impl_->set_remote_description(d); });
  }
  Status add_ice_candidate(const CandidateInit& c) override {
    return guarded("add-ice-candidate", [&] { return impl_->add_ice_candidate(c); });
  }
  std::optional<SessionDescription> local_description() const override {
    return guarded_or([&] { return impl_->local_description(); }, std::optional<SessionDescription>());
  }
  std::optional<SessionDescription> remote_description() const override {
    return guarded_or([&] { return impl_->remote_description(); }, std::optional<SessionDescription>());
  }
  std::optional<bool> selected_pair_relayed() override {
    return guarded_or([&] { return impl_->selected_pair_relayed(); }, std::optional<bool>());
  }
  Status close() override {
    return guarded("stopping the pipeline", [&] { return impl_->close(); });
  }

 private:
  std::shared_ptr<PeerConnection> in_;  // keeps the webrtcbin peer
  std::shared_ptr<PeerConnection::Impl> impl_;
};

class Peers final : public GstPeers {
 public:
  Result<std::shared_ptr<PeerConnection>> create(const PeerSettings& settings, boost::asio::any_io_executor strand,
                                                 std::vector<std::string>& warnings) const override {
    return guarded("creating a webrtcbin peer connection", [&]() -> Result<std::shared_ptr<PeerConnection>> {
      KMR_TRY_ASSIGN(auto peer, create_gst_peer(settings, std::move(strand), warnings));
      return PeerConnectionMaker::make(std::make_shared<GuardedPeer>(std::move(peer)));
    });
  }
};

}  // namespace
}  // namespace kmr_common::webrtc

extern "C" __attribute__((visibility("default"))) const void* veltrano_gst_peers(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const kmr_common::webrtc::Peers peers;
  return &peers;
}
