/*
 * Simulates a register-mapped audio device on the bus. Requests arrive on the requester's thread,
 * and check sorts each one into the firmware loader, the extended protocol block or the register
 * image. A write that selects a clock or starts an operation is answered at once, while its
 * effects come later on the bus's device thread through schedule, and clock results also go out as
 * notifications to the registered owner. One mutex guards the state shared by requests, timed work
 * and the test accessors; helpers such as send, schedule and forgetOwner expect it held. Epoch
 * counters let a newer clock write or loader operation void the older one's pending steps.
 */
#include "VeskDevice.h"

#include <cstring>
#include <stdexcept>

#include "SimClock.h"
#include "VeskClock.h"

namespace platform::sim {
namespace {

using namespace vesk;

// Returns the config so that the check can run inside the constructor's initializer list, before
// image_ and the loader settings are built from config_.
VeskDeviceConfig validated(VeskDeviceConfig config) {
    validate(config);
    return config;
}

// Ranges are half-open, so neighbours do not overlap: [0, 4) and [4, 8) fail on 4 < 4. The 64-bit
// parameters keep the sum of a 32-bit offset and length from wrapping.
bool overlaps(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
    return a < b + bLength && b < a + aLength;
}

}  // namespace

// Delays and fault switches are copied into members because the setters below change them while
// the device runs. measuredRate_ is derived from activeWord_, which must therefore be initialised
// first; an unlocked clock measures 0 Hz.
VeskDevice::VeskDevice(VeskDeviceConfig config)
    : config_(validated(std::move(config))),
      image_(config_),
      loaderConfig_(config_.loader),
      loader_(loaderConfig_, config_.unit.guid),
      requestDelayNs_(config_.faults.requestDelayNs),
      neverAccept_(config_.faults.neverAccept),
      neverLock_(config_.faults.neverLock),
      activeWord_(config_.clock.word),
      status_(config_.clock.locked ? GLOBAL_STATUS_LOCKED : 0),
      measuredRate_(config_.clock.locked ? veskRateHz(clockRateIndex(activeWord_)) : 0) {
    if (config_.eap) {
        eap_.emplace(*config_.eap);
        eapCommandDelayNs_ = config_.eap->commandDelayNs;
        eapStuck_ = config_.eap->stuck;
    }
    for (const VeskFailure& rule : config_.faults.failures) failures_.push_back(Failure{rule});
    // Without a held owner, a preset foreign owner lasts only until the first forgetOwner.
    if (config_.faults.foreignOwner && config_.faults.foreignOwnerKeptAtReset) {
        heldOwner_ = config_.faults.foreignOwner;
    }
}

std::shared_ptr<VeskDevice> VeskDevice::create(VeskDeviceConfig config) {
    return std::make_shared<VeskDevice>(std::move(config));
}

// ---- requests ----

FwResponse VeskDevice::injected(FaultOp op, uint32_t offset, uint32_t length) {
    // The first rule that matches and has uses left decides, and only that rule is charged. A
    // count of 0 never runs out; with a count of 2, two overlapping requests get the response and
    // the third falls through to later rules. A rule whose response is Complete is charged too,
    // and the request then proceeds normally.
    for (Failure& f : failures_) {
        const VeskFailure& rule = f.rule;
        bool kind = rule.op == FaultOp::Any || rule.op == op;
        bool spent = rule.count != 0 && f.used >= rule.count;
        if (kind && !spent && overlaps(offset, length, rule.offset, rule.length)) {
            ++f.used;
            return rule.response;
        }
    }
    return FwResponse::Complete;
}

// Settles where a request lands, writing offset only on Complete. Injected faults come before the
// region lookup, so a rule can also fail offsets that no region holds. The loader is asked first,
// then the protocol block, then the image. A misaligned request gets AddressError outside the
// regions and TypeError inside one.
FwResponse VeskDevice::check(FaultOp op, FwAddress address, uint32_t length, uint32_t& offset,
                             Region& region) {
    if (address.value() < kRegisterBase) return FwResponse::AddressError;
    uint64_t at = address.value() - kRegisterBase;
    // Fault rules work on 32-bit offsets; a larger one would lose its high bits in the cast and
    // could match a rule it does not touch.
    if (at <= UINT32_MAX) {
        FwResponse fault = injected(op, uint32_t(at), length);
        if (fault != FwResponse::Complete) return fault;
    }
    if (VeskFlashLoader::contains(at, length)) {
        region = Region::Loader;
    } else if (eap_ && eap_->contains(at, length)) {
        region = Region::Eap;
    } else if (image_.contains(at, length)) {
        region = Region::Image;
    } else {
        return FwResponse::AddressError;
    }
    if (at % 4 != 0 || length % 4 != 0) return FwResponse::TypeError;
    offset = uint32_t(at);
    return FwResponse::Complete;
}

FwResponse VeskDevice::read(uint16_t, FwAddress address, uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the check, so reads includes the requests that failedRequests also counts.
    ++counters_.reads;
    uint32_t offset = 0;
    Region region = Region::Image;
    FwResponse response = check(FaultOp::Read, address, length, offset, region);
    if (response != FwResponse::Complete) {
        ++counters_.failedRequests;
        return response;
    }
    switch (region) {
        case Region::Loader: loader_.read(offset, data, length); break;
        // check reports this region only when eap_ is set, so the dereference holds.
        case Region::Eap: eap_->read(offset, data, length); break;
        case Region::Image: image_.read(offset, data, length); break;
    }
    return FwResponse::Complete;
}

FwResponse VeskDevice::write(uint16_t, FwAddress address, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counters_.writes;
    uint32_t offset = 0;
    Region region = Region::Image;
    FwResponse response = check(FaultOp::Write, address, length, offset, region);
    if (response == FwResponse::Complete) {
        switch (region) {
            case Region::Loader: response = writeLoader(offset, data, length); break;
            case Region::Eap: response = writeEap(offset, data, length); break;
            case Region::Image: response = writeImage(offset, data, length); break;
        }
    }
    // Counted after the dispatch because a region can still refuse a write that passed check;
    // either way the request counts once.
    if (response != FwResponse::Complete) ++counters_.failedRequests;
    return response;
}

// counters_ receives the rise over this write, not the loader's total: going from 3 to 4 adds 1.
// The optional tells "nothing started" apart from an operation whose code is 0.
FwResponse VeskDevice::writeLoader(uint32_t offset, const uint8_t* data, uint32_t length) {
    uint64_t interleavedBefore = loader_.interleaved();
    std::optional<uint32_t> started;
    if (!loader_.write(offset, data, length, started)) return FwResponse::TypeError;
    counters_.loaderInterleaved += loader_.interleaved() - interleavedBefore;
    if (started) startLoader(*started);
    return FwResponse::Complete;
}

FwResponse VeskDevice::writeEap(uint32_t offset, const uint8_t* data, uint32_t length) {
    bool started = false;
    if (!eap_->write(offset, data, length, started)) return FwResponse::TypeError;
    if (started) startEap();
    return FwResponse::Complete;
}

FwResponse VeskDevice::writeImage(uint32_t offset, const uint8_t* data, uint32_t length) {
    // Every quadlet is tested before the first is stored, so a block with one read-only quadlet is
    // refused whole and changes nothing.
    for (uint32_t q = 0; q < length; q += 4) {
        if (!image_.hostWritable(offset + q)) return FwResponse::TypeError;
    }
    image_.write(offset, data, length);
    uint32_t clock = image_.clockOffset();
    // The clock register may lie anywhere in the block: a write of 8 bytes starting 4 before it
    // counts. Rewriting the same word counts too, and is accepted and notified afresh.
    if (image_.hasGlobal(GLOBAL_CLOCK_SOURCE_AND_RATE) && clock >= offset && clock < offset + length) {
        clockWritten(image_.quadlet(clock));
    }
    return FwResponse::Complete;
}

FwResponse VeskDevice::compareSwap(uint16_t, FwAddress address, const uint8_t* compare,
                                   const uint8_t* swap, uint8_t* oldValue, uint32_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counters_.locks;
    uint32_t offset = 0;
    Region region = Region::Image;
    FwResponse response = check(FaultOp::Lock, address, size, offset, region);
    // The owner register at its full size is the one place that takes a lock request; any other
    // mapped offset or size is a TypeError.
    if (response == FwResponse::Complete &&
        (region != Region::Image || offset != image_.ownerOffset() || size != GLOBAL_OWNER_SIZE)) {
        response = FwResponse::TypeError;
    }
    if (response != FwResponse::Complete) {
        ++counters_.failedRequests;
        return response;
    }
    // The old value is returned whether or not the swap happens, and a mismatch still answers
    // Complete; the requester learns the outcome by comparing oldValue with what it expected.
    // Holding the mutex across both steps makes them atomic.
    image_.read(offset, oldValue, GLOBAL_OWNER_SIZE);
    if (std::memcmp(oldValue, compare, GLOBAL_OWNER_SIZE) == 0) image_.write(offset, swap, GLOBAL_OWNER_SIZE);
    return FwResponse::Complete;
}

// A device forgets its owner at every reset while on a bus, and when it
// leaves one; a foreign host that holds it takes it straight back. The reset
// of its own arrival finds it as it came (a preset owner stays).
void VeskDevice::busReset(uint32_t) {
    std::lock_guard<std::mutex> guard(mutex_);
    // attached sets this flag, so it must run before the reset that announces the arrival; the
    // next reset after that clears the owner.
    if (joining_) {
        joining_ = false;
        return;
    }
    forgetOwner();
}

void VeskDevice::forgetOwner() { image_.setOwner(heldOwner_.value_or(kOwnerNone)); }

uint64_t VeskDevice::requestDelayNs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requestDelayNs_;
}

