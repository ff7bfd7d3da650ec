// Bodies of the file-transfer and terminal requests of a session, and of the
// session functions that only forward to the Session's own operations.
// Local listings run on the bridge worker; everything for the peer is queued
// on the session's command channel in call order.
#include <charconv>
#include <iostream>

#include "base/fs/listing.hpp"
#include "client/loop_files.hpp"
#include "common/dir_json.hpp"
#include "kmr_common/log/log.hpp"
#include "ui_session_interface/session.hpp"
#include "ux/bridge.hpp"
#include "ux/session_calls.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::ux_ffi"};
const kmr_common::log::Logger file_logger{"vuzadozedid::client::file_trait"};

Status file_command(const ux_ffi::SessionIdArg& id, client::FileCommand cmd) {
  return with_session(id, [&](Session& s) { s.send(client::session_command(std::move(cmd))); });
}

Status file_action(const ux_ffi::SessionIdArg& id, kmr::FileAction action) {
  return with_session(id, [&](Session& s) {
    kmr::Message m;
    m.set_file_action(std::move(action));
    s.send(std::move(m));
  });
}

Status terminal_action(const ux_ffi::SessionIdArg& id, kmr::TerminalAction action) {
  return with_session(id, [&](Session& s) {
    kmr::Message m;
    m.set_terminal_action(std::move(action));
    s.send(std::move(m));
  });
}

client::SendFiles send_files_of(int32_t act_id, std::string path, std::string to, int32_t file_num,
                                bool include_hidden, bool is_remote) {
  client::SendFiles c;
  c.id = act_id;
  c.file_type = client::FileType::Generic;
  c.path = std::move(path);
  c.to = std::move(to);
  c.file_num = file_num;
  c.include_hidden = include_hidden;
  c.is_remote = is_remote;
  return c;
}

}  // namespace

// ---- view settings and requests the Session carries out itself

Result<std::optional<std::string>> session_get_image_quality(ux_ffi::SessionIdArg session_id) {
  return stored<std::string>(session_id, [](auto& c) { return c.image_quality; });
}
Status session_set_image_quality(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_image_quality(value); });
}
Result<std::optional<std::vector<int32_t>>> session_get_custom_image_quality(ux_ffi::SessionIdArg session_id) {
  return stored<std::vector<int32_t>>(session_id, [](auto& c) { return c.custom_image_quality; });
}
Status session_set_custom_image_quality(ux_ffi::SessionIdArg session_id, int32_t value) {
  return with_session(session_id, [&](Session& s) { s.set_custom_image_quality(value); });
}
Status session_set_custom_fps(ux_ffi::SessionIdArg session_id, int32_t fps) {
  return with_session(session_id, [&](Session& s) { s.set_custom_fps(fps); });
}
Result<std::optional<std::string>> session_get_scroll_style(ux_ffi::SessionIdArg session_id) {
  return stored<std::string>(session_id, [](auto& c) { return c.scroll_style; });
}
Status session_set_scroll_style(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_scroll_style(value); });
}
Result<std::optional<int32_t>> session_get_edge_scroll_edge_thickness(ux_ffi::SessionIdArg session_id) {
  return stored<int32_t>(session_id, [](auto& c) { return c.edge_scroll_edge_thickness; });
}
Status session_set_edge_scroll_edge_thickness(ux_ffi::SessionIdArg session_id, int32_t value) {
  return with_session(session_id, [&](Session& s) { s.set_edge_scroll_edge_thickness(value); });
}
Result<std::optional<int32_t>> session_get_trackpad_speed(ux_ffi::SessionIdArg session_id) {
  return stored<int32_t>(session_id, [](auto& c) { return c.trackpad_speed; });
}
Status session_set_trackpad_speed(ux_ffi::SessionIdArg session_id, int32_t value) {
  return with_session(session_id, [&](Session& s) { s.set_trackpad_speed(value); });
}
Result<std::optional<std::string>> session_get_displays_as_individual_windows(ux_ffi::SessionIdArg session_id) {
  return stored<std::string>(session_id, [](auto& c) { return c.displays_as_individual_windows; });
}
Status session_set_displays_as_individual_windows(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_displays_as_individual_windows(value); });
}
Result<std::optional<std::string>> session_get_use_all_my_displays_for_the_remote_session(
    ux_ffi::SessionIdArg session_id) {
  return stored<std::string>(session_id, [](auto& c) { return c.use_all_my_displays_for_the_remote_session; });
}
Status session_set_use_all_my_displays_for_the_remote_session(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_use_all_my_displays_for_the_remote_session(value); });
}
Result<std::optional<bool>> session_get_remember(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s ? std::optional<bool>(s->get_remember()) : std::nullopt;
}
Result<bool> session_get_enable_trusted_devices(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s && s->get_enable_trusted_devices();
}
Result<std::string> session_alternative_codecs(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s ? s->alternative_codecs() : std::string();
}
Status session_add_port_forward(ux_ffi::SessionIdArg session_id, int32_t local_port, std::string remote_host,
                                int32_t remote_port) {
  return with_session(session_id, [&](Session& s) { s.add_port_forward(local_port, remote_host, remote_port); });
}
Status session_remove_port_forward(ux_ffi::SessionIdArg session_id, int32_t local_port) {
  return with_session(session_id, [&](Session& s) { s.remove_port_forward(local_port); });
}
Status session_restart_remote_device(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [&](Session& s) { s.restart_remote_device(); });
}
Status session_switch_sides(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [&](Session& s) {
    // The request waits up to about 2 s for the background server: on this
    // worker's own runtime, never on the session's loop.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, s.switch_sides(), boost::asio::detached);
    io.run();
  });
}
Status session_send_note(ux_ffi::SessionIdArg session_id, std::string note) {
  return with_session(session_id, [&](Session& s) { s.send_note(std::move(note)); });
}
Status session_send_pointer(ux_ffi::SessionIdArg session_id, std::string msg) {
  return with_session(session_id, [&](Session& s) { s.send_pointer(msg); });
}
Status session_printer_response(ux_ffi::SessionIdArg session_id, int32_t id, std::string path,
                                std::string printer_name) {
  return with_session(session_id, [&](Session& s) {
    if (auto r = s.printer_response(id, std::move(path), std::move(printer_name)); !r.ok()) {
      KMR_LOG_WARN(logger, "printer response: {}", r.error());
    }
  });
}

