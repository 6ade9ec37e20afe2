#include "VeskFlashLoader.h"

#include <algorithm>

#include "FwTypes.h"
#include "VeskRegisters.h"

namespace platform::sim {
namespace {

using namespace vesk;

// Error words the simulated loader answers.
constexpr uint32_t kNoSuchImage = 1;
constexpr uint32_t kNameTaken = 2;
constexpr uint32_t kFlashFull = 3;
constexpr uint32_t kUnknownOperation = 4;
constexpr uint32_t kBadParameters = 5;

constexpr uint32_t kFlashAlign = 0x1000;

const VeskLoaderScript kDefaultScript{};

}  // namespace

VeskFlashLoader::VeskFlashLoader(const VeskLoaderConfig& config)
    : config_(config), words_(FL_WINDOW_SIZE / 4, 0), images_(config.images) {
    reset();
}

bool VeskFlashLoader::contains(uint64_t offset, uint64_t length) {
    return offset >= FL_WINDOW && offset + length <= uint64_t(FL_WINDOW) + FL_WINDOW_SIZE;
}

bool VeskFlashLoader::overlaps(uint64_t offset, uint64_t length) {
    return offset < uint64_t(FL_WINDOW) + FL_WINDOW_SIZE && FL_WINDOW < offset + length;
}

void VeskFlashLoader::reset() {
    std::fill(words_.begin(), words_.end(), 0);
    word(FL_CAPABILITIES) = config_.capabilities;
}

void VeskFlashLoader::rebooted() { reset(); }

void VeskFlashLoader::read(uint32_t offset, uint8_t* out, uint32_t length) const {
    for (uint32_t q = 0; q < length; q += 4) storeBE32(out + q, word(offset + q));
}

bool VeskFlashLoader::write(uint32_t offset, const uint8_t* in, uint32_t length,
                            std::optional<uint32_t>& started) {
    started.reset();
    for (uint32_t q = 0; q < length; q += 4) {
        uint32_t at = offset + q;
        if (at != FL_OPCODE && at < FL_DATA) return false;
    }
    if (executing()) {
        // The loader runs one operation: a second caller's words land in the
        // middle of it, which is what callers must never let happen.
        ++interleaved_;
        for (uint32_t q = 0; q < length; q += 4) {
            if (offset + q != FL_OPCODE) word(offset + q) = loadBE32(in + q);
        }
        return true;
    }
    for (uint32_t q = 0; q < length; q += 4) {
        uint32_t value = loadBE32(in + q);
        word(offset + q) = value;
        if (offset + q == FL_OPCODE && (value & FL_OP_EXECUTE)) {
            word(FL_ERROR) = 0;
            word(FL_PROGRESS) = 0;
            started = value & FL_OP_CODE_MASK;
        }
    }
    return true;
}

const VeskLoaderScript& VeskFlashLoader::script(uint32_t op) const {
    for (const auto& [code, s] : config_.scripts) {
        if (code == op) return s;
    }
    return kDefaultScript;
}

bool VeskFlashLoader::executing() const { return word(FL_OPCODE) & FL_OP_EXECUTE; }

void VeskFlashLoader::showProgress(uint32_t w) {
    if (executing()) word(FL_PROGRESS) = w;
}

void VeskFlashLoader::finish() {
    if (!executing()) return;
    uint32_t op = word(FL_OPCODE) & FL_OP_CODE_MASK;
    uint32_t scripted = script(op).error;
    word(FL_ERROR) = scripted != 0 ? scripted : run(op);
    word(FL_OPCODE) = op;
}

uint32_t VeskFlashLoader::run(uint32_t op) {
    switch (op) {
        case FL_OP_IMAGE_DESCRIPTOR: return describe();
        case FL_OP_IMAGE_DELETE: return remove();
        case FL_OP_IMAGE_CREATE: return create();
        case FL_OP_TEST: return test();
        case FL_OP_RUNNING_VERSION: {
            FL_RUNNING_VERSION_RETURN r{};
            r.productId = config_.productId;
            putText(r.vendorId, sizeof r.vendorId, config_.runningVendorHex);
            r.appVersionMajor = versionMajor(config_.appVersion);
            r.appVersionMinor = versionMinor(config_.appVersion);
            putRecord(r);
            return 0;
        }
        case FL_OP_APP_INFO: {
            FL_GET_APP_INFO_RETURN r{};
            r.sdkVersion = config_.sdkVersion;
            r.appVersion = config_.appVersion;
            r.vendorId = config_.vendorId;
            r.productId = config_.productId;
            putText(r.text1, sizeof r.text1, config_.appText1);
            putText(r.text2, sizeof r.text2, config_.appText2);
            r.lastWord = config_.appLastWord;
            putRecord(r);
            return 0;
        }
        default: return kUnknownOperation;
    }
}

uint32_t VeskFlashLoader::describe() {
    uint32_t index = data()[0];
    if (index >= images_.size()) return kNoSuchImage;
    const VeskLoaderImage& image = images_[index];
    FL_GET_IMAGE_DESC_RETURN r{};
    putText(r.name, sizeof r.name, image.name);
    r.flashAddress = image.flashAddress;
    r.memoryAddress = image.memoryAddress;
    r.entryPoint = image.entryPoint;
    r.length = image.length;
    r.appInfoLastWord = image.appInfoLastWord;
    r.versionMajor = image.versionMajor;
    r.versionMinor = image.versionMinor;
    putText(r.text1, sizeof r.text1, image.text1);
    putText(r.text2, sizeof r.text2, image.text2);
    putRecord(r);
    return 0;
}

uint32_t VeskFlashLoader::remove() {
    std::string wanted = name(data());
    auto it = std::find_if(images_.begin(), images_.end(),
                           [&](const VeskLoaderImage& i) { return i.name == wanted; });
    if (it == images_.end()) return kNoSuchImage;
    images_.erase(it);
    return 0;
}

uint32_t VeskFlashLoader::create() {
    const uint32_t* d = data();
    VeskLoaderImage image;
    image.length = d[0];
    image.memoryAddress = d[1];
    image.entryPoint = d[2];
    image.name = name(d + 3);
    if (image.name.empty()) return kBadParameters;
    auto it = std::find_if(images_.begin(), images_.end(),
                           [&](const VeskLoaderImage& i) { return i.name == image.name; });
    if (it != images_.end()) {
        if (config_.capabilities == 0) return kNameTaken;
        images_.erase(it);
    }
    if (images_.size() >= kMaxLoaderImages) return kFlashFull;
    uint64_t end = 0;
    for (const VeskLoaderImage& i : images_) end = std::max<uint64_t>(end, uint64_t(i.flashAddress) + i.length);
    end = (end + kFlashAlign - 1) / kFlashAlign * kFlashAlign;
    if (end + image.length > UINT32_MAX) return kFlashFull;
    image.flashAddress = uint32_t(end);
    images_.push_back(image);
    return 0;
}

uint32_t VeskFlashLoader::test() {
    const uint32_t* d = data();
    if (d[0] != FL_TEST_FIRST_PARAMETER) return kBadParameters;
    lastTestMode_ = d[1];
    return 0;
}

void VeskFlashLoader::putText(uint32_t* field, size_t bytes, const std::string& text) {
    for (size_t i = 0; i < bytes; ++i) setTextChar(field, i, i < text.size() ? text[i] : '\0');
}

std::string VeskFlashLoader::name(const uint32_t* field) const {
    std::string s;
    for (size_t i = 0; i < FL_IMAGE_NAME_SIZE; ++i) {
        char c = textChar(field, i);
        if (c == '\0') break;
        s += c;
    }
    return s;
}

}  // namespace platform::sim
