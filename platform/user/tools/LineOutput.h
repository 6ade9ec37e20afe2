// What lsbom and pkgutil print: one name a line, each as it stands. A line
// ends only at a newline, so a name holding one would read as two names;
// such a name is refused rather than printed, and its tool fails.
#pragma once

#include <string>
#include <vector>

namespace platform::receipts {

// Prints every name that holds no newline and, on standard error, names each
// one refused. False when a name was refused or the output could not be
// written.
bool printLines(const char* tool, const std::vector<std::string>& names);

}  // namespace platform::receipts
