// The firmware loader window of a Vesk interface's register block and the
// records its operations return. Shared by the device-access library and the
// bus simulator: this header is the one definition of it.
//
// Offsets are bytes from the register base. Every quadlet, text fields
// included, is converted like every register (VeskRegisters.h); the records
// below are host-order quadlets, texts read with vesk::textChar.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VeskVersion.h"

namespace vesk {

constexpr uint32_t FL_WINDOW = 0x100000;           // first word: read, not interpreted
constexpr uint32_t FL_OPCODE = 0x100004;
constexpr uint32_t FL_ERROR = 0x100008;
constexpr uint32_t FL_PROGRESS = 0x10000C;
constexpr uint32_t FL_CAPABILITIES = 0x100010;
constexpr uint32_t FL_DATA = 0x10002C;
constexpr uint32_t FL_DATA_SIZE = 4144;            // to 0x10105B
constexpr uint32_t FL_DATA_LIBRARY_SIZE = 4008;    // what the library uses of it
constexpr uint32_t FL_WINDOW_SIZE = FL_DATA + FL_DATA_SIZE - FL_WINDOW;
constexpr uint32_t FL_STATUS_BYTES = 12;           // opcode, error, progress in one read

constexpr uint32_t FL_OP_EXECUTE = 0x80000000u;
constexpr uint32_t FL_OP_CODE_MASK = 0x7FFFFFFFu;

enum FL_OP_ENUM : uint32_t {
    FL_OP_IMAGE_DESCRIPTOR = 0,
    FL_OP_IMAGE_DELETE = 1,
    FL_OP_IMAGE_CREATE = 2,
    FL_OP_UPLOAD_CHUNK = 3,
    FL_OP_UPLOAD_CHECKSUM = 4,
    FL_OP_RESET = 5,
    FL_OP_TEST = 6,
    FL_OP_FLASH_INFO = 7,
    FL_OP_MEMORY_READ = 8,
    FL_OP_RUNNING_VERSION = 10,
    FL_OP_APP_INFO = 12,
};

// Overall time-out of each operation, in milliseconds (reset is not waited for).
constexpr uint32_t flTimeoutMs(FL_OP_ENUM op) {
    switch (op) {
        case FL_OP_IMAGE_DELETE:
        case FL_OP_IMAGE_CREATE: return 20000;
        case FL_OP_UPLOAD_CHUNK: return 1000;
        case FL_OP_UPLOAD_CHECKSUM: return 4000;
        case FL_OP_TEST: return 8192;
        case FL_OP_FLASH_INFO:
        case FL_OP_MEMORY_READ: return 400;
        default: return 5000;
    }
}

// The progress word.
constexpr uint32_t FL_PROGRESS_VALID = 0x80000000u;
constexpr uint32_t kProgressTimeoutShift = 24;
constexpr uint32_t kProgressTimeoutMask = 0xF;
constexpr uint32_t kProgressTotalShift = 12;
constexpr uint32_t kProgressCountMask = 0xFFF;

constexpr uint32_t progressWord(uint32_t timeoutS, uint32_t total, uint32_t done) {
    return FL_PROGRESS_VALID | (timeoutS & kProgressTimeoutMask) << kProgressTimeoutShift |
           (total & kProgressCountMask) << kProgressTotalShift | (done & kProgressCountMask);
}
constexpr uint32_t progressTimeoutS(uint32_t w) { return w >> kProgressTimeoutShift & kProgressTimeoutMask; }
constexpr uint32_t progressTotal(uint32_t w) { return w >> kProgressTotalShift & kProgressCountMask; }
constexpr uint32_t progressDone(uint32_t w) { return w & kProgressCountMask; }

// Image names: the first 16 characters, zero-filled; 16 characters have no NUL.
constexpr uint32_t FL_IMAGE_NAME_SIZE = 16;
constexpr uint32_t FL_TEXT_SIZE = 64;

// Parameter quadlets of the operations that take them.
constexpr uint32_t FL_CREATE_PARAMETER_QUADLETS = 28;
constexpr uint32_t FL_TEST_PARAMETER_QUADLETS = 3;
constexpr uint32_t FL_TEST_FIRST_PARAMETER = 10;

struct FL_GET_IMAGE_DESC_RETURN {
    uint32_t name[FL_IMAGE_NAME_SIZE / 4];
    uint32_t flashAddress;
    uint32_t memoryAddress;
    uint32_t unused0;
    uint32_t entryPoint;
    uint32_t length;
    uint32_t unused1;
    uint32_t appInfoLastWord;  // what the application-info fallback takes as its last word
    uint32_t versionMajor;
    uint32_t versionMinor;
    uint32_t unused2;
    uint32_t text1[FL_TEXT_SIZE / 4];
    uint32_t text2[FL_TEXT_SIZE / 4];
};

struct FL_GET_APP_INFO_RETURN {
    uint32_t sdkVersion;
    uint32_t appVersion;
    uint32_t vendorId;
    uint32_t productId;
    uint32_t text1[FL_TEXT_SIZE / 4];
    uint32_t text2[FL_TEXT_SIZE / 4];
    uint32_t lastWord;
};

struct FL_RUNNING_VERSION_RETURN {
    uint32_t productId;
    uint32_t vendorId[2];  // 8 hexadecimal digits, NUL-terminated unless all 8 are digits
    uint32_t appVersionMajor;
    uint32_t appVersionMinor;
    uint32_t unused0;
    uint32_t unused1;
};

struct FL_FLASH_INFO_RETURN {
    uint32_t firstAddress;
    uint32_t endAddress;  // exclusive
    uint32_t sizeFactor1;
    uint32_t sizeFactor2;  // flash bytes = sizeFactor1 * sizeFactor2
};

static_assert(FL_WINDOW_SIZE == 0x105C, "loader window");
static_assert(FL_OPCODE + FL_STATUS_BYTES == FL_CAPABILITIES, "status words");
static_assert(sizeof(FL_GET_IMAGE_DESC_RETURN) == 184, "FL_GET_IMAGE_DESC_RETURN");
static_assert(offsetof(FL_GET_IMAGE_DESC_RETURN, flashAddress) == 0x10 &&
                  offsetof(FL_GET_IMAGE_DESC_RETURN, entryPoint) == 0x1C &&
                  offsetof(FL_GET_IMAGE_DESC_RETURN, length) == 0x20 &&
                  offsetof(FL_GET_IMAGE_DESC_RETURN, appInfoLastWord) == 0x28 &&
                  offsetof(FL_GET_IMAGE_DESC_RETURN, versionMajor) == 0x2C &&
                  offsetof(FL_GET_IMAGE_DESC_RETURN, text1) == 0x38 &&
                  offsetof(FL_GET_IMAGE_DESC_RETURN, text2) == 0x78,
              "FL_GET_IMAGE_DESC_RETURN fields");
static_assert(sizeof(FL_GET_APP_INFO_RETURN) == 148, "FL_GET_APP_INFO_RETURN");
static_assert(offsetof(FL_GET_APP_INFO_RETURN, text1) == 0x10 &&
                  offsetof(FL_GET_APP_INFO_RETURN, text2) == 0x50 &&
                  offsetof(FL_GET_APP_INFO_RETURN, lastWord) == 0x90,
              "FL_GET_APP_INFO_RETURN fields");
static_assert(sizeof(FL_RUNNING_VERSION_RETURN) == 28 &&
                  offsetof(FL_RUNNING_VERSION_RETURN, vendorId) == 0x04 &&
                  offsetof(FL_RUNNING_VERSION_RETURN, appVersionMajor) == 0x0C,
              "FL_RUNNING_VERSION_RETURN");
static_assert(sizeof(FL_FLASH_INFO_RETURN) == 16, "FL_FLASH_INFO_RETURN");
static_assert(FL_CREATE_PARAMETER_QUADLETS * 4 <= FL_DATA_LIBRARY_SIZE, "create parameters");
static_assert(progressWord(2, 10, 5) == 0x8200A005u, "progress word");

}  // namespace vesk
