// The common load and store frames of every settings file.
//
// Loading reads the whole file as UTF-8, parses it as TOML and hands the top
// table to the record's reader; a missing file gives the defaults silently,
// any other failure the defaults and one error line. Storing writes the whole
// record to a fresh temporary file (O_EXCL, 0600), syncs it, renames it over
// the target and syncs the folder, so a reader or a crash sees either the old
// or the new file. Several processes may store the same file; the last rename
// wins. No locks here: callers hold their record's lock.
#pragma once

#include <toml++/toml.h>

#include <cassert>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"

namespace kmr_common::config {

enum class SettingsFileErrorKind {
  bad_toml,
  directory_creation,
  load,
  bad_directory,
  serialize,
  write,
  read,
  open,
  permissions,
};

struct SettingsFileError {
  SettingsFileErrorKind kind;
  std::string detail;     // bad directory: the detail text; otherwise for debugging only
  std::error_code system;  // the system error behind load, read, open, write
  // The text every log line shows.
  std::string text() const;
  bool is_not_found() const {
    return kind == SettingsFileErrorKind::load && system == std::errc::no_such_file_or_directory;
  }
  // Not TOML for the record, or not UTF-8: the file is there but unusable.
  bool is_invalid_content() const {
    return kind == SettingsFileErrorKind::bad_toml ||
           (kind == SettingsFileErrorKind::read && system == std::errc::illegal_byte_sequence);
  }
  Error to_error() const { return make_error(text()); }
};

// A value or a SettingsFileError (the frames need the kind, not only the text).
template <class T>
class [[nodiscard]] FileResult {
 public:
  FileResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}                 // NOLINT
  FileResult(SettingsFileError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const SettingsFileError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, SettingsFileError> v_;
};
using FileStatus = FileResult<std::monostate>;

// Open, read and UTF-8-check a settings file.
FileResult<std::string> read_settings_text(const std::filesystem::path& file);
// read_settings_text, then parse it as TOML.
FileResult<toml::table> parse_settings_file(const std::filesystem::path& file);

// The whole read without logging: reader is Result<T>(const toml::table&);
// a reader error counts as bad TOML.
template <class T, class Reader>
FileResult<T> read_settings_file(const std::filesystem::path& file, Reader&& reader) {
  auto table = parse_settings_file(file);
  if (!table.ok()) return table.error();
  Result<T> r = reader(table.value());
  if (!r.ok()) return SettingsFileError{SettingsFileErrorKind::bad_toml, r.error(), {}};
  return std::move(r).value();
}

// Logs "Failed to load config '<path>': <text>" unless the file is missing.
void log_load_failure(const std::filesystem::path& file, const SettingsFileError& e);
// Logs "Failed to store <suffix> config: <text>".
void log_store_failure(std::string_view suffix, const SettingsFileError& e);

// The common load frame: the record, or its defaults on any failure.
template <class T, class Reader>
T load_settings_file(const std::filesystem::path& file, Reader&& reader) {
  auto r = read_settings_file<T>(file, std::forward<Reader>(reader));
  if (r.ok()) return std::move(r).value();
  log_load_failure(file, r.error());
  return T{};
}

// Writes text as the whole content of target (steps of the store frame).
FileStatus write_settings_file(const std::filesystem::path& target, std::string_view text);

// The common store frame: writer is Result<std::string>(const T&); a writer
// error counts as serialise.
template <class T, class Writer>
FileStatus store_settings_file(const std::filesystem::path& target, const T& record, Writer&& writer) {
  Result<std::string> text = writer(record);
  if (!text.ok()) return SettingsFileError{SettingsFileErrorKind::serialize, text.error(), {}};
  return write_settings_file(target, text.value());
}

// Moves an unusable file to "<file>.bad" so that a store of defaults does not
// destroy what a person may still recover (replaces an older ".bad").
void move_aside(const std::filesystem::path& file);

// A store that first reads the file it replaces decides from the read's
// failure whether it may write: a missing file, yes; content that cannot be
// read as the record, yes, after moving it aside; any other failure (EACCES,
// EIO, ...) no, with "Failed to read config<suffix>; skipping save: " through
// `gate`: the file may hold an identity or grants that a write would destroy.
bool may_store_over_unread(const std::filesystem::path& file, const SettingsFileError& e, std::string_view suffix,
                           LogThrottle& gate);

// The longest file name common file systems take, and the most that the
// temporary name of a store adds to the target's name without its extension:
// "." + pid (10 digits) + "_" + thread number (20) + "_" + clock count (20).
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kMaxTemporarySuffixBytes = 53;

// The temporary path of one store attempt (attempts count from 1), and the
// process-unique number of the calling thread that it carries.
std::filesystem::path temporary_store_path(const std::filesystem::path& target, unsigned attempt);
unsigned long current_thread_number();

}  // namespace kmr_common::config
