// The firmware loader of a simulated Vesk interface: its register window,
// its flash and what each operation does to it. Uploaded chunks collect in
// the loader's memory; creating an image programs them into the flash. No
// timing and no bus: the device starts an operation's script, shows its
// progress words and ends it when their times come. Not thread-safe; the
// device's lock guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeskDeviceConfig.h"
#include "VeskFlashStore.h"

namespace platform::sim {

class VeskFlashLoader {
public:
    // Throws std::runtime_error for a kept flash that cannot be loaded.
    VeskFlashLoader(const VeskLoaderConfig& config, uint64_t guid);

    // True when [offset, offset + length) of the register space lies in the
    // window; a request that only overlaps it is an address error.
    static bool contains(uint64_t offset, uint64_t length);
    static bool overlaps(uint64_t offset, uint64_t length);

    // Bus-order bytes; the range lies in the window, in whole quadlets.
    void read(uint32_t offset, uint8_t* out, uint32_t length) const;
    // False (nothing written) for a write that touches a word the host does
    // not write: only the opcode and the data area are. A write of the
    // opcode with the execute bit set starts that operation unless one is
    // running; the started code is returned.
    bool write(uint32_t offset, const uint8_t* in, uint32_t length, std::optional<uint32_t>& started);

    const VeskLoaderScript& script(uint32_t op) const;
    bool executing() const;
    void showProgress(uint32_t word);
    // Runs the operation on the data area and clears the execute bit.
    void finish();
    // The device came back from a reset: the window is as at power-up and
    // the running application is what the boot image holds.
    void rebooted();

    const std::vector<VeskLoaderImage>& images() const { return flash_.images(); }
    const VeskFlashStore& flash() const { return flash_; }
    // Host writes that came while an operation ran: two callers interleaved.
    uint64_t interleaved() const { return interleaved_; }
    uint32_t lastTestMode() const { return lastTestMode_; }
    // Test operations run with their parameters accepted.
    uint64_t tests() const { return tests_; }

private:
    uint32_t& word(uint32_t offset) { return words_[(offset - vesk::FL_WINDOW) / 4]; }
    uint32_t word(uint32_t offset) const { return words_[(offset - vesk::FL_WINDOW) / 4]; }
    uint32_t* data() { return &word(vesk::FL_DATA); }
    uint32_t run(uint32_t op);
    uint32_t describe();
    uint32_t remove();
    uint32_t create();
    std::optional<uint32_t> freeSpace(uint32_t length) const;
    uint32_t test();
    uint32_t uploadChunk();
    uint32_t uploadChecksum();
    uint32_t memoryRead();
    uint32_t flashInfo();
    void boot();
    template <class Record>
    void putRecord(const Record& r) {
        static_assert(sizeof r % 4 == 0 && sizeof r <= vesk::FL_DATA_SIZE, "loader record");
        const auto* q = reinterpret_cast<const uint32_t*>(&r);
        std::copy(q, q + sizeof r / 4, data());
    }
    void putText(uint32_t* field, size_t bytes, const std::string& text);
    static std::string text(const uint32_t* field, size_t bytes);
    std::string name(const uint32_t* field) const;
    void reset();

    const VeskLoaderConfig& config_;
    std::vector<uint32_t> words_;  // host order
    VeskFlashStore flash_;
    std::vector<uint8_t> uploaded_;       // chunks since the last one at offset 0
    vesk::FL_GET_APP_INFO_RETURN running_{};  // the application that booted
    std::string runningVendorHex_;
    uint64_t interleaved_ = 0;
    uint32_t lastTestMode_ = 0;
    uint64_t tests_ = 0;
};

}  // namespace platform::sim
