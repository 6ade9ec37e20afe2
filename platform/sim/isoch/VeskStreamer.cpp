/*
 * Drives a device's transmitter and receiver entries one bus cycle at a time, in two phases. The
 * transmit phase samples the device's registers, node ID, rate and lock, moves the shared sample
 * clock and sends each routed entry's packet. The receive phase reuses what transmit left in
 * enabled_, rateIndex_, clock_ and hostSid_, so both phases must see the same cycle in that order.
 * One mutex guards this state against the test calls, which change settings between phases.
 * Loopbacks tie the two sides together: a transmitter reads straight from a receiver's frame ring.
 */
#include "VeskStreamer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform::sim {
namespace {

// Deduces constness from the vector, so const getters and setters share one bounds check. With two
// entries, index 2 already throws.
template <class Entries>
auto& entryAt(Entries& entries, size_t i) {
    if (i >= entries.size()) throw std::out_of_range("no entry " + std::to_string(i));
    return entries[i];
}

// Rounds to the nearest whole ppb: 12.5 ppm becomes 12500.
int64_t ppbOf(double ppm) { return std::llround(ppm * 1000.0); }

// Widens before multiplying, since the product outgrows 32 bits from about 1.4 ms of ns. The
// division truncates: 1000 ns is 24.576 ticks and gives 24.
uint32_t ticksOf(uint32_t ns) { return uint32_t(uint64_t(ns) * kTicksPerCycle / kCycleNs); }

// Rounds up so that a delay is never cut short: with 125000 ns cycles, 125001 ns takes 2 cycles
// and 0 takes none.
uint64_t cyclesOf(uint64_t ns) { return (ns + kCycleNs - 1) / kCycleNs; }

// Distinct, fixed jitter sequences per device and entry.
uint64_t jitterSeed(uint64_t guid, size_t entry) { return guid * 0x9E3779B97F4A7C15ull + entry + 1; }

}  // namespace

VeskStreamer::VeskStreamer(std::shared_ptr<IsochBus> isoch, std::shared_ptr<FwBus> bus,
                           std::shared_ptr<VeskDevice> device)
    : isoch_(std::move(isoch)), bus_(std::move(bus)), device_(std::move(device)) {
    const VeskDeviceConfig& config = device_->config();
    stream_ = config.stream;
    const auto& tx = config.transmitters.entries;
    for (size_t i = 0; i < tx.size(); ++i) {
        transmitters_.emplace_back(tx[i].audioChannels, tx[i].midiPorts, jitterSeed(config.unit.guid, i));
    }
    for (const VeskEntry& entry : config.receivers.entries) receivers_.emplace_back(entry.audioChannels);
    // Needs both vectors filled, because it hands out pointers to elements of receivers_.
    applyLoopbacks();
    applyJitter();
    // Joining comes last: once added, the bus may call transmit and receive, which need every
    // entry in place.
    isoch_->add(this);
}

// Leaves the bus before any member is destroyed, so no cycle reaches a half-destroyed object.
VeskStreamer::~VeskStreamer() { isoch_->remove(this); }

// ---- test interface ----

uint64_t VeskStreamer::packetsSent(size_t transmitter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(transmitters_, transmitter).stats().packets;
}

uint64_t VeskStreamer::packetsReceived(size_t receiver) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(receivers_, receiver).count();
}

std::vector<VeskStreamer::Received> VeskStreamer::lastReceived(size_t receiver) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(receivers_, receiver).lastReceived();
}

void VeskStreamer::setClockOffset(double ppm) {
    std::lock_guard<std::mutex> lock(mutex_);
    VeskStreamConfig next = stream_;
    // Nothing is pushed to clock_ here; the next transmit passes the new offset on, and until then
    // sampleClock() returns the old one.
    next.ppm = ppm;
    validate(next, transmitters_.size(), receivers_.size());
    stream_ = next;
}

void VeskStreamer::setSytJitter(uint32_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    VeskStreamConfig next = stream_;
    next.sytJitterNs = ns;
    // Checked on the copy, so a refused value throws with stream_ and the builders unchanged.
    validate(next, transmitters_.size(), receivers_.size());
    stream_ = next;
    // Each builder holds its own jitter in ticks, so storing the setting alone would have no
    // effect.
    applyJitter();
}

VeskSampleClock VeskStreamer::sampleClock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_;
}

void VeskStreamer::setSignal(size_t transmitter, uint32_t channel, const VeskSignal& signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryAt(transmitters_, transmitter).setSignal(channel, signal);
}

void VeskStreamer::queueMidi(size_t transmitter, uint32_t port, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryAt(transmitters_, transmitter).queueMidi(port, bytes);
}

void VeskStreamer::setMidiBytesPerQuadlet(size_t transmitter, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryAt(transmitters_, transmitter).setMidiBytesPerQuadlet(count);
}

void VeskStreamer::setLoopback(const VeskLoopback& loopback) {
    std::lock_guard<std::mutex> lock(mutex_);
    VeskStreamConfig next = stream_;
    auto& loops = next.loopbacks;
    // Dropping the transmitter's old loopback from the copy keeps at most one per transmitter. If
    // validate then throws, the old one stays in force.
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [&](const VeskLoopback& l) { return l.transmitter == loopback.transmitter; }),
                loops.end());
    loops.push_back(loopback);
    validate(next, transmitters_.size(), receivers_.size());
    stream_ = next;
    applyLoopbacks();
}

void VeskStreamer::clearLoopback(size_t transmitter) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryAt(transmitters_, transmitter);  // throws for a bad index
    auto& loops = stream_.loopbacks;
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [&](const VeskLoopback& l) { return l.transmitter == transmitter; }),
                loops.end());
    applyLoopbacks();
}

