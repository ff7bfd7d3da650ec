// Log bridges of the hardware codec layer: the native code's lines
// (dadodur_log, tagged "[TAG] message") and FFmpeg's own lines (through
// init_av_log's callback) go into the core's log; FFmpeg's "Could not find
// ref with POC" error raises the missing-reference flag of the codec context
// that logged it, which that H.265 decoder takes after its decode call.
//
// Thread-safe: FFmpeg may log from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
// level 0 error, 1 warn, 2 info, 3 debug, 4 trace; others and non-UTF-8 dropped.
void dadodur_log(int32_t level, const char* message);
// FFmpeg level (AV_LOG_*) and one formatted line; no codec context known.
void dadodur_av_log_callback(int32_t level, const char* message);
}

namespace dadodur {

// Sets FFmpeg's level to AV_LOG_ERROR and installs the bridge; once per process.
void init_av_log();

// The bridge with the codec context FFmpeg passed (the key of the flag).
void handle_av_log(const void* avcl, int32_t level, const char* message);

// The flag is kept per codec context, so one decoder's missing reference is
// never taken by another decoder of the process.
void set_missing_reference_flag(const void* codec_ctx);
bool take_missing_reference_flag(const void* codec_ctx);
// Forgets a context's flag (when its decoder is freed, so a reused address starts clean).
void forget_missing_reference_flag(const void* codec_ctx);

// "[TAG] message" through dadodur_log.
void native_log(int32_t level, std::string_view tag, std::string_view message);
inline void native_error(std::string_view tag, std::string_view m) { native_log(0, tag, m); }
inline void native_warn(std::string_view tag, std::string_view m) { native_log(1, tag, m); }
inline void native_info(std::string_view tag, std::string_view m) { native_log(2, tag, m); }
inline void native_debug(std::string_view tag, std::string_view m) { native_log(3, tag, m); }

// av_strerror into a 64-byte buffer.
std::string av_error_text(int code);

}  // namespace dadodur
