/*
 * Holds the flash in memory and brings it to and from disk for a kept store. Construction starts
 * with erased bytes and the configured images, and load replaces both when the bytes file exists.
 * program and erase change memory alone, so nothing reaches the disk until commit is called.
 */
#include "VeskFlashStore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "MachineRoot.h"
#include "VeskDeviceFile.h"

namespace platform::sim {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxTableBytes = 1 << 20;

// The GUID is padded to 16 hex digits, so 0x1A with "bin" ends in 000000000000001A.bin. The
// longest name built here is 49 characters and fits the buffer.
std::string keptName(uint64_t guid, const char* extension) {
    char name[64];
    std::snprintf(name, sizeof name, "/private/var/muvx-sim/flash/%016" PRIX64 ".%s", guid, extension);
    return machinePath(name);
}

// Asks for one byte more than max, so a file that is too large comes back as max + 1 bytes and
// fails the caller's size check. A shorter file ends the read early without setting bad(), and
// gcount gives its true length.
std::string readAll(const std::string& path, size_t max) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    std::string bytes;
    bytes.resize(max + 1);
    in.read(&bytes[0], std::streamsize(bytes.size()));
    if (in.bad()) throw std::runtime_error(path + ": cannot read");
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

// Beside the target, then renamed over it: a failure leaves the old file.
bool replaceFile(const std::string& path, const char* data, size_t length) {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    std::string temporary = path + ".partial";
    bool written;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(data, std::streamsize(length));
        // Flushed before the stream is tested, so that an error in writing buffered bytes counts
        // as a failure and the rename is not tried.
        out.flush();
        written = bool(out);
    }
    if (written) fs::rename(temporary, path, error);
    if (written && !error) return true;
    fs::remove(temporary, error);
    return false;
}

}  // namespace

VeskFlashStore::VeskFlashStore(const VeskLoaderConfig& config, uint64_t guid)
    : guid_(guid), keep_(config.flash.keep), bytes_(config.flash.size, kErased), images_(config.images) {
    // The bytes file alone decides: if it exists and the table does not, load throws.
    if (keep_ && fs::exists(bytesPath(guid_))) load(config);
}

std::string VeskFlashStore::bytesPath(uint64_t guid) { return keptName(guid, "bin"); }
std::string VeskFlashStore::tablePath(uint64_t guid) { return keptName(guid, "json"); }

void VeskFlashStore::load(const VeskLoaderConfig& config) {
    std::string path = bytesPath(guid_);
    std::string bytes = readAll(path, bytes_.size());
    if (bytes.size() != bytes_.size()) {
        throw std::runtime_error(path + ": holds " + std::to_string(bytes.size()) + " bytes, the flash has " +
                                 std::to_string(bytes_.size()));
    }
    std::string table = tablePath(guid_);
    std::string text = readAll(table, kMaxTableBytes);
    if (text.size() > kMaxTableBytes) throw std::runtime_error(table + ": larger than 1 MiB");
    // The table is validated inside a copy of the whole configuration, so its images are checked
    // together with the other settings. The members change after all checks have passed.
    VeskLoaderConfig kept = config;
    try {
        kept.images = parseImageTable(text, table);
        validate(kept);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(table + ": " + e.what());
    } catch (const DeviceFileError& e) {
        throw std::runtime_error(e.what());
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    images_ = std::move(kept.images);
}

// Replaces the bytes outright, whether or not the range was erased before. The caller keeps the
// range inside the flash.
void VeskFlashStore::program(uint32_t address, const uint8_t* data, uint32_t length) {
    std::copy(data, data + length, bytes_.begin() + address);
}

void VeskFlashStore::erase(uint32_t address, uint32_t length) {
    std::fill_n(bytes_.begin() + address, length, kErased);
}

bool VeskFlashStore::commit() const {
    if (!keep_) return true;
    std::string table = imageTableText(images_);
    return replaceFile(bytesPath(guid_), reinterpret_cast<const char*>(bytes_.data()), bytes_.size()) &&
           replaceFile(tablePath(guid_), table.data(), table.size());
}

}  // namespace platform::sim
