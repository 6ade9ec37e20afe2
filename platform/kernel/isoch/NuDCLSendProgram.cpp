/*
 * Runs a pool of send DCLs as a list of descriptors, sending one packet per cycle. Compiling
 * copies each DCL's ranges and resolves its branch to an index, so the transmit phase needs no
 * lookups or checks. Later edits to a DCL's ranges or branch therefore take effect only through
 * notify, which checks the whole list and then copies between cycles. Tag, sync, time-stamp
 * pointer and callback are not copied but read from the DCL as it is sent. The pool is retained
 * for the program's life, which keeps the DCL pointers valid.
 */
#include "NuDCLSendProgram.h"

#include <algorithm>

namespace platform::kernel {

namespace sim = platform::sim;

std::unique_ptr<NuDCLSendProgram> NuDCLSendProgram::compile(std::shared_ptr<sim::IsochBus> bus,
                                                            IOFWDCLPool* pool,
                                                            const BufferWindow& window) {
    if (!pool || pool->getDCLCount() == 0) {
        reject("NuDCL pool", 0, "has no DCL");
        return nullptr;
    }
    std::unique_ptr<NuDCLSendProgram> program(new NuDCLSendProgram(std::move(bus), window, pool));
    if (!program->build()) return nullptr;
    return program;
}

NuDCLSendProgram::NuDCLSendProgram(std::shared_ptr<sim::IsochBus> bus, const BufferWindow& window,
                                   IOFWDCLPool* pool)
    : IsochProgram(std::move(bus), window), pool_(pool), packet_(sim::kMaxIsochPayload) {
    pool_->retain();
}

NuDCLSendProgram::~NuDCLSendProgram() {
    // Stopped here rather than left to the base destructor, which runs only after the descriptors
    // and packet buffer are gone.
    stop();
    pool_->release();
}

bool NuDCLSendProgram::build() {
    UInt32 count = pool_->getDCLCount();
    program_.resize(count);
    // The index must be complete before any branch is resolved, because a DCL may branch to one
    // later in the pool. Hence two passes.
    for (UInt32 i = 0; i < count; ++i) {
        auto* dcl = OSDynamicCast(IOFWSendPacketDCL, pool_->getDCL(i));
        if (!dcl) return reject("NuDCL", i, "is not a send-packet DCL");
        program_[i].dcl = dcl;
        index_[dcl] = i;
    }
    for (UInt32 i = 0; i < count; ++i) {
        if (!copyRanges(*program_[i].dcl, program_[i], i)) return false;
        if (!copyBranch(*program_[i].dcl, program_[i], i)) return false;
    }
    return true;
}

bool NuDCLSendProgram::copyRanges(const IOFWDCL& dcl, Descriptor& into, size_t index) const {
    // Filled and checked as a local copy, so a rejected DCL leaves the target descriptor as it
    // was.
    Descriptor copy;
    copy.rangeCount = dcl.getRanges(IOFWDCL::kMaxRanges, copy.ranges);
    IOByteCount total = 0;
    for (UInt32 r = 0; r < copy.rangeCount; ++r) {
        const IOVirtualRange& range = copy.ranges[r];
        if (!window().contains(reinterpret_cast<const void*>(range.address), range.length)) {
            return reject("NuDCL", index, "has a range outside the program's memory map");
        }
        total += range.length;
    }
    // The packet buffer has exactly this size, so this limit is what keeps gather within it.
    if (total > sim::kMaxIsochPayload) {
        return reject("NuDCL", index, "sends more than an isochronous packet carries");
    }
    std::copy(copy.ranges, copy.ranges + copy.rangeCount, into.ranges);
    into.rangeCount = copy.rangeCount;
    return true;
}

bool NuDCLSendProgram::copyBranch(const IOFWDCL& dcl, Descriptor& into, size_t index) const {
    const IOFWDCL* branch = dcl.getBranch();
    if (!branch) {
        // Without a branch the next DCL in the pool follows: of three, 0 leads to 1, 1 to 2, and 2
        // to kEnd.
        into.next = index + 1 < program_.size() ? index + 1 : kEnd;
        return true;
    }
    auto found = index_.find(branch);
    if (found == index_.end()) return reject("NuDCL", index, "branches out of its pool");
    into.next = found->second;
    return true;
}

IOReturn NuDCLSendProgram::notify(IOFWDCLNotificationType type, void** dcls, UInt32 count) {
    // An update notification succeeds without doing anything here; other unknown types are
    // reported as unsupported.
    if (type != kFWNuDCLModifyNotification && type != kFWNuDCLModifyJumpNotification) {
        return type == kFWDCLUpdateNotification ? kIOReturnSuccess : kIOReturnUnsupported;
    }
    if (count && !dcls) return kIOReturnBadArgument;
    bool ranges = type == kFWNuDCLModifyNotification;
    // Checked in full first, so that a bad list changes nothing.
    for (UInt32 i = 0; i < count; ++i) {
        auto found = index_.find(static_cast<const IOFWDCL*>(dcls[i]));
        if (found == index_.end()) {
            reject("notified DCL", i, "is not in the program");
            return kIOReturnBadArgument;
        }
        // Receives the trial copy and is thrown away; only the checks matter in this pass.
        Descriptor scratch;
        const IOFWDCL& dcl = *program_[found->second].dcl;
        bool ok = ranges ? copyRanges(dcl, scratch, found->second)
                         : copyBranch(dcl, scratch, found->second);
        if (!ok) return kIOReturnBadArgument;
    }
    // transmit reads these descriptors on the isochronous thread, so the real copy waits for the
    // gap between cycles. The lookups cannot miss, as the first pass found every entry and the
    // index does not change after build.
    bus().betweenCycles([&] {
        for (UInt32 i = 0; i < count; ++i) {
            size_t at = index_.find(static_cast<const IOFWDCL*>(dcls[i]))->second;
            Descriptor& d = program_[at];
            if (ranges) {
                copyRanges(*d.dcl, d, at);
            } else {
                copyBranch(*d.dcl, d, at);
            }
        }
    });
    return kIOReturnSuccess;
}

uint32_t NuDCLSendProgram::gather(const Descriptor& d) {
    uint32_t length = 0;
    for (UInt32 r = 0; r < d.rangeCount; ++r) {
        const IOVirtualRange& range = d.ranges[r];
        // Each range lands where the previous one ended: ranges of 8 and 480 bytes go to offsets 0
        // and 8, and 488 is returned.
        dmaRead(packet_.data() + length, reinterpret_cast<const void*>(range.address), range.length);
        length += uint32_t(range.length);
    }
    return length;
}

void NuDCLSendProgram::transmit(sim::IsochCycle& cycle) {
    // Once the end is reached, next_ stays at kEnd and nothing is sent until a start rewinds it.
    if (next_ == kEnd || channel_ == kNoChannel) return;
    const Descriptor& d = program_[next_];
    uint32_t length = gather(d);
    cycle.send(uint32_t(channel_), d.dcl->getTag(), d.dcl->getSync(), packet_.data(), length);
    if (UInt32* stamp = d.dcl->getTimeStampPtr()) *stamp = cycle.cycleTimer();
    // Posted to the cycle rather than called here, so driver code does not run in the middle of
    // the transmit phase.
    if (d.dcl->getCallback()) cycle.post({&NuDCLSendProgram::callBack, d.dcl});
    next_ = d.next;
}

void NuDCLSendProgram::callBack(void* dcl) {
    auto* d = static_cast<IOFWDCL*>(dcl);
    // The callback is read again when it runs, as the driver may have cleared it since it was
    // queued.
    if (IOFWDCL::Callback callback = d->getCallback()) callback(d->getRefcon());
}

}  // namespace platform::kernel
