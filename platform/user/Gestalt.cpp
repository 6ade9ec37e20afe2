/*
 * Reads the environment anew at each version query, keeping no state, and reports a malformed
 * setting on stderr instead of falling back to the default.
 */
#include <CoreServices/CoreServices.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr SInt32 kDefaultSystemVersion = 0x1068;  // 10.6.8

// The version setting as a number; false when it is not 1-4 hex digits.
bool parseVersion(const std::string& text, SInt32* version) {
    std::string digits = text.compare(0, 2, "0x") == 0 ? text.substr(2) : text;
    // Four digits keep the value within 0xFFFF, so strtol cannot overflow. "0x1058" and "1058"
    // both give 0x1058, while a bare "0x" leaves no digits and fails.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *version = static_cast<SInt32>(std::strtol(digits.c_str(), nullptr, 16));
    return true;
}

}  // namespace

OSErr Gestalt(OSType selector, SInt32* response) {
    if (!response) return paramErr;
    if (selector != gestaltSystemVersion) return gestaltUndefSelectorErr;
    const char* setting = std::getenv("MUVX_SYSTEM_VERSION");
    if (!setting) {
        *response = kDefaultSystemVersion;
        return noErr;
    }
    if (!parseVersion(setting, response)) {
        std::fprintf(stderr, "Gestalt: MUVX_SYSTEM_VERSION \"%s\" is not a hexadecimal version\n",
                     setting);
        return gestaltUnknownErr;
    }
    return noErr;
}
