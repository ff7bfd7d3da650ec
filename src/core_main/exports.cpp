// The exported C entry points of libmarivolte; their bodies live in the core's
// static libraries, which this file pulls in.
#include "core_main/entry.hpp"
#include "platform/delegate.hpp"
#include "ux/plain_exports.hpp"
#include "ux_ffi/frame.hpp"

namespace {
// Keeps the entry's object file in the link: nothing else in this library refers to it.
[[maybe_unused]] __attribute__((used)) bool (*const kEntry)() = &veltrano_core_main;
[[maybe_unused]] __attribute__((used)) void (*const kQuitHook)(void (*)(void)) = &veltrano_set_gui_quit_hook;
[[maybe_unused]] __attribute__((used)) void (*const kEndThreads)() = &veltrano_end_core_threads;
[[maybe_unused]] __attribute__((used)) const void* (*const kOpenModule)(const char*, const char*, bool, char*, size_t) =
    &veltrano_open_module;
// The application delegate's hooks.
[[maybe_unused]] __attribute__((used)) void (*const kOpenUrls)(const char* const*, size_t) = &handle_open_urls;
[[maybe_unused]] __attribute__((used)) bool (*const kReopen)() = &service_should_handle_reopen;
// The same for the bridge's frame, its generated entries and its plain exports.
[[maybe_unused]] __attribute__((used)) int (*const kBridge[])() = {&marivolte::ux_ffi::frame_anchor,
                                                                   &marivolte::ux_ffi::wire_anchor,
                                                                   &marivolte::ux::plain_exports_anchor};
}  // namespace
