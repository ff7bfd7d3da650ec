// This build's version and build date, defined once for every text that
// shows them (--version, --build-date, the About tab, the manual page and the
// records a peer or server reads). The version is the project's in CMake;
// the date is the commit's (or SOURCE_DATE_EPOCH's), so two builds of one
// commit carry the same bytes. No dependency beyond the standard library.
#pragma once

#include <string_view>

namespace kmr_common {

// Dotted decimal, e.g. "1.5.5".
extern const std::string_view kBuildVersion;
// "YYYY-MM-DD HH:MM", UTC.
extern const std::string_view kBuildDate;

}  // namespace kmr_common