Result<ux_ffi::Value> session_get_cursor_shape(ux_ffi::SessionIdArg session_id, std::string id) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return ux_ffi::Value();
  auto s = find_session_by_id(session_id);
  if (!s) return ux_ffi::Value();
  auto kept = s->kept_cursors().get(n);  // a copy: decoded outside the table's lock
  if (!kept) return ux_ffi::Value();
  auto d = client::decode_cursor_data(*kept);
  if (!d.ok()) {
    KMR_LOG_WARN(logger, "Kept cursor {} failed to decode: {}", id, d.error());
    return ux_ffi::Value();
  }
  const auto colors = d->colors.span();
  return ux_ffi::Value(ux_ffi::ValueList{d->hotx, d->hoty, d->width, d->height,
                                         std::vector<uint8_t>(colors.begin(), colors.end())});
}

// ---- file transfer

Status session_read_remote_dir(ux_ffi::SessionIdArg session_id, std::string path, bool include_hidden) {
  kmr::FileAction a;
  auto& rd = a.mut_read_dir();
  rd.path = std::move(path);
  rd.include_hidden = include_hidden;
  return file_action(session_id, std::move(a));
}

Status session_read_remote_empty_dirs_recursive_sync(ux_ffi::SessionIdArg session_id, std::string path,
                                                     bool include_hidden) {
  kmr::FileAction a;
  auto& rd = a.mut_read_empty_dirs();
  rd.path = std::move(path);
  rd.include_hidden = include_hidden;
  return file_action(session_id, std::move(a));
}

Result<std::string> session_read_local_dir_sync(ux_ffi::SessionIdArg, std::string path, bool show_hidden) {
  auto fd = base::fs::read_dir(path, show_hidden);
  if (!fd.ok()) return std::string();
  return common::fd_to_json(fd->id, path, fd->entries);
}

Result<std::string> session_read_local_empty_dirs_recursive_sync(ux_ffi::SessionIdArg, std::string path,
                                                                 bool include_hidden) {
  auto dirs = base::fs::read_empty_dirs_recursive(path, include_hidden);
  if (!dirs.ok()) return std::string();
  return common::fds_to_json(*dirs);
}

Status session_send_files(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path, std::string to,
                          int32_t file_num, bool include_hidden, bool is_remote, bool) {
  return file_command(session_id,
                      send_files_of(act_id, std::move(path), std::move(to), file_num, include_hidden, is_remote));
}

