#include "kmr_common/base/private_dirs.hpp"
#include "kmr_common/config/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

// A store gives up after this many taken temporary names; each name carries
// the nanosecond clock, so a clash means something else is very wrong.
constexpr unsigned kMaxTemporaryAttempts = 64;

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// fsync of a folder; file systems that cannot sync folders say EINVAL, which
// is no failure of ours.
bool sync_folder(const std::filesystem::path& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return true;
  return ::fsync(d.get()) == 0 || errno == EINVAL || errno == EROFS;
}

SettingsFileError fail(SettingsFileErrorKind k, std::error_code ec = {}) { return SettingsFileError{k, {}, ec}; }

}  // namespace

std::string SettingsFileError::text() const {
  switch (kind) {
    case SettingsFileErrorKind::bad_toml: return "Bad TOML data";
    case SettingsFileErrorKind::directory_creation: return "Failed to create directory";
    case SettingsFileErrorKind::load: return "Failed to load configuration file";
    case SettingsFileErrorKind::bad_directory: return "Bad configuration directory: " + detail;
    case SettingsFileErrorKind::serialize: return "Failed to serialize configuration data into TOML";
    case SettingsFileErrorKind::write: return "Failed to write configuration file";
    case SettingsFileErrorKind::read: return "Failed to read configuration file";
    case SettingsFileErrorKind::open: return "Failed to open configuration file";
    case SettingsFileErrorKind::permissions: return "Failed to set configuration file permissions";
  }
  return "Unknown settings file error";
}

FileResult<std::string> read_settings_text(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(SettingsFileErrorKind::load, last_error());
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SettingsFileErrorKind::read, last_error());
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    return fail(SettingsFileErrorKind::read, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

FileResult<toml::table> parse_settings_file(const std::filesystem::path& file) {
  auto text = read_settings_text(file);
  if (!text.ok()) return text.error();
  try {
    return toml::parse(text.value(), file.native());
  } catch (const toml::parse_error& e) {
    return SettingsFileError{SettingsFileErrorKind::bad_toml, std::string(e.description()), {}};
  }
}

void log_load_failure(const std::filesystem::path& file, const SettingsFileError& e) {
  if (e.is_not_found()) return;
  KMR_LOG_ERROR(logger, "Failed to load config '{}': {}", file.native(), e.text());
}

void log_store_failure(std::string_view suffix, const SettingsFileError& e) {
  KMR_LOG_ERROR(logger, "Failed to store {} config: {}", suffix, e.text());
}

bool may_store_over_unread(const std::filesystem::path& file, const SettingsFileError& e, std::string_view suffix,
                           LogThrottle& gate) {
  if (e.is_not_found()) return true;
  if (e.is_invalid_content()) {
    move_aside(file);
    return true;
  }
  if (auto line = gate.line("Failed to read config" + std::string(suffix) + "; skipping save: " + e.text())) {
    KMR_LOG_ERROR(logger, "{}", *line);
  }
  return false;
}

unsigned long current_thread_number() {
  static std::atomic<unsigned long> next{1};
  thread_local unsigned long mine = next.fetch_add(1);
  return mine;
}

std::filesystem::path temporary_store_path(const std::filesystem::path& target, unsigned attempt) {
  auto since_epoch = process_clock().system_now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Later attempts move the number on, so a clock that has not ticked still
  // gives a fresh name.
  unsigned long long n = ns > 0 ? static_cast<unsigned long long>(ns) + (attempt - 1) : attempt;
  std::string name = std::to_string(::getpid()) + "_" + std::to_string(current_thread_number()) + "_" +
                     std::to_string(n);
  return std::filesystem::path(target).replace_extension(name);
}

FileStatus write_settings_file(const std::filesystem::path& target, std::string_view text) {
  std::filesystem::path parent = target.parent_path();
  if (target.empty() || parent.empty() || target == target.root_path()) {
    return SettingsFileError{SettingsFileErrorKind::bad_directory, target.native() + " is a root or prefix", {}};
  }
  // The settings hold keys and password hashes: a folder made for them is 0700.
  if (auto made = make_private_dirs(parent); !made.ok()) {
    return fail(SettingsFileErrorKind::directory_creation, last_error());
  }

  std::filesystem::path temp;
  int raw = -1;
  for (unsigned attempt = 1; attempt <= kMaxTemporaryAttempts && raw < 0; ++attempt) {
    temp = temporary_store_path(target, attempt);
    // O_NOFOLLOW and O_EXCL: never write through a planted link or into a file
    // that someone else holds open.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return fail(SettingsFileErrorKind::open, last_error());
  }
  if (raw < 0) return fail(SettingsFileErrorKind::open, std::make_error_code(std::errc::file_exists));
  Fd fd(raw);
  auto discard = [&](SettingsFileErrorKind k, std::error_code why) {
    fd.close();
    ::unlink(temp.c_str());
    return fail(k, why);
  };

  if (::fchmod(fd.get(), 0600) != 0) return discard(SettingsFileErrorKind::permissions, last_error());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(SettingsFileErrorKind::write, last_error());
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename can make it the settings file,
  // or a crash may leave an empty file in place of the device identity.
  if (::fsync(fd.get()) != 0) return discard(SettingsFileErrorKind::write, last_error());
  if (fd.close() != 0) return discard(SettingsFileErrorKind::write, last_error());
  if (!sync_folder(parent)) return discard(SettingsFileErrorKind::write, last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(SettingsFileErrorKind::write, last_error());
  sync_folder(parent);  // makes the rename itself durable; the new file is in place either way
  return std::monostate{};
}

void move_aside(const std::filesystem::path& file) {
  std::filesystem::path bad = file;
  bad += ".bad";
  if (::rename(file.c_str(), bad.c_str()) == 0) {
    KMR_LOG_WARN(logger, "Moved unreadable settings file aside to '{}'", bad.native());
  }
}

}  // namespace kmr_common::config
