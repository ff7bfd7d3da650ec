#include "kmr_common/transport/webrtc/gst_channel.hpp"

#include <mutex>

#include "kmr_common/transport/webrtc/gst_peer_impl.hpp"
#include "kmr_common/transport/webrtc/gst_signals.hpp"

namespace kmr_common::webrtc {

namespace {
namespace asio = boost::asio;
}  // namespace

struct GstChannel final : DataChannel::Impl {
  GstWebRTCDataChannel* ch = nullptr;
  asio::any_io_executor strand;
  std::mutex mu;
  std::function<void()> on_open, on_close, on_low;
  std::function<void(Bytes)> on_message;
  bool connected = false;

  std::string label() const override;
  bool ordered_and_reliable() const override;
  bool is_open() const override;
  uint64_t buffered_amount() const override;
  void set_on_open(std::function<void()> f) override;
  void set_on_close(std::function<void()> f) override;
  void set_on_message(std::function<void(Bytes)> f) override;
  void set_on_buffered_low(uint64_t threshold, std::function<void()> f) override;
  Status send(std::span<const uint8_t> message) override;
  void close() override;

  ~GstChannel() override {
    if (!ch) return;
    disconnect(ch, &GstChannel::open_cb, &GstChannel::close_cb, &GstChannel::data_cb, &GstChannel::string_cb,
               &GstChannel::low_cb);
    g_object_unref(ch);
  }

  template <auto Member>
  static void fire(GstChannel& s) {
    std::function<void()> f;
    {
      std::lock_guard lk(s.mu);
      f = s.*Member;
    }
    if (f) f();
  }
  static void open_cb(GstWebRTCDataChannel*, gpointer d) {
    post_to<GstChannel>(d, [](GstChannel& s) { fire<&GstChannel::on_open>(s); });
  }
  static void close_cb(GstWebRTCDataChannel*, gpointer d) {
    post_to<GstChannel>(d, [](GstChannel& s) { fire<&GstChannel::on_close>(s); });
  }
  static void low_cb(GstWebRTCDataChannel*, gpointer d) {
    post_to<GstChannel>(d, [](GstChannel& s) { fire<&GstChannel::on_low>(s); });
  }
  static void deliver(gpointer d, Bytes b) {
    post_to<GstChannel>(d, [b = std::move(b)](GstChannel& s) mutable {
      std::function<void(Bytes)> f;
      {
        std::lock_guard lk(s.mu);
        f = s.on_message;
      }
      if (f) f(std::move(b));
    });
  }
  static void data_cb(GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
    gsize n = 0;
    const auto* p = bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
    deliver(d, n ? Bytes(p, n) : Bytes());
  }
  static void string_cb(GstWebRTCDataChannel*, gchar* text, gpointer d) {
    deliver(d, text ? Bytes::from_string(text) : Bytes());
  }
};

std::shared_ptr<DataChannel> wrap_channel(GstWebRTCDataChannel* ch, const asio::any_io_executor& strand) {
  auto impl = std::make_shared<GstChannel>();
  impl->ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  impl->strand = strand;
  connect(ch, "on-open", &GstChannel::open_cb, impl, strand);
  connect(ch, "on-close", &GstChannel::close_cb, impl, strand);
  connect(ch, "on-message-data", &GstChannel::data_cb, impl, strand);
  connect(ch, "on-message-string", &GstChannel::string_cb, impl, strand);
  connect(ch, "on-buffered-amount-low", &GstChannel::low_cb, impl, strand);
  return std::make_shared<DataChannel>(std::move(impl));
}

std::string GstChannel::label() const {
  gchar* raw = nullptr;
  g_object_get(ch, "label", &raw, nullptr);
  GTextPtr t(raw);
  return t ? std::string(t.get()) : std::string();
}

bool GstChannel::ordered_and_reliable() const {
  gboolean ordered = FALSE;
  gint max_retransmits = -1;
  gint max_lifetime = -1;
  g_object_get(ch, "ordered", &ordered, "max-retransmits", &max_retransmits, "max-packet-lifetime",
               &max_lifetime, nullptr);
  return ordered && max_retransmits < 0 && max_lifetime < 0;
}

bool GstChannel::is_open() const {
  GstWebRTCDataChannelState st{};
  g_object_get(ch, "ready-state", &st, nullptr);
  return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

uint64_t GstChannel::buffered_amount() const {
  guint64 n = 0;
  g_object_get(ch, "buffered-amount", &n, nullptr);
  return n;
}

void GstChannel::set_on_open(std::function<void()> f) {
  {
    std::lock_guard lk(mu);
    on_open = f;
  }
  if (f && is_open()) asio::post(strand, std::move(f));
}

void GstChannel::set_on_close(std::function<void()> f) {
  std::lock_guard lk(mu);
  on_close = std::move(f);
}

void GstChannel::set_on_message(std::function<void(Bytes)> f) {
  std::lock_guard lk(mu);
  on_message = std::move(f);
}

void GstChannel::set_on_buffered_low(uint64_t threshold, std::function<void()> f) {
  {
    std::lock_guard lk(mu);
    on_low = std::move(f);
  }
  g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(threshold), nullptr);
}

Status GstChannel::send(std::span<const uint8_t> message) {
  GBytes* b = g_bytes_new(message.data(), message.size());
  GError* raw = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(ch, b, &raw);
  g_bytes_unref(b);
  GErrorPtr e(raw);
  if (!ok) return make_error(std::string("data channel send failed: ") + (e ? e->message : "channel not open"));
  return ok_status();
}

void GstChannel::close() { gst_webrtc_data_channel_close(ch); }

}  // namespace kmr_common::webrtc
