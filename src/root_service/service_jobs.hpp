// The installed application's two jobs: the root daemon (a system unit that
// runs <install root>/libexec/veltrano/service) and the background server of every
// graphical session (a user unit that runs `<app> --server`), the embedded
// templates they come from, and their install and uninstall.
//
// "Installed" is the presence of both unit files; nothing is cached. A user's
// process installs or removes through `pkexec <installed exe>
// --install-service` (or --uninstall-service), which does the root part:
// units written atomically, the console user's settings copied for root, the
// daemon enabled and restarted, the agent enabled for every user. /etc and
// /root are taken below the system root, which only a test moves.
//
// Threading: the install with prompt and the uninstall without sync run on
// owned worker threads (common/thread_entries.hpp); everything else on the
// caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"

namespace marivolte::root_service {

// "agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt",
// "update.scpt" (exact names); nothing for any other name.
std::optional<std::string_view> embedded_resource(std::string_view name);
// The resource with the application's names filled in.
std::optional<std::string> embedded_resource_text(std::string_view name);

// "com.dovrent.veltrano" for the installed executable, else nothing.
std::optional<std::string> main_bundle_identifier();
// The template words of a text replaced by the running client's names.
std::string correct_app_name(std::string_view text);

// APP_NAME in lower case + "-service.service" and "-server.service". The
// install and uninstall also stop, disable and remove the units of earlier
// versions, named ORG + "." + APP_NAME + "_service.service" and
// "_server.service".
std::string daemon_unit_name();
std::string agent_unit_name();
// Below the system root: etc/systemd/system/<daemon unit>, etc/systemd/user/<agent unit>.
std::filesystem::path daemon_unit_path();
std::filesystem::path agent_unit_path();
// The unit texts for this install root and application name.
std::string daemon_unit_text();
std::string agent_unit_text();

// Both units through write_file_atomic (the daemon's first; its error stops
// the agent's).
kmr_common::Status write_units();
bool units_installed();

struct ConsoleUser {
  uint32_t uid = 0;
  std::filesystem::path home;
};

// What the install and uninstall use of the process; tests replace members.
struct JobsEnv {
  std::shared_ptr<platform::SystemCommands> commands;
  std::function<bool()> systemd_present;
  std::function<bool()> is_root;
  // The user whose settings root takes over; nothing when nobody is at the console.
  std::function<std::optional<ConsoleUser>()> console_user;
  std::function<kmr_common::Status(const std::string& link)> send_url;
  std::function<kmr_common::Status(const std::string& key, const std::string& value)> set_option;
  std::function<void(std::chrono::milliseconds)> pause;
  // Ends the application (quit_gui).
  std::function<void()> quit;
};
JobsEnv process_jobs_env();

// Without prompt: units_installed(). With prompt: starts the install on a
// worker and answers false at once; without systemd it says so and does nothing.
bool install_service(bool prompt, JobsEnv env = process_jobs_env());
// Why an install with prompt cannot work here (no systemd, no pkexec); ok when it can.
kmr_common::Status install_service_possible(const JobsEnv& env = process_jobs_env());
// The root part of the install (`--install-service`); an error unless both
// units are in place afterwards, the daemon could be enabled and, when the
// console user's settings were copied, a new daemon process was seen after
// the restart (else the copy's record names nobody).
kmr_common::Status install_service_as_root(JobsEnv env = process_jobs_env());
// False when not installed (nothing runs); else removes the jobs (on this
// thread with sync, else on a worker), tells the main window and the
// background server, and quits the application; true.
bool uninstall_service(bool show_new_window, bool sync, JobsEnv env = process_jobs_env());

namespace testing {
// Takes /etc and /root below `root` in this process; nothing: back to "/".
void set_system_root(std::optional<std::filesystem::path> root);
}  // namespace testing
std::filesystem::path system_root();

}  // namespace marivolte::root_service
