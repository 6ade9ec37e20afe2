// The fields of a Vesk-family interface's GUID (its node's unique ID): the
// vendor in bits 63-40, the chip family in 39-32, the product in 31-22 and
// the serial in 21-0. Shared by the driver, the panel and the simulator:
// this header is the one place a GUID is taken apart or put together.
#pragma once

#include <cstdint>

namespace vesk {

constexpr uint32_t kGuidVendorShift = 40;
constexpr uint32_t kGuidVendorMask = 0xFFFFFF;
constexpr uint32_t kGuidFamilyShift = 32;
constexpr uint32_t kGuidFamilyMask = 0xFF;
constexpr uint32_t kGuidProductShift = 22;
constexpr uint32_t kGuidProductMask = 0x3FF;
constexpr uint32_t kGuidSerialMask = 0x3FFFFF;

// The family the driver drives, and its one product.
constexpr uint32_t kGuidFamilyVesk = 4;
constexpr uint32_t kGuidProductMuvX16 = 0;

inline constexpr uint32_t guidVendor(uint64_t guid) { return uint32_t(guid >> kGuidVendorShift) & kGuidVendorMask; }
inline constexpr uint32_t guidFamily(uint64_t guid) { return uint32_t(guid >> kGuidFamilyShift) & kGuidFamilyMask; }
inline constexpr uint32_t guidProduct(uint64_t guid) {
    return uint32_t(guid >> kGuidProductShift) & kGuidProductMask;
}
inline constexpr uint32_t guidSerial(uint64_t guid) { return uint32_t(guid) & kGuidSerialMask; }

// Each field cut to its bits.
inline constexpr uint64_t makeGuid(uint32_t vendor, uint32_t family, uint32_t product, uint32_t serial) {
    return uint64_t(vendor & kGuidVendorMask) << kGuidVendorShift |
           uint64_t(family & kGuidFamilyMask) << kGuidFamilyShift |
           uint64_t(product & kGuidProductMask) << kGuidProductShift | (serial & kGuidSerialMask);
}

static_assert(guidVendor(makeGuid(0x0A11CE, kGuidFamilyVesk, 0x3FF, 1)) == 0x0A11CE &&
                  guidFamily(makeGuid(0x0A11CE, kGuidFamilyVesk, 0x3FF, 1)) == kGuidFamilyVesk &&
                  guidProduct(makeGuid(0x0A11CE, kGuidFamilyVesk, 0x3FF, 1)) == 0x3FF &&
                  guidSerial(makeGuid(0x0A11CE, kGuidFamilyVesk, 0x3FF, 1)) == 1,
              "GUID fields");
static_assert(makeGuid(0xFFFFFF, 0xFF, 0x3FF, 0x3FFFFF) == ~0ull, "the fields fill the GUID");

}  // namespace vesk
