// WebRTC signalling texts exchanged through the rendezvous server: the
// endpoint ("webrtc://" + Base64 of the compact JSON session description with
// sorted keys, candidate lines removed), one JSON text per ICE candidate, and
// the DTLS fingerprint read from an SDP text.
//
// Pure functions, safe on any thread; every input may come from a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace kmr_common::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
// A data-channel session's description is a few KiB; the caps keep a text
// from a peer or a server from feeding megabytes to the WebRTC stack.
inline constexpr size_t kMaxEndpointBytes = size_t{64} << 10;
inline constexpr size_t kMaxCandidateJsonBytes = 4096;

// A session description: type "offer", "pranswer", "answer", "rollback" or
// "Unspecified", and the SDP text.
struct SessionDescription {
  std::string type;
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The W3C RTCIceCandidateInit members.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

bool is_webrtc_endpoint(std::string_view target);

std::string make_endpoint(std::string_view type, std::string_view sdp, bool relay_only);
// Drops "a=candidate:" and "a=end-of-candidates" lines and ends every line in CRLF.
std::string strip_candidate_lines(std::string_view sdp);
std::string endpoint_from_description(const SessionDescription& d, bool relay_only);

// The decoded JSON text (strict Base64: exact padding, zero trailing bits);
// at most kMaxEndpointBytes of endpoint.
Result<std::string> parse_endpoint(std::string_view endpoint);
// The JSON text as a description with "type" and "sdp" (other members ignored).
Result<SessionDescription> parse_description_json(std::string_view json);
bool endpoint_allows_all_ice(std::string_view endpoint);

// Compact JSON with the members in W3C order; absent values are null.
std::string candidate_to_json(const CandidateInit& c);
// An object (duplicate members refused) or an array of exactly four values;
// at most kMaxCandidateJsonBytes.
Result<CandidateInit> parse_candidate_json(std::string_view json);

// The first session-level fingerprint with a value, else that of the first
// application media section that has one.
Result<std::string> sdp_fingerprint(std::string_view sdp);
// The first a=ice-ufrag value (session or media level), or empty.
std::string sdp_ice_ufrag(std::string_view sdp);

}  // namespace kmr_common::webrtc
