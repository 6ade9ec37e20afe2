// A simulated Vesk interface on the bus: the register block, the owner
// register, clock selection and lock, notifications to the owner, and the
// fault hooks that tests and the simulated host's commands use.
//
// Access rules, as a device would answer them:
//  - outside the block: address error;
//  - not quadlet-aligned, or not whole quadlets: type error;
//  - a write that touches any quadlet the host does not write: type error,
//    nothing written;
//  - compare-swap anywhere but the 8-byte GLOBAL_OWNER: type error.
// A clock write is kept as written; a selection the caps do not allow is
// never accepted and leaves the lock as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "FwDevice.h"
#include "VeskDeviceConfig.h"
#include "VeskEapBlock.h"
#include "VeskFlashLoader.h"
#include "VeskRegisterImage.h"

namespace platform::sim {

struct VeskCounters {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t locks = 0;
    uint64_t failedRequests = 0;          // answered with an error, or swallowed
    uint64_t notificationsSent = 0;       // handed to the bus
    uint64_t notificationsDelivered = 0;  // the owner's handler answered complete
    uint64_t notificationsFailed = 0;     // any other answer
    uint64_t notificationsUnowned = 0;    // not sent: no owner, or not on a bus
    uint64_t loaderOperations = 0;        // started by an opcode write
    uint64_t loaderInterleaved = 0;       // host writes into a running operation
    uint64_t loaderTests = 0;             // test operations run, parameters accepted
    uint64_t restarts = 0;                // loader resets: left the bus to come back
    uint64_t eapCommands = 0;             // finished by the block
    uint64_t eapFlashStores = 0;
    uint64_t eapRefusedLoads = 0;         // loads beyond what the block has
    uint64_t eapInterleaved = 0;          // commands written while one ran
};

class VeskDevice : public FwDevice {
public:
    // Throws std::invalid_argument for a config that validate() refuses and
    // std::runtime_error for a kept flash that cannot be loaded.
    explicit VeskDevice(VeskDeviceConfig config);
    static std::shared_ptr<VeskDevice> create(VeskDeviceConfig config);

    const VeskDeviceConfig& config() const { return config_; }
    uint64_t guid() const { return config_.unit.guid; }

    // FwDevice.
    UnitInfo unitInfo() const override { return config_.unit; }
    FwResponse read(uint16_t sourceNodeId, FwAddress address, uint8_t* data,
                    uint32_t length) override;
    FwResponse write(uint16_t sourceNodeId, FwAddress address, const uint8_t* data,
                     uint32_t length) override;
    FwResponse compareSwap(uint16_t sourceNodeId, FwAddress address, const uint8_t* compare,
                           const uint8_t* swap, uint8_t* oldValue, uint32_t size) override;
    void busReset(uint32_t generation) override;
    uint64_t requestDelayNs() const override;
    void attached(std::shared_ptr<BusPort> port) override;
    void detached() override;

    // What the host wrote (entries by index among the true entries; an index
    // past them throws std::out_of_range).
    uint64_t owner() const;
    std::string nickname() const;
    uint32_t clockWord() const;
    uint32_t enable() const;
    uint32_t txChannel(uint32_t i) const;
    uint32_t txSpeed(uint32_t i) const;
    uint32_t rxChannel(uint32_t i) const;
    uint32_t rxSequenceStart(uint32_t i) const;

    // The device's own state.
    uint32_t status() const;
    bool locked() const;
    uint32_t measuredRate() const;
    void setStatus(uint32_t status);
    void setExtendedStatus(uint32_t status);
    void setMeasuredRate(uint32_t hz);

    // Another host takes the owner register (kOwnerNone frees it); with
    // keepAtReset it holds it across resets.
    void setForeignOwner(uint64_t owner, bool keepAtReset);

    // Notification quadlets to the owner, now (a burst: count of them at once).
    void notify(uint32_t quadlet, size_t count = 1);

    // The loader's flash images and the mode of the last test operation.
    std::vector<VeskLoaderImage> loaderImages() const;
    // Flash bytes; a range past the flash throws std::out_of_range.
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    uint32_t loaderTestMode() const;
    // Replaces the script of one loader operation from the next start on.
    void setLoaderScript(uint32_t op, const VeskLoaderScript& script);

    // The extended application protocol block as it is now (a copy); throws
    // std::logic_error for a device without one.
    VeskEapBlock eap() const;
    void setEapPeak(uint32_t route, uint32_t level);
    void setEapSaturation(uint32_t flags);
    void setEapCommandDelay(uint64_t ns);
    void setEapStuck(bool stuck);

    // Fault hooks.
    void addFailure(const VeskFailure& failure);
    void clearFailures();
    void setRequestDelay(uint64_t ns);
    void setNeverAccept(bool never);
    void setNeverLock(bool never);

    VeskCounters counters() const;

private:
    struct Failure {
        VeskFailure rule;
        uint32_t used = 0;
    };

    enum class Region { Image, Loader, Eap };
    FwResponse check(FaultOp op, FwAddress address, uint32_t length, uint32_t& offset,
                     Region& region);
    FwResponse writeLoader(uint32_t offset, const uint8_t* data, uint32_t length);
    FwResponse writeEap(uint32_t offset, const uint8_t* data, uint32_t length);
    FwResponse writeImage(uint32_t offset, const uint8_t* data, uint32_t length);
    void startLoader(uint32_t op);
    void startEap();
    FwResponse injected(FaultOp op, uint32_t offset, uint32_t length);
    uint32_t entryField(uint32_t entryOffset, uint32_t field, uint32_t i, uint32_t count) const;

    bool supports(uint32_t word) const;
    void clockWritten(uint32_t word);
    void acceptClock(uint64_t epoch, uint32_t word);
    void lockClock(uint64_t epoch);
    bool isLocked() const { return status_ & vesk::GLOBAL_STATUS_LOCKED; }
    void setClockLocked(bool locked);
    void storeStatus(uint32_t status);
    void storeMeasuredRate(uint32_t hz);
    void schedule(uint64_t delayNs, std::function<void()> fn);
    void send(uint32_t quadlet);
    void notificationDone(FwStatus status);
    void forgetOwner();

    const VeskDeviceConfig config_;
    mutable std::mutex mutex_;
    VeskRegisterImage image_;
    VeskLoaderConfig loaderConfig_;      // scripts change at run time
    VeskFlashLoader loader_;
    uint64_t loaderEpoch_ = 0;           // steps at each start; stale steps stop
    std::optional<VeskEapBlock> eap_;
    uint64_t eapCommandDelayNs_ = 0;
    bool eapStuck_ = false;
    std::shared_ptr<BusPort> port_;
    std::vector<Failure> failures_;
    uint64_t requestDelayNs_;
    bool neverAccept_;
    bool neverLock_;
    std::optional<uint64_t> heldOwner_;  // a foreign owner that survives resets
    bool joining_ = false;               // the next reset is that of its own arrival
    uint32_t activeWord_;                // the selection the clock runs on
    uint32_t status_;
    uint32_t measuredRate_;
    uint64_t clockEpoch_ = 0;            // steps on each clock write; stale timers stop
    VeskCounters counters_;
};

}  // namespace platform::sim
