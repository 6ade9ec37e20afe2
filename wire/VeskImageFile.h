// Firmware image files: the two marker texts that announce an image's
// application info and the two forms that info takes after them. Where a
// reader looks for the markers is its own rule; this header decodes what it
// finds there. Shared by the library's image-file reader and the simulated
// loader, which finds the running application's info in its flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VeskLoader.h"

namespace vesk {

constexpr char kImageBinaryMarker[] = "B3F35591-997E-43dc-92BC-0904EFE8BC2B";
constexpr char kImageTextMarker[] = "56448A3A-77AB-4631-A34D-5CD917EE4B24";
constexpr size_t kImageMarkerSize = sizeof kImageBinaryMarker - 1;

// Positions count from the end of the token before the marker's own (0 for
// the first token) plus the marker's index in its token, so that a marker
// after one blank counts from that blank.
//
// Binary form: 37 bytes on from that position, the first 144 bytes of
// FL_GET_APP_INFO_RETURN (no last word), its quadlets little-endian.
constexpr size_t kImageBinaryInfoGap = kImageMarkerSize + 1;
constexpr size_t kImageBinaryInfoSize = offsetof(FL_GET_APP_INFO_RETURN, lastWord);

// Text form: a block from that position, with NUL-terminated hexadecimal
// fields at fixed offsets.
constexpr size_t kImageTextBlockSize = 67;
constexpr size_t kImageTextSdkMajor = 36;
constexpr size_t kImageTextSdkMinor = 41;
constexpr size_t kImageTextVendorId = 46;
constexpr size_t kImageTextProductId = 53;
constexpr size_t kImageTextAppMajor = 57;
constexpr size_t kImageTextAppMinor = 62;

inline uint32_t loadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Bytes a file lacks are given as zero.
inline FL_GET_APP_INFO_RETURN appInfoFromBinary(const uint8_t (&bytes)[kImageBinaryInfoSize]) {
    uint32_t words[sizeof(FL_GET_APP_INFO_RETURN) / 4] = {};
    for (size_t i = 0; i < kImageBinaryInfoSize / 4; ++i) words[i] = loadLE32(bytes + 4 * i);
    FL_GET_APP_INFO_RETURN info;
    std::memcpy(&info, words, sizeof info);
    return info;
}

// The hexadecimal digits from `at` up to the first NUL or other character, at
// most to the block's end; a value past 32 bits gives 0.
inline uint32_t imageTextField(const uint8_t (&block)[kImageTextBlockSize], size_t at) {
    uint64_t value = 0;
    for (size_t i = at; i < kImageTextBlockSize; ++i) {
        uint8_t c = block[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        value = value << 4 | digit;
        if (value > UINT32_MAX) return 0;
    }
    return uint32_t(value);
}

// The texts and the last word stay 0 in this form.
inline FL_GET_APP_INFO_RETURN appInfoFromText(const uint8_t (&block)[kImageTextBlockSize]) {
    FL_GET_APP_INFO_RETURN info{};
    info.sdkVersion = imageTextField(block, kImageTextSdkMajor) << 24 | imageTextField(block, kImageTextSdkMinor) << 20;
    info.vendorId = imageTextField(block, kImageTextVendorId);
    info.productId = imageTextField(block, kImageTextProductId);
    info.appVersion = imageTextField(block, kImageTextAppMajor) << 24 | imageTextField(block, kImageTextAppMinor) << 20;
    return info;
}

static_assert(sizeof kImageTextMarker == sizeof kImageBinaryMarker, "markers");
static_assert(kImageMarkerSize == 36 && kImageBinaryInfoSize == 144, "image file layout");
static_assert(kImageTextAppMinor < kImageTextBlockSize, "text block");

}  // namespace vesk