void VeskDevice::attached(std::shared_ptr<BusPort> port) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A port left over from a bus the device has quit may be replaced; a live one may not, and the
    // throw leaves the state as it was.
    if (port_ && port_->attached()) throw std::logic_error("device already on a bus");
    port_ = std::move(port);
    joining_ = true;
}

void VeskDevice::detached() {
    std::lock_guard<std::mutex> guard(mutex_);
    // With no port, schedule drops its work and send counts notifications as unowned. Apart from
    // the owner, the registers, clock and loader state survive leaving the bus.
    port_.reset();
    forgetOwner();
}

// ---- clock ----

bool VeskDevice::supports(uint32_t word) const {
    // Bits outside the rate and source fields are refused, and the range tests come before the
    // shifts that use the indexes. caps has one bit per rate from bit 0 and one per source from
    // kClockCapsSourceShift: rate index 2 with source 1 needs bits 2 and kClockCapsSourceShift +
    // 1.
    if (word & ~(kClockRateMask | kClockSourceMask)) return false;
    uint32_t rate = clockRateIndex(word);
    uint32_t source = clockSource(word);
    uint32_t caps = config_.clock.caps;
    return rate < ytar::vesk::kNumRates && source < ytar::vesk::kNumClockSources && (caps >> rate & 1) &&
           (caps >> (kClockCapsSourceShift + source) & 1);
}

