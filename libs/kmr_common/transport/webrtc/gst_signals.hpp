// What the webrtcbin peer and its data channels share: owners of the GLib
// objects they get, and the signal glue that runs each GStreamer callback on
// the object's strand, and never after the object is gone.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>

namespace kmr_common::webrtc {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GFreeText {
  void operator()(gchar* s) const { g_free(s); }
};
using GTextPtr = std::unique_ptr<gchar, GFreeText>;

// Signal user data: freed by GLib once the handler is disconnected and no
// emission still runs it, so a late GStreamer thread never sees freed memory.
template <class Impl>
struct Anchor {
  std::weak_ptr<Impl> self;
  boost::asio::any_io_executor strand;
};

template <class Impl>
void free_anchor(gpointer data, GClosure*) {
  delete static_cast<Anchor<Impl>*>(data);
}

// Posts f(impl) onto the strand; nothing runs once the object is gone.
template <class Impl, class F>
void post_to(gpointer data, F f) {
  auto* a = static_cast<Anchor<Impl>*>(data);
  boost::asio::post(a->strand, [w = a->self, f = std::move(f)]() mutable {
    if (auto s = w.lock()) f(*s);
  });
}

template <class Impl, class Fn>
void connect(gpointer instance, const char* signal, Fn fn, const std::shared_ptr<Impl>& self,
             const boost::asio::any_io_executor& strand) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(fn), new Anchor<Impl>{self, strand},
                        &free_anchor<Impl>, GConnectFlags{});
}

// Takes the handlers `fns` off `instance`; GLib frees their anchors once no
// emission still runs them.
template <class... Fn>
void disconnect(gpointer instance, Fn... fns) {
  (g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(fns),
                                        nullptr),
   ...);
}

}  // namespace kmr_common::webrtc