void VeskStreamer::injectFault(size_t transmitter, VeskTxFault fault, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryAt(transmitters_, transmitter).builder().inject(fault, count);
}

VeskTxStats VeskStreamer::transmitStats(size_t transmitter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned by value while the lock is held, so the caller gets one consistent snapshot that
    // later cycles don't alter.
    return entryAt(transmitters_, transmitter).stats();
}

std::vector<VeskSentPacket> VeskStreamer::lastSent(size_t transmitter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(transmitters_, transmitter).lastSent();
}

VeskRxStats VeskStreamer::receiveStats(size_t receiver) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(receivers_, receiver).stats();
}

VeskReceivedAudio VeskStreamer::receivedAudio(size_t receiver) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(receivers_, receiver).frames().contents();
}

std::vector<uint8_t> VeskStreamer::receivedMidi(size_t receiver, uint32_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(receivers_, receiver).midi(port);
}

void VeskStreamer::clearReceived(size_t receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryAt(receivers_, receiver).clear();
}

void VeskStreamer::applyLoopbacks() {
    // Detaches every transmitter first; otherwise one whose loopback was removed would go on
    // playing the ring.
    for (VeskTransmitter& t : transmitters_) t.loopFrom(nullptr, 0);
    for (const VeskLoopback& l : stream_.loopbacks) {
        // Indexes without a check, so stream_ may only name existing entries. The stored pointer
        // also means receivers_ must never grow or shrink afterwards.
        transmitters_[l.transmitter].loopFrom(&receivers_[l.receiver].frames(), l.delayFrames);
    }
}

void VeskStreamer::applyJitter() {
    for (VeskTransmitter& t : transmitters_) t.builder().setJitter(ticksOf(stream_.sytJitterNs));
}

// ---- cycles ----

bool VeskStreamer::streaming() {
    // Node IDs can change with each bus generation, so they are looked up again only when it
    // moves. Reading the generation before the IDs means that a reset in between shows up as a new
    // generation next cycle.
    uint32_t generation = bus_->generation();
    if (generation != generation_) {
        auto node = bus_->findNode(device_->guid());
        nodeId_ = node ? std::optional<uint16_t>(node->nodeId) : std::nullopt;
        hostSid_ = physicalIdOf(bus_->localNodeId());
        generation_ = generation;
    }
    return nodeId_ && device_->enable() == 1;
}

void VeskStreamer::stopAll() {
    for (VeskTransmitter& t : transmitters_) t.stop();
    for (VeskReceiver& r : receivers_) r.stop();
}

void VeskStreamer::transmit(IsochCycle& cycle) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = streaming();
    if (!enabled_) {
        // Stopping the entries makes the next enable start them afresh, start delay included.
        stopAll();
        return;
    }
    rateIndex_ = vesk::clockRateIndex(device_->clockWord());
    // Set before any entry builds, so all of them work from the same rate, offset and cycle start.
    clock_.set(veskRateHz(rateIndex_), ppbOf(stream_.ppm), cycleStartTick(cycle.number()));
    // Read once, so that all entries agree on the lock within a cycle.
    bool locked = device_->locked();
    for (size_t i = 0; i < transmitters_.size(); ++i) transmitEntry(i, cycle, locked);
}

void VeskStreamer::transmitEntry(size_t i, IsochCycle& cycle, bool locked) {
    VeskTransmitter& t = transmitters_[i];
    uint32_t channel = device_->txChannel(uint32_t(i));
    if (channel >= kIsochChannels) {
        // An entry given a channel again later restarts and waits out its start delay anew.
        t.stop();
        return;
    }
    if (!t.active()) t.start(clock_, cycle.number());
    const VeskEntry& entry = device_->config().transmitters.entries[i];
    // Dereferencing nodeId_ relies on transmit having returned early when the device is not on the
    // bus.
    VeskStreamFormat format = veskStreamFormat(rateIndex_, entry, uint8_t(*nodeId_));
    // With a start cycle of 1000 and a delay of 300000 ns, 2.4 cycles round up to 3 and data may
    // flow from cycle 1003. Before that, or while unlocked, the builder makes empty packets and
    // drops the frames due.
    bool data = locked && cycle.number() >= t.startCycle() + cyclesOf(stream_.startDelayNs);
    const VeskSentPacket& packet = t.build(format, clock_, cycle.number(), data);
    // A length of 0 means nothing fitted. Only a packet the bus accepted is recorded as sent.
    if (packet.length && cycle.send(channel, 1, 0, t.buffer(), packet.length)) t.sent();
}

void VeskStreamer::receive(IsochCycle& cycle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The receivers were already stopped by transmit in this case.
    if (!enabled_) return;
    const auto& entries = device_->config().receivers.entries;
    for (size_t i = 0; i < receivers_.size(); ++i) {
        uint32_t channel = device_->rxChannel(uint32_t(i));
        // An idle entry's channel must not reach packetOn; it is treated like a channel without a
        // packet.
        const IsochPacket* packet = channel < kIsochChannels ? cycle.packetOn(channel) : nullptr;
        if (!packet) {
            // The host sends a packet every cycle while its stream runs.
            receivers_[i].stop();
            continue;
        }
        // The host is the talker here, so its physical ID is the expected source, not the
        // device's.
        VeskStreamFormat format = veskStreamFormat(rateIndex_, entries[i], hostSid_);
        receivers_[i].receive(cycle.number(), *packet, format, clock_);
    }
}

}  // namespace platform::sim