void VeskDevice::clockWritten(uint32_t word) {
    // The epoch steps even for a word that is then ignored, so any clock write voids a pending
    // accept or lock. If A is written as epoch 1 and B as epoch 2 before A's delay ends, A's task
    // finds 1 != 2 and does nothing.
    uint64_t epoch = ++clockEpoch_;
    if (neverAccept_ || !supports(word)) return;
    schedule(config_.clock.acceptDelayNs, [this, epoch, word] { acceptClock(epoch, word); });
}

// Accepting a new selection drops a held lock; the device locks again after
// the lock delay.
void VeskDevice::acceptClock(uint64_t epoch, uint32_t word) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (epoch != clockEpoch_) return;
    // Must be worked out before activeWord_ changes. Selecting the current word while locked only
    // sends the acceptance and keeps the lock; an unlocked device tries to lock even on the same
    // word.
    bool relock = word != activeWord_ || !isLocked();
    activeWord_ = word;
    uint32_t quadlet = NOTIFY_CLOCK_SELECT_ACCEPTED;
    // The lock-changed bit joins the acceptance in one quadlet, and only when a lock was really
    // lost.
    if (relock && isLocked()) {
        setClockLocked(false);
        quadlet |= NOTIFY_LOCK_CHANGED;
    }
    send(quadlet);
    if (relock) schedule(config_.clock.lockDelayNs, [this, epoch] { lockClock(epoch); });
}

