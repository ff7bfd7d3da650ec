// Helpers of the session loop's dispatch of peer messages (the dispatch
// itself is IoLoop::handle_msg_from_peer, io_loop.hpp): the codec named by a
// video frame.
// Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"

namespace marivolte::client {

// "VP9", "H264", "H265", "VP8", "AV1"; none for raw pictures.
std::optional<std::string> video_codec_format(const kmr::VideoFrame& frame);

}  // namespace marivolte::client
