/*
 * Turns a linked DCL list into a flat vector of ops and runs it one isochronous cycle at a time.
 * compile() makes two passes: index() gives each command a position and a kind, then check()
 * validates operands and resolves jumps, which needs the complete index because a jump may point
 * forward. At run time receive() drives runToPacket(), step() and take(), which share pc_, halted_
 * and the last packet's timer. Ops keep pointers into the caller's commands, so those must outlive
 * the program.
 */
#include "DCLReceiveProgram.h"

#include <algorithm>
#include <cstring>

namespace platform::kernel {

namespace sim = platform::sim;

namespace {

// Longer lists are taken for lists that loop back on themselves.
constexpr size_t kMaxCommands = size_t(1) << 20;

// The cast is unchecked: T must match the op's kind, which kindOf() derived from the opcode.
template <class T>
T& as(DCLCommand* command) {
    return *static_cast<T*>(command);
}

}  // namespace

std::unique_ptr<DCLReceiveProgram> DCLReceiveProgram::compile(std::shared_ptr<sim::IsochBus> bus,
                                                              DCLCommand* first,
                                                              const BufferWindow& window) {
    std::unique_ptr<DCLReceiveProgram> program(new DCLReceiveProgram(std::move(bus), window));
    if (!program->index(first)) return nullptr;
    for (size_t at = 0; at < program->ops_.size(); ++at) {
        if (!program->check(at)) return nullptr;
    }
    auto isPacket = [](const Op& op) { return op.kind == Kind::Packet; };
    if (std::none_of(program->ops_.begin(), program->ops_.end(), isPacket)) {
        reject("DCL list", 0, "receives no packet");
        return nullptr;
    }
    return program;
}

// Stopping has to happen here, because by the time the base destructor runs, ops_ and the
// receive() override are gone.
DCLReceiveProgram::~DCLReceiveProgram() { stop(); }

bool DCLReceiveProgram::kindOf(UInt32 opcode, Kind& kind) {
    UInt32 flags = opcode & kFWDCLOpFlagMask;
    switch (opcode & ~kFWDCLOpFlagMask) {
        case kDCLLabelOp: kind = Kind::Label; break;
        case kDCLReceivePacketStartOp: kind = Kind::Packet; break;
        case kDCLUpdateDCLListOp: kind = Kind::Update; break;
        case kDCLTimeStampOp: kind = Kind::Stamp; break;
        case kDCLCallProcOp: kind = Kind::Call; break;
        case kDCLJumpOp:
            // Only a jump may carry a flag, and only the dynamic one; a flag on another opcode, or
            // a different flag here, refuses the command.
            kind = flags == kFWDCLOpDynamicFlag ? Kind::DynamicJump : Kind::Jump;
            return flags == 0 || flags == kFWDCLOpDynamicFlag;
        default: return false;
    }
    return flags == 0;
}

bool DCLReceiveProgram::index(DCLCommand* first) {
    for (DCLCommand* command = first; command; command = command->pNextDCLCommand) {
        size_t at = ops_.size();
        if (at == kMaxCommands) return reject("DCL", at, "list does not end");
        // emplace() fails on a command already seen, so a list A, B, A is refused at position 2.
        if (!index_.emplace(command, at).second) return reject("DCL", at, "loops back into the list");
        Kind kind;
        if (!kindOf(command->opcode, kind)) {
            return reject("DCL", at, "has an opcode the executor does not run");
        }
        ops_.push_back(Op{kind, command});
    }
    return !ops_.empty() || reject("DCL list", 0, "is empty");
}

bool DCLReceiveProgram::isLabel(const DCLCommand* command, size_t& at) const {
    auto found = index_.find(command);
    // at is written only on success; step() relies on this when it passes pc_ itself.
    if (found == index_.end() || ops_[found->second].kind != Kind::Label) return false;
    at = found->second;
    return true;
}

bool DCLReceiveProgram::listed(const DCLUpdateDCLList& list) const {
    // A null array is accepted only with a count of zero.
    if (list.numDCLCommands && !list.dclCommandList) return false;
    for (UInt32 i = 0; i < list.numDCLCommands; ++i) {
        if (!index_.count(list.dclCommandList[i])) return false;
    }
    return true;
}

bool DCLReceiveProgram::check(size_t at) {
    Op& op = ops_[at];
    switch (op.kind) {
        case Kind::Packet: {
            auto& packet = as<DCLTransferPacket>(op.command);
            if (!packet.buffer || !packet.size) return reject("DCL", at, "has no buffer");
            if (!window().contains(packet.buffer, packet.size)) {
                return reject("DCL", at, "has a buffer outside the program's memory map");
            }
            return true;
        }
        case Kind::Update:
            return listed(as<DCLUpdateDCLList>(op.command)) ||
                   reject("DCL", at, "updates commands outside the list");
        case Kind::Call:
            return as<DCLCallProc>(op.command).proc || reject("DCL", at, "calls no procedure");
        case Kind::Jump:
        case Kind::DynamicJump:
            // Stores the label's position in op.target for static jumps; a dynamic jump must also
            // start out valid, but step() looks its target up again.
            return isLabel(as<DCLJump>(op.command).pJumpDCLLabel, op.target) ||
                   reject("DCL", at, "jumps to no label of the list");
        default: return true;
    }
}

IOReturn DCLReceiveProgram::notify(IOFWDCLNotificationType type, void**, UInt32) {
    bool classic = type == kFWDCLUpdateNotification || type == kFWDCLModifyNotification;
    return classic ? kIOReturnSuccess : kIOReturnUnsupported;
}

void DCLReceiveProgram::rewind() {
    pc_ = 0;
    lastPacketTimer_ = 0;
    sawPacket_ = false;
    halted_ = false;
    // Clearing the flag keeps an update list from publishing a stamp left over from an earlier
    // run.
    for (Op& op : ops_) op.recorded = false;
}

void DCLReceiveProgram::receive(sim::IsochCycle& cycle) {
    if (halted_ || channel_ == kNoChannel) return;
    if (!sawPacket_) lastPacketTimer_ = cycle.cycleTimer();
    // Runs the commands ahead of the packet even when this cycle carries none; a true result
    // guarantees that pc_ is on a Packet op.
    if (!runToPacket(cycle)) return;
    const sim::IsochPacket* packet = cycle.packetOn(uint32_t(channel_));
    if (!packet) return;
    take(*packet, as<DCLTransferPacket>(ops_[pc_].command));
    lastPacketTimer_ = cycle.cycleTimer();
    sawPacket_ = true;
    // Moving past the packet comes first, or runToPacket() would stop on it again. The timer is
    // already set, so the stamps that follow record this packet's cycle.
    ++pc_;
    runToPacket(cycle);
}

bool DCLReceiveProgram::runToPacket(sim::IsochCycle& cycle) {
    // More steps than commands without reaching a packet: a loop that would
    // never let a packet in.
    for (size_t steps = 0; !halted_; ++steps) {
        if (pc_ >= ops_.size()) {
            halted_ = true;  // ran off its end: the program is over
            return false;
        }
        if (ops_[pc_].kind == Kind::Packet) return true;
        // With 3 ops, steps 0 to 3 run and the check at step 4 halts the program.
        if (steps > ops_.size()) {
            halt("loops without receiving a packet");
            return false;
        }
        step(cycle, ops_[pc_]);
    }
    return false;
}

void DCLReceiveProgram::step(sim::IsochCycle& cycle, Op& op) {
    switch (op.kind) {
        case Kind::Stamp:
            // The stamp stays in the op until an update list names this command; the driver's own
            // field is not touched yet.
            op.stamp = lastPacketTimer_;
            op.recorded = true;
            break;
        case Kind::Update: publish(as<DCLUpdateDCLList>(op.command)); break;
        case Kind::Call: cycle.post({&DCLReceiveProgram::callProc, op.command}); break;
        case Kind::Jump: pc_ = op.target; return;
        case Kind::DynamicJump: {
            // The acquire load pairs with a release store by whoever retargets the jump, so what
            // was written before that store is visible here.
            const DCLLabel* label =
                __atomic_load_n(&as<DCLJump>(op.command).pJumpDCLLabel, __ATOMIC_ACQUIRE);
            // On failure pc_ still points at the jump, so halt() reports the right position.
            if (!isLabel(label, pc_)) halt("jumps to no label of the list");
            return;
        }
        default: break;
    }
    ++pc_;
}

void DCLReceiveProgram::take(const sim::IsochPacket& packet, const DCLTransferPacket& into) {
    uint8_t header[4];
    std::memcpy(header, &packet.header, sizeof header);  // host order
    auto* buffer = static_cast<uint8_t*>(into.buffer);
    // A buffer under 4 bytes gets only the start of the header.
    dmaWrite(buffer, header, std::min<size_t>(into.size, sizeof header));
    if (into.size > sizeof header) {
        // The payload is cut to the room left: a 12-byte buffer takes 4 header bytes and at most 8
        // of payload. With a shorter payload, the rest of the buffer is not written.
        dmaWrite(buffer + sizeof header, packet.payload,
                 std::min<size_t>(into.size - sizeof header, packet.length()));
    }
}

void DCLReceiveProgram::publish(const DCLUpdateDCLList& list) {
    // The list is read as it runs; what it names is checked again.
    for (UInt32 i = 0; i < list.numDCLCommands; ++i) {
        auto found = index_.find(list.dclCommandList[i]);
        // An entry that is not in the program is skipped rather than halting it.
        if (found == index_.end()) continue;
        const Op& listed = ops_[found->second];
        // A stamp command not reached since the last rewind() leaves the driver's timeStamp as it
        // was.
        if (listed.kind == Kind::Stamp && listed.recorded) {
            as<DCLTimeStamp>(listed.command).timeStamp = listed.stamp;
        }
    }
}

void DCLReceiveProgram::halt(const char* why) {
    // From here receive() returns at once until rewind() clears the flag.
    halted_ = true;
    reject("receive program at DCL", pc_, why);
}

void DCLReceiveProgram::callProc(void* command) {
    auto& call = as<DCLCallProc>(static_cast<DCLCommand*>(command));
    // proc is read again at call time, since it may have changed after check() saw it.
    if (call.proc) call.proc(&call);
}

}  // namespace platform::kernel
