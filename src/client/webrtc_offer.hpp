// The program's WebRTC offer for a connection attempt: an offering
// WebRtcStream (the "ice-servers" option read anew) behind the attempt's
// WebRtcOffer interface (client/reach.hpp).
//
// The attempt, its WebRTC leg and the ICE bridge share one offer. The bridge
// runs from start_ice_bridge() until the offer goes; a session the leg never
// handed out is closed then too, on the WebRTC runtime (a stream that was
// handed out is closed by its Stream). Used on the session's runtime.
#pragma once

#include "client/reach.hpp"

namespace marivolte::client {

WebRtcOfferFactory webrtc_offer_of_the_program();

}  // namespace marivolte::client
