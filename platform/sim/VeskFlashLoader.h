// The firmware loader of a simulated Vesk interface: its register window,
// its flash images and what each operation does to them. No timing and no
// bus: the device starts an operation's script, shows its progress words
// and ends it when their times come. Not thread-safe; the device's lock
// guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "VeskDeviceConfig.h"

namespace platform::sim {

class VeskFlashLoader {
public:
    explicit VeskFlashLoader(const VeskLoaderConfig& config);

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
    // The device came back from a reset: the window is as at power-up.
    void rebooted();

    const std::vector<VeskLoaderImage>& images() const { return images_; }
    // Host writes that came while an operation ran: two callers interleaved.
    uint64_t interleaved() const { return interleaved_; }
    uint32_t lastTestMode() const { return lastTestMode_; }

private:
    uint32_t& word(uint32_t offset) { return words_[(offset - vesk::FL_WINDOW) / 4]; }
    uint32_t word(uint32_t offset) const { return words_[(offset - vesk::FL_WINDOW) / 4]; }
    uint32_t* data() { return &word(vesk::FL_DATA); }
    uint32_t run(uint32_t op);
    uint32_t describe();
    uint32_t remove();
    uint32_t create();
    uint32_t test();
    template <class Record>
    void putRecord(const Record& r) {
        static_assert(sizeof r % 4 == 0 && sizeof r <= vesk::FL_DATA_SIZE, "loader record");
        const auto* q = reinterpret_cast<const uint32_t*>(&r);
        std::copy(q, q + sizeof r / 4, data());
    }
    void putText(uint32_t* field, size_t bytes, const std::string& text);
    std::string name(const uint32_t* field) const;
    void reset();

    const VeskLoaderConfig& config_;
    std::vector<uint32_t> words_;  // host order
    std::vector<VeskLoaderImage> images_;
    uint64_t interleaved_ = 0;
    uint32_t lastTestMode_ = 0;
};

}  // namespace platform::sim
