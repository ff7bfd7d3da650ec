// The shell programs of the user-side update and their AppleScript form.
#include "updater/update_scripts.hpp"

namespace marivolte::updater {

namespace resources {
// resources/: what both user-side root programs share (it sets APP, SOURCE,
// SHA, APP_BUNDLE and VERIFIED_TEMPLATE first and defines rollback()), the
// plain program's body, and the one stop loop of every update program.
extern const std::string_view k_update_common_sh;
extern const std::string_view k_plain_update_sh;
extern const std::string_view k_end_processes_sh;
}  // namespace resources

std::string with_shared_functions(std::string_view program) {
  std::string out(program);
  const std::string_view mark = "#END_PROCESSES#\n";
  if (const size_t at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), resources::k_end_processes_sh);
  return out;
}

std::string update_common_shell() { return with_shared_functions(resources::k_update_common_sh); }

std::string with_common_shell(std::string_view body, bool escaped) {
  std::string out(body);
  const std::string common = escaped ? apple_script_escape(update_common_shell()) : update_common_shell();
  const std::string_view mark = "#UPDATE_COMMON#\n";
  if (const size_t at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), common);
  return out;
}

std::string apple_script_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> shell_of_apple_script(std::string_view script) {
  constexpr std::string_view open = "set update_sh to \"";
  const size_t start = script.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = start + open.size(); i < script.size(); ++i) {
    if (script[i] == '"') return out;
    if (script[i] == '\\') {
      if (++i == script.size()) return std::nullopt;
    }
    out += script[i];
  }
  return std::nullopt;
}

std::string plain_update_shell() { return with_common_shell(resources::k_plain_update_sh, false); }

std::string plain_update_apple_script() {
  return "on run {app_name, cur_pid, source_path, user_name, restore_owner, expected_sha256, expected_bundle_id}\n"
         "\tset update_sh to \"" +
         apple_script_escape(plain_update_shell()) +
         "\"\n"
         "\tdo shell script \"/bin/bash -c \" & quoted form of update_sh & \" veltrano-update \" & quoted form of "
         "app_name & \" \" & quoted form of cur_pid & \" \" & quoted form of source_path & \" \" & quoted form of "
         "user_name & \" \" & quoted form of restore_owner & \" \" & quoted form of expected_sha256 & \" \" & quoted "
         "form of expected_bundle_id with prompt (app_name & \" yeni sürüme güncellenecek.\") with administrator "
         "privileges\n"
         "end run\n";
}

std::string relaunch_program() {
  return "exec </dev/null >/dev/null 2>&1\n"
         "poll_interval=0.1\n"
         "while /bin/kill -0 \"$1\" 2>/dev/null; do\n"
         "  /bin/sleep \"$poll_interval\"\n"
         "done\n"
         "if ! output=$(/usr/bin/open -n \"$2\" 2>&1); then\n"
         "  /usr/bin/logger -t \"$0\" \"Failed to relaunch updated app: $output\"\n"
         "  exit 1\n"
         "fi\n";
}

}  // namespace marivolte::updater
