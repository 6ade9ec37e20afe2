// Boot arguments. On this machine the boot argument `name` is the
// environment variable of that name in capitals (muvx_simd: MUVX_SIMD),
// read by the process that plays the kernel.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>

// Copies the argument's text, cut to size - 1 bytes and terminated, into
// value; false when the argument is not set. Only the text form is kept.
inline bool PE_parse_boot_argn(const char* name, void* value, int size) {
    char variable[64];
    size_t n = 0;
    for (; name[n] && n + 1 < sizeof variable; ++n)
        variable[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[n])));
    variable[n] = '\0';
    const char* text = name[n] ? nullptr : std::getenv(variable);
    if (!text || size <= 0) return false;
    char* out = static_cast<char*>(value);
    std::strncpy(out, text, size_t(size) - 1);
    out[size - 1] = '\0';
    return true;
}