void VeskDevice::lockClock(uint64_t epoch) {
    std::lock_guard<std::mutex> guard(mutex_);
    // neverLock_ is read when the delay ends, so setting it can still stop a lock already under
    // way.
    if (epoch != clockEpoch_ || neverLock_) return;
    setClockLocked(true);
    send(NOTIFY_LOCK_CHANGED);
}

// Touches only the lock bit of the status and keeps the measured rate in step: the active
// selection's rate when locked, 0 otherwise.
void VeskDevice::setClockLocked(bool locked) {
    storeStatus(locked ? status_ | GLOBAL_STATUS_LOCKED : status_ & ~GLOBAL_STATUS_LOCKED);
    storeMeasuredRate(locked ? veskRateHz(clockRateIndex(activeWord_)) : 0);
}

void VeskDevice::storeStatus(uint32_t status) {
    status_ = status;
    image_.setGlobal(GLOBAL_STATUS, status);
}

void VeskDevice::storeMeasuredRate(uint32_t hz) {
    measuredRate_ = hz;
    image_.setGlobal(GLOBAL_SAMPLERATE, hz);
}

void VeskDevice::schedule(uint64_t delayNs, std::function<void()> fn) {
    if (!port_) return;
    uint64_t now = SimClock::now();
    // Clamped, since a wrapped sum would be due at once: 5 below the maximum plus a delay of 10
    // would wrap to 4.
    uint64_t due = delayNs > UINT64_MAX - now ? UINT64_MAX : now + delayNs;
    port_->schedule(due, std::move(fn));
}

// ---- firmware loader ----

// The operation's progress words and its end come at their scripted times.
// A reset answers nothing: the device restarts, leaving the bus for its boot
// time, and comes back with an idle loader.
void VeskDevice::startLoader(uint32_t op) {
    // A new epoch silences whatever the previous operation still has scheduled, including across a
    // restart.
    uint64_t epoch = ++loaderEpoch_;
    ++counters_.loaderOperations;
    if (op == FL_OP_RESET) {
        ++counters_.restarts;
        loader_.rebooted();
        if (port_) port_->restart(loaderConfig_.bootNs);
        return;
    }
    const VeskLoaderScript& script = loader_.script(op);
    // n progress words split the latency into n + 1 parts, the last ending in finish. Two words
    // over 90 ns show at 30 and 60, and the operation ends at 90; over 100 ns they show at 33 and
    // 66.
    uint64_t steps = script.progress.size() + 1;
    for (uint64_t i = 0; i + 1 < steps; ++i) {
        // Copied into the task, because setLoaderScript may replace the script before the task
        // runs.
        uint32_t word = script.progress[i];
        schedule(script.latencyNs / steps * (i + 1), [this, epoch, word] {
            std::lock_guard<std::mutex> guard(mutex_);
            if (epoch == loaderEpoch_) loader_.showProgress(word);
        });
    }
    // A stuck operation still shows its progress words but never finishes; starting another
    // operation takes over from it.
    if (script.stuck) return;
    schedule(script.latencyNs, [this, epoch] {
        std::lock_guard<std::mutex> guard(mutex_);
        if (epoch == loaderEpoch_) loader_.finish();
    });
}

std::vector<VeskLoaderImage> VeskDevice::loaderImages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return loader_.images();
}

