/*
 * Prints where()'s line; the default argument makes this file the caller's place.
 */
#include <cstdio>
#include <source_location>
#include <string>

std::string where(std::source_location at = std::source_location::current());

int main() { std::puts(where().c_str()); }
