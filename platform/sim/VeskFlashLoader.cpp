#include "VeskFlashLoader.h"

#include <algorithm>
#include <cstdio>

#include "FwTypes.h"
#include "VeskImageFile.h"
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
constexpr uint32_t kPastFlash = 6;
// Answered when commit() fails, after the image table and the flash bytes have already been
// changed in memory.
constexpr uint32_t kFlashWriteFailed = 7;

constexpr uint32_t kMaxChunk = 1024;
constexpr uint32_t kReadParameterQuadlets = 2;
// The parameters stay in front of the bytes read, so a read can fill only the rest of the data
// area.
constexpr uint32_t kMaxRead = FL_DATA_SIZE - 4 * kReadParameterQuadlets;

// Space and the range from tab to carriage return, tested directly so that the locale has no say.
bool blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the info of a marker at `at` starts, counted as image files are laid
// out for: from the end of the token before the marker's own, plus the
// marker's index in its token (the first token counts from 0).
size_t infoStart(const uint8_t* image, size_t at) {
    // The first walk finds the start of the marker's own token, the second skips the blanks before
    // it. Both stop at 0, so a marker in the first token needs no special case.
    size_t token = at;
    while (token > 0 && !blank(image[token - 1])) --token;
    size_t previousEnd = token;
    while (previousEnd > 0 && blank(image[previousEnd - 1])) --previousEnd;
    // For "AB  xyMARK" the marker is at 6, its token starts at 4 and the previous one ends at 2,
    // which gives 2 + (6 - 4) = 4. The result lies before the marker by the number of blanks
    // skipped.
    return previousEnd + (at - token);
}

// Application info where a marker stands in the image: the device knows its
// own image, so the first marker of either kind is where it looks.
std::optional<FL_GET_APP_INFO_RETURN> appInfoIn(const uint8_t* image, size_t length) {
    const uint8_t* end = image + length;
    auto find = [&](const char* marker) {
        return std::search(image, end, marker, marker + kImageMarkerSize);
    };
    // Info that runs past the end of the image is cut short, and the zeroed buffer supplies the
    // rest. A start beyond the end copies nothing.
    auto copyFrom = [&](size_t from, uint8_t* out, size_t n) {
        if (from < length) std::copy_n(image + from, std::min(n, length - from), out);
    };
    // The whole image is searched for the binary marker before the text marker is tried, so a
    // binary one wins even where a text one stands earlier.
    const uint8_t* at = find(kImageBinaryMarker);
    if (at != end) {
        uint8_t info[kImageBinaryInfoSize] = {};
        copyFrom(infoStart(image, size_t(at - image)) + kImageBinaryInfoGap, info, sizeof info);
        return appInfoFromBinary(info);
    }
    at = find(kImageTextMarker);
    if (at == end) return std::nullopt;
    uint8_t block[kImageTextBlockSize] = {};
    copyFrom(infoStart(image, size_t(at - image)), block, sizeof block);
    return appInfoFromText(block);
}

// An image's texts as far as they are plain ASCII.
std::string printable(const std::string& text) {
    // Stops at the first byte outside 0x20 to 0x7E rather than skipping it, so nothing after a
    // control character is kept.
    size_t n = 0;
    while (n < text.size() && text[n] >= 0x20 && text[n] < 0x7F) ++n;
    return text.substr(0, n);
}

uint32_t byteSum(const uint8_t* bytes, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

// Adds little-endian words and leaves out a tail of fewer than four bytes. Bytes 01 02 03 04 05
// give 0x04030201 here but 15 in byteSum(). A full chunk is a multiple of four, so only the last
// chunk can have such a tail. Both sums wrap at 32 bits.
uint32_t wordSum(const uint8_t* bytes, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t chunk = 0; chunk < length; chunk += kMaxChunk) {
        uint32_t n = std::min(kMaxChunk, length - chunk);
        for (uint32_t q = 0; q + 4 <= n; q += 4) sum += loadLE32(bytes + chunk + q);
    }
    return sum;
}

// script() returns a reference, so the fallback has to outlive the call.
const VeskLoaderScript kDefaultScript{};

}  // namespace

VeskFlashLoader::VeskFlashLoader(const VeskLoaderConfig& config, uint64_t guid)
    : config_(config), words_(FL_WINDOW_SIZE / 4, 0), flash_(config, guid) {
    reset();
    boot();
}