Status session_add_job(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path, std::string to,
                       int32_t file_num, bool include_hidden, bool is_remote) {
  return file_command(session_id, client::AddJob{send_files_of(act_id, std::move(path), std::move(to), file_num,
                                                               include_hidden, is_remote)});
}

Status session_resume_job(ux_ffi::SessionIdArg session_id, int32_t act_id, bool is_remote) {
  return file_command(session_id, client::ResumeJob{act_id, is_remote});
}

Status session_cancel_job(ux_ffi::SessionIdArg session_id, int32_t act_id) {
  return file_command(session_id, client::CancelJob{act_id});
}

Status session_set_confirm_override_file(ux_ffi::SessionIdArg session_id, int32_t act_id, int32_t file_num,
                                         bool need_override, bool remember, bool is_upload) {
  return with_session(session_id, [&](Session& s) {
    KMR_LOG_INFO(file_logger, "confirm file transfer, job: {}, need_override: {}", act_id, need_override);
    s.send(client::session_command(client::SetConfirmOverrideFile{act_id, file_num, need_override, remember, is_upload}));
  });
}

Status session_remove_file(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path, int32_t file_num,
                           bool is_remote) {
  return file_command(session_id, client::RemoveFile{std::move(path), act_id, file_num, is_remote});
}

Status session_read_dir_to_remove_recursive(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path,
                                            bool is_remote, bool show_hidden) {
  return file_command(session_id, client::RemoveDirAll{act_id, std::move(path), is_remote, show_hidden});
}

Status session_remove_all_empty_dirs(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path,
                                     bool is_remote) {
  if (!is_remote) {
    (void)base::fs::remove_all_empty_dirs(path);  // dropped without a report
    return {};
  }
  return file_command(session_id, client::RemoveDir{act_id, std::move(path)});
}

Status session_create_dir(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path, bool is_remote) {
  return file_command(session_id, client::CreateDir{std::move(path), act_id, is_remote});
}

Status session_rename_file(ux_ffi::SessionIdArg session_id, int32_t act_id, std::string path, std::string new_name,
                           bool is_remote) {
  return file_command(session_id, client::RenameFile{act_id, std::move(path), std::move(new_name), is_remote});
}

Status session_load_last_transfer_jobs(ux_ffi::SessionIdArg session_id) {
  if (auto s = find_session_by_id(session_id)) {
    s->load_last_jobs();
  } else {
    std::cerr << "cannot load last transfer job from non-existed session. Please ensure session is connected "
                 "before calling load last transfer jobs."
              << std::endl;
  }
  return {};
}

// ---- terminal

Status session_open_terminal(ux_ffi::SessionIdArg session_id, int32_t terminal_id, uint32_t rows, uint32_t cols) {
  if (!find_session_by_id(session_id)) {
    KMR_LOG_ERROR(logger, "[ux_ffi] Session not found for session_id: {}", session_id_text(session_id));
    return {};
  }
  kmr::OpenTerminal o;
  o.terminal_id = terminal_id;
  o.rows = rows;
  o.cols = cols;
  kmr::TerminalAction a;
  a.set_open(std::move(o));
  return terminal_action(session_id, std::move(a));
}

Status session_send_terminal_input(ux_ffi::SessionIdArg session_id, int32_t terminal_id, std::string data) {
  kmr::TerminalData d;
  d.terminal_id = terminal_id;
  d.data = kmr_common::Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  d.compressed = false;
  kmr::TerminalAction a;
  a.set_data(std::move(d));
  return terminal_action(session_id, std::move(a));
}

Status session_resize_terminal(ux_ffi::SessionIdArg session_id, int32_t terminal_id, uint32_t rows, uint32_t cols) {
  kmr::ResizeTerminal r;
  r.terminal_id = terminal_id;
  r.rows = rows;
  r.cols = cols;
  kmr::TerminalAction a;
  a.set_resize(std::move(r));
  return terminal_action(session_id, std::move(a));
}

Status session_close_terminal(ux_ffi::SessionIdArg session_id, int32_t terminal_id) {
  kmr::CloseTerminal c;
  c.terminal_id = terminal_id;
  kmr::TerminalAction a;
  a.set_close(std::move(c));
  return terminal_action(session_id, std::move(a));
}

}  // namespace marivolte::ux::api