std::vector<uint8_t> VeskDevice::flash(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const VeskFlashStore& store = loader_.flash();
    // Tested before the pointers into the store are formed. The bytes are copied out under the
    // lock.
    if (!store.contains(address, length)) throw std::out_of_range("past the flash");
    return {store.at(address), store.at(address) + length};
}

uint32_t VeskDevice::loaderTestMode() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return loader_.lastTestMode();
}

void VeskDevice::setLoaderScript(uint32_t op, const VeskLoaderScript& script) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Replaces the first entry for op, or adds one. Progress steps already scheduled keep their
    // old words and times.
    for (auto& entry : loaderConfig_.scripts) {
        if (entry.first == op) {
            entry.second = script;
            return;
        }
    }
    loaderConfig_.scripts.emplace_back(op, script);
}

// ---- extended application protocol ----

// The execute bit clears once the command has run, its delay after the write.
void VeskDevice::startEap() {
    // The stuck flag and the delay are read when the command starts, so changing them later does
    // not affect that command.
    if (eapStuck_) return;
    schedule(eapCommandDelayNs_, [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        eap_->finish();
    });
}

namespace {

// Deducing the optional's type lets one helper serve both eap(), which needs a const reference,
// and the setters, which need a mutable one.
template <class Optional>
auto& present(Optional& eap) {
    if (!eap) throw std::logic_error("the device has no extended application protocol block");
    return *eap;
}

}  // namespace

// Returns a copy made under the lock, so a test can inspect it while the device goes on changing.
VeskEapBlock VeskDevice::eap() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return present(eap_);
}

void VeskDevice::setEapPeak(uint32_t route, uint32_t level) {
    std::lock_guard<std::mutex> guard(mutex_);
    present(eap_).setPeak(route, level);
}

void VeskDevice::setEapSaturation(uint32_t flags) {
    std::lock_guard<std::mutex> guard(mutex_);
    present(eap_).setSaturation(flags);
}

void VeskDevice::setEapCommandDelay(uint64_t ns) {
    std::lock_guard<std::mutex> guard(mutex_);
    eapCommandDelayNs_ = ns;
}

void VeskDevice::setEapStuck(bool stuck) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Clearing the flag does not release a command that is already stuck, since nothing was
    // scheduled to finish it.
    eapStuck_ = stuck;
}

// ---- notifications ----

void VeskDevice::send(uint32_t quadlet) {
    // The owner value holds both the node ID and the address to write to. Called with the mutex
    // held, which works because the port's write does not block and the completion, which takes
    // the mutex again, runs later on the handler thread.
    uint64_t owner = image_.owner();
    if (owner == kOwnerNone || !port_) {
        ++counters_.notificationsUnowned;
        return;
    }
    // Counted before the outcome is known, so sent can exceed delivered plus failed while writes
    // are in flight or when a completion never runs.
    ++counters_.notificationsSent;
    std::vector<uint8_t> data(4);
    storeBE32(data.data(), quadlet);
    FwAddress address{ownerAddressHigh(owner), ownerAddressLow(owner)};
    port_->write(ownerNode(owner), address, std::move(data),
                 [this](FwStatus status) { notificationDone(status); });
}

void VeskDevice::notificationDone(FwStatus status) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (status == FwStatus::Complete) {
        ++counters_.notificationsDelivered;
    } else {
        ++counters_.notificationsFailed;
    }
}

void VeskDevice::notify(uint32_t quadlet, size_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The lock is held for the whole burst, so no request or clock step changes the device between
    // two of its notifications.
    for (size_t i = 0; i < count; ++i) send(quadlet);
}

// ---- state for tests ----

uint32_t VeskDevice::entryField(uint32_t entryOffset, uint32_t field, uint32_t i,
                                uint32_t count) const {
    // Callers work out entryOffset before the index is tested, but it is not used until i has
    // passed; i == count is already out of range.
    if (i >= count) throw std::out_of_range("no entry " + std::to_string(i));
    std::lock_guard<std::mutex> guard(mutex_);
    return image_.quadlet(entryOffset + field);
}

