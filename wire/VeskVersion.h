// The fields of a version word, as the driver's version word (VeskControl.h)
// and the firmware loader's version words (VeskLoader.h) both lay them out:
// major in bits 28-24, minor 23-20, sub 19-16, build 15-0.
#pragma once

#include <cstdint>

namespace vesk {

constexpr uint32_t versionMajor(uint32_t w) { return w >> 24 & 0x1F; }
constexpr uint32_t versionMinor(uint32_t w) { return w >> 20 & 0xF; }
constexpr uint32_t versionSub(uint32_t w) { return w >> 16 & 0xF; }
constexpr uint32_t versionBuild(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t versionWord(uint32_t major, uint32_t minor, uint32_t sub, uint32_t build) {
    return major << 24 | minor << 20 | sub << 16 | build;
}

static_assert(versionMajor(versionWord(3, 5, 3, 8786)) == 3 && versionMinor(versionWord(3, 5, 3, 8786)) == 5 &&
                  versionSub(versionWord(3, 5, 3, 8786)) == 3 && versionBuild(versionWord(3, 5, 3, 8786)) == 8786,
              "version fields");

}  // namespace vesk
