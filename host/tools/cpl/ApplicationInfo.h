// The control panel's name, as its windows and boxes are titled, and its
// version, which the Info tab also gives for the library it ships with.
#pragma once

namespace cpl {

constexpr const char* kApplicationName = "MUV X";
constexpr const char* kApplicationVersion = "3.5.3.8786";

}  // namespace cpl