uint64_t VeskDevice::owner() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return image_.owner();
}

std::string VeskDevice::nickname() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // An image too short for the whole field yields an empty nickname.
    if (!image_.hasGlobal(GLOBAL_NICKNAME, GLOBAL_NICKNAME_SIZE)) return {};
    return image_.text(image_.layout().globalBase + GLOBAL_NICKNAME, GLOBAL_NICKNAME_SIZE);
}

uint32_t VeskDevice::clockWord() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // This is the register's content, not activeWord_: the two differ while a selection awaits
    // acceptance or after one that was ignored.
    return image_.global(GLOBAL_CLOCK_SOURCE_AND_RATE);
}

uint32_t VeskDevice::enable() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return image_.global(GLOBAL_ENABLE);
}

uint32_t VeskDevice::txChannel(uint32_t i) const {
    const VeskLayout& l = image_.layout();
    return entryField(l.txEntry(i), TX_ISOCH_CHANNEL, i, l.txCount);
}

uint32_t VeskDevice::txSpeed(uint32_t i) const {
    const VeskLayout& l = image_.layout();
    return entryField(l.txEntry(i), TX_SPEED, i, l.txCount);
}

uint32_t VeskDevice::rxChannel(uint32_t i) const {
    const VeskLayout& l = image_.layout();
    return entryField(l.rxEntry(i), RX_ISOCH_CHANNEL, i, l.rxCount);
}

uint32_t VeskDevice::rxSequenceStart(uint32_t i) const {
    const VeskLayout& l = image_.layout();
    return entryField(l.rxEntry(i), RX_SEQUENCE_START, i, l.rxCount);
}

uint32_t VeskDevice::status() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return status_;
}

bool VeskDevice::locked() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return isLocked();
}

uint32_t VeskDevice::measuredRate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return measuredRate_;
}

void VeskDevice::setStatus(uint32_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Changes the register without notifying the owner or touching the measured rate; a test that
    // wants the host told calls notify as well.
    storeStatus(status);
}

void VeskDevice::setExtendedStatus(uint32_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    image_.setGlobal(GLOBAL_EXTENDED_STATUS, status);
}

void VeskDevice::setMeasuredRate(uint32_t hz) {
    std::lock_guard<std::mutex> guard(mutex_);
    storeMeasuredRate(hz);
}

void VeskDevice::setForeignOwner(uint64_t owner, bool keepAtReset) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Overwrites the present owner without any comparison. Without keepAtReset an earlier held
    // owner is dropped too, so the next forgetOwner leaves the device unowned.
    image_.setOwner(owner);
    heldOwner_ = keepAtReset ? std::optional<uint64_t>(owner) : std::nullopt;
}

void VeskDevice::addFailure(const VeskFailure& failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Appended last, so rules added earlier win where both match.
    failures_.push_back(Failure{failure});
}

void VeskDevice::clearFailures() {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_.clear();
}

void VeskDevice::setRequestDelay(uint64_t ns) {
    std::lock_guard<std::mutex> guard(mutex_);
    requestDelayNs_ = ns;
}

void VeskDevice::setNeverAccept(bool never) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Read when the clock is written, so an acceptance already scheduled still goes through.
    neverAccept_ = never;
}

void VeskDevice::setNeverLock(bool never) {
    std::lock_guard<std::mutex> guard(mutex_);
    neverLock_ = never;
}

VeskCounters VeskDevice::counters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // The loader and the protocol block keep some counts themselves; they are merged into a copy,
    // leaving counters_ alone. Without a protocol block its fields stay as counters_ has them.
    VeskCounters c = counters_;
    c.loaderTests = loader_.tests();
    if (eap_) {
        c.eapCommands = eap_->commands();
        c.eapFlashStores = eap_->flashStores();
        c.eapRefusedLoads = eap_->refusedLoads();
        c.eapInterleaved = eap_->interleaved();
    }
    return c;
}

}  // namespace platform::sim
