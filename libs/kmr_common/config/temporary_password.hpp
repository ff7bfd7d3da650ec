// The temporary (one-time) password and the access modes read from options.
//
// The password lives only in this process's memory, in a cell behind a
// read-write lock made on first use; update replaces it (generated before the
// lock is taken). The mode readers read the main options anew on every call.
// Any thread.
#pragma once

#include <string>

namespace kmr_common::config {

enum class ApproveMode { Both = 0, Password = 1, Click = 2 };

namespace password_security {

std::string generate_temporary_password();
void update_temporary_password();
std::string temporary_password();
bool temporary_enabled();
bool permanent_enabled();
bool has_valid_password();
ApproveMode approve_mode();
bool hide_cm();

}  // namespace password_security

// Forgets the cell (tests).
void reset_temporary_password();

}  // namespace kmr_common::config
