// A webrtcbin data channel behind DataChannel: its callbacks run on the
// peer's strand; the channel holds its own reference to the GStreamer object.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "kmr_common/transport/webrtc/gst_peer.hpp"

namespace kmr_common::webrtc {

std::shared_ptr<DataChannel> wrap_channel(GstWebRTCDataChannel* ch, const boost::asio::any_io_executor& strand);

}  // namespace kmr_common::webrtc