bool VeskFlashLoader::contains(uint64_t offset, uint64_t length) {
    // Computed in 64 bits so that neither the end of the request nor the end of the window can
    // wrap.
    return offset >= FL_WINDOW && offset + length <= uint64_t(FL_WINDOW) + FL_WINDOW_SIZE;
}

bool VeskFlashLoader::overlaps(uint64_t offset, uint64_t length) {
    return offset < uint64_t(FL_WINDOW) + FL_WINDOW_SIZE && FL_WINDOW < offset + length;
}

// Clears the registers only. Uploaded bytes and the running version survive this; rebooted() is
// the call that drops the upload and reads the version again.
void VeskFlashLoader::reset() {
    std::fill(words_.begin(), words_.end(), 0);
    word(FL_CAPABILITIES) = config_.capabilities;
}

void VeskFlashLoader::rebooted() {
    reset();
    uploaded_.clear();
    boot();
}

// The configured values are set first as a fallback. They stay when no image has the configured
// name or when that image carries no application info.
void VeskFlashLoader::boot() {
    running_ = FL_GET_APP_INFO_RETURN{};
    running_.sdkVersion = config_.sdkVersion;
    running_.appVersion = config_.appVersion;
    running_.vendorId = config_.vendorId;
    running_.productId = config_.productId;
    putText(running_.text1, sizeof running_.text1, config_.appText1);
    putText(running_.text2, sizeof running_.text2, config_.appText2);
    running_.lastWord = config_.appLastWord;
    runningVendorHex_ = config_.runningVendorHex;
    for (const VeskLoaderImage& image : flash_.images()) {
        if (image.name != config_.runImage) continue;
        if (auto info = appInfoIn(flash_.at(image.flashAddress), image.length)) {
            running_ = *info;
            // Eight digits and the terminator: vendor 0xA1 becomes "000000A1".
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08X", info->vendorId);
            runningVendorHex_ = hex;
        }
        // Only the first image with the name is considered, whether or not it had info.
        break;
    }
}

void VeskFlashLoader::read(uint32_t offset, uint8_t* out, uint32_t length) const {
    for (uint32_t q = 0; q < length; q += 4) storeBE32(out + q, word(offset + q));
}

bool VeskFlashLoader::write(uint32_t offset, const uint8_t* in, uint32_t length,
                            std::optional<uint32_t>& started) {
    started.reset();
    // The whole request is checked first, so one that touches a read-only quadlet changes nothing.
    // Below the data area only the opcode may be written.
    for (uint32_t q = 0; q < length; q += 4) {
        uint32_t at = offset + q;
        if (at != FL_OPCODE && at < FL_DATA) return false;
    }
    if (executing()) {
        // The loader runs one operation: a second caller's words land in the
        // middle of it, which is what callers must never let happen.
        ++interleaved_;
        for (uint32_t q = 0; q < length; q += 4) {
            // The running opcode must survive, or finish() would run something else or find
            // nothing to do. The data words do land, and finish() will read them as its
            // parameters.
            if (offset + q != FL_OPCODE) word(offset + q) = loadBE32(in + q);
        }
        return true;
    }
    for (uint32_t q = 0; q < length; q += 4) {
        uint32_t value = loadBE32(in + q);
        word(offset + q) = value;
        if (offset + q == FL_OPCODE && (value & FL_OP_EXECUTE)) {
            // The previous operation's error and progress are wiped at the start, so a host
            // polling this one cannot mistake them for its own.
            word(FL_ERROR) = 0;
            word(FL_PROGRESS) = 0;
            // Nothing runs yet, so parameters that follow the opcode in the same request are still
            // stored in time.
            started = value & FL_OP_CODE_MASK;
        }
    }
    return true;
}

const VeskLoaderScript& VeskFlashLoader::script(uint32_t op) const {
    // The first entry for an operation wins when it is listed twice.
    for (const auto& [code, s] : config_.scripts) {
        if (code == op) return s;
    }
    return kDefaultScript;
}

bool VeskFlashLoader::executing() const { return word(FL_OPCODE) & FL_OP_EXECUTE; }

void VeskFlashLoader::showProgress(uint32_t w) {
    // Progress that arrives after the operation has finished is ignored.
    if (executing()) word(FL_PROGRESS) = w;
}

void VeskFlashLoader::finish() {
    if (!executing()) return;
    uint32_t op = word(FL_OPCODE) & FL_OP_CODE_MASK;
    uint32_t scripted = script(op).error;
    // A scripted error takes the place of the operation: run() is not called, so flash, upload and
    // data stay untouched.
    word(FL_ERROR) = scripted != 0 ? scripted : run(op);
    // Storing the bare code clears the execute bit. It comes last, once error and results are in
    // place.
    word(FL_OPCODE) = op;
}

// Returns the error word, with 0 for success. Operations read their parameters from the data area
// at this point, not when they were started.
uint32_t VeskFlashLoader::run(uint32_t op) {
    switch (op) {
        case FL_OP_IMAGE_DESCRIPTOR: return describe();
        case FL_OP_IMAGE_DELETE: return remove();
        case FL_OP_IMAGE_CREATE: return create();
        case FL_OP_TEST: return test();
        case FL_OP_UPLOAD_CHUNK: return uploadChunk();
        case FL_OP_UPLOAD_CHECKSUM: return uploadChecksum();
        case FL_OP_FLASH_INFO: return flashInfo();
        case FL_OP_MEMORY_READ: return memoryRead();
        case FL_OP_RUNNING_VERSION: {
            FL_RUNNING_VERSION_RETURN r{};
            r.productId = running_.productId;
            // This record carries the vendor as text, unlike the application info, so boot() keeps
            // the string beside the number.
            putText(r.vendorId, sizeof r.vendorId, runningVendorHex_);
            r.appVersionMajor = versionMajor(running_.appVersion);
            r.appVersionMinor = versionMinor(running_.appVersion);
            putRecord(r);
            return 0;
        }
        case FL_OP_APP_INFO: putRecord(running_); return 0;
        default: return kUnknownOperation;
    }
}

uint32_t VeskFlashLoader::describe() {
    uint32_t index = data()[0];
    // A host counting up from 0 learns from this error that it has passed the last image.
    if (index >= images().size()) return kNoSuchImage;
    const VeskLoaderImage& image = images()[index];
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
    auto& images = flash_.images();
    auto it = std::find_if(images.begin(), images.end(),
                           [&](const VeskLoaderImage& i) { return i.name == wanted; });
    if (it == images.end()) return kNoSuchImage;
    // The flash range is erased before the table entry goes, since the iterator that supplies
    // address and length is invalid afterwards.
    flash_.erase(it->flashAddress, it->length);
    images.erase(it);
    return flash_.commit() ? 0 : kFlashWriteFailed;
}

// The lowest sector-aligned address from which length bytes lie in the
// flash and in no image, as a flash image directory allocates: the boot
// loader's own sectors may lie at the flash's end.
std::optional<uint32_t> VeskFlashLoader::freeSpace(uint32_t length) const {
    const auto& images = flash_.images();
    std::vector<uint64_t> starts{0};
    for (const VeskLoaderImage& i : images)
        starts.push_back((uint64_t(i.flashAddress) + i.length + kFlashSector - 1) / kFlashSector * kFlashSector);
    std::sort(starts.begin(), starts.end());
    for (uint64_t start : starts) {
        const bool taken = std::any_of(images.begin(), images.end(), [&](const VeskLoaderImage& i) {
            return start < uint64_t(i.flashAddress) + i.length && i.flashAddress < start + length;
        });
        if (!taken && flash_.contains(start, length)) return uint32_t(start);
    }
    return std::nullopt;
}

// Programs what was uploaded (erased bytes past it) in the first free space
// it fits; its version and texts are those of the application info in its
// bytes.
uint32_t VeskFlashLoader::create() {
    const uint32_t* d = data();
    VeskLoaderImage image;
    image.length = d[0];
    image.memoryAddress = d[1];
    image.entryPoint = d[2];
    image.name = name(d + 3);
    if (image.name.empty()) return kBadParameters;
    auto& images = flash_.images();
    auto it = std::find_if(images.begin(), images.end(),
                           [&](const VeskLoaderImage& i) { return i.name == image.name; });
    if (it != images.end()) {
        if (config_.capabilities == 0) return kNameTaken;
        flash_.erase(it->flashAddress, it->length);
        images.erase(it);
    }
    if (images.size() >= kMaxLoaderImages) return kFlashFull;
    const std::optional<uint32_t> at = freeSpace(image.length);
    if (!at) return kFlashFull;
    image.flashAddress = *at;
    uint32_t staged = uint32_t(std::min<size_t>(uploaded_.size(), image.length));
    flash_.erase(image.flashAddress, image.length);
    flash_.program(image.flashAddress, uploaded_.data(), staged);
    if (auto info = appInfoIn(flash_.at(image.flashAddress), image.length)) {
        image.versionMajor = versionMajor(info->appVersion);
        image.versionMinor = versionMinor(info->appVersion);
        image.text1 = printable(text(info->text1, sizeof info->text1));
        image.text2 = printable(text(info->text2, sizeof info->text2));
    }
    images.push_back(image);
    return flash_.commit() ? 0 : kFlashWriteFailed;
}

// A chunk at offset 0 starts a new upload. The loader's memory is as large
// as the flash the upload is for: a chunk past it is refused.
uint32_t VeskFlashLoader::uploadChunk() {
    const uint32_t* d = data();
    uint32_t offset = d[0], length = d[1];
    // The parameters are offset and length, with the bytes from the third quadlet on. Both limits
    // are checked before the buffer is cleared or grown, so a refused chunk leaves the upload
    // intact.
    if (length > kMaxChunk) return kBadParameters;
    if (!flash_.contains(offset, length)) return kPastFlash;
    if (offset == 0) uploaded_.clear();
    // The buffer only grows here, and gaps read as erased flash: a chunk at 2048 after one
    // covering 0 to 1023 leaves 1024 to 2047 erased.
    if (uploaded_.size() < size_t(offset) + length) uploaded_.resize(size_t(offset) + length, VeskFlashStore::kErased);
    for (uint32_t i = 0; i < length; ++i) uploaded_[offset + i] = uint8_t(textChar(d + 2, i));
    // The lower bound is tested first because the unsigned subtraction would wrap below it.
    // Flipping all eight bits guarantees that the stored byte differs from the one sent.
    if (auto at = config_.corruptUploadByte; at && *at >= offset && *at - offset < length) uploaded_[*at] ^= 0xFF;
    return 0;
}

uint32_t VeskFlashLoader::uploadChecksum() {
    uint32_t length = data()[0];
    // Only bytes that were uploaded can be summed. On success the sum replaces the length in the
    // first data quadlet.
    if (length > uploaded_.size()) return kBadParameters;
    data()[0] = config_.checksum == VeskChecksum::Words ? wordSum(uploaded_.data(), length)
                                                        : byteSum(uploaded_.data(), length);
    return 0;
}

uint32_t VeskFlashLoader::flashInfo() {
    putRecord(FL_FLASH_INFO_RETURN{0, flash_.size(), kFlashSector, flash_.size() / kFlashSector});
    return 0;
}

// The bytes follow the two parameter quadlets, in memory order.
uint32_t VeskFlashLoader::memoryRead() {
    uint32_t* d = data();
    uint32_t address = d[0], length = d[1];
    if (length > kMaxRead) return kBadParameters;
    if (!flash_.contains(address, length)) return kPastFlash;
    uint32_t* bytes = d + kReadParameterQuadlets;
    // Rounds up to whole quadlets: a read of 5 bytes clears two of them, so the three bytes past
    // the end are zero rather than left from earlier data.
    std::fill_n(bytes, (length + 3) / 4, 0);
    const uint8_t* from = flash_.at(address);
    for (uint32_t i = 0; i < length; ++i) setTextChar(bytes, i, char(from[i]));
    return 0;
}

uint32_t VeskFlashLoader::test() {
    const uint32_t* d = data();
    // A wrong first parameter leaves both the recorded mode and the test count unchanged.
    if (d[0] != FL_TEST_FIRST_PARAMETER) return kBadParameters;
    lastTestMode_ = d[1];
    ++tests_;
    return 0;
}

// Fills the whole field: longer text is cut, shorter text is padded with zeros so that nothing old
// remains. Text exactly as long as the field has no terminator, which is why text() also stops at
// the field's end.
void VeskFlashLoader::putText(uint32_t* field, size_t bytes, const std::string& text) {
    for (size_t i = 0; i < bytes; ++i) setTextChar(field, i, i < text.size() ? text[i] : '\0');
}

std::string VeskFlashLoader::text(const uint32_t* field, size_t bytes) {
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        char c = textChar(field, i);
        if (c == '\0') break;
        s += c;
    }
    return s;
}

std::string VeskFlashLoader::name(const uint32_t* field) const { return text(field, FL_IMAGE_NAME_SIZE); }

}  // namespace platform::sim
