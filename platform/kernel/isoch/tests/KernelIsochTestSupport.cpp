/*
 * Implements the recording port, the DMA buffer and the two rings that the kernel-side tests run.
 * Both rings lay out their packets over a DmaBuffer, link groups of commands into a loop and hand
 * the program to a local port. At the end of each group a callback finds its way back to the ring
 * through a pointer to the group and appends to calls. SendRing also allocates its own channel,
 * while ReceiveRing leaves the channel to the test. Construction failures throw, so a test never
 * holds a half-built ring.
 */
#include "KernelIsochTestSupport.h"

#include <new>
#include <stdexcept>

namespace isochtest {

OSDefineMetaClassAndStructors(RecordingPort, IOFWIsochPort)

RecordingPort* RecordingPort::make(std::string name, std::vector<std::string>* journal,
                                   IOFWSpeed speed, UInt64 channels) {
    // The caller owns the reference from new. The journal is only borrowed and must outlive every
    // call on the port.
    auto* port = new RecordingPort;
    port->init();
    port->m_Name = std::move(name);
    port->m_Journal = journal;
    port->m_MaxSpeed = speed;
    port->m_Channels = channels;
    return port;
}

// Passes status through, so an override can record the call and return its result in one
// statement.
IOReturn RecordingPort::note(const std::string& what, IOReturn status) {
    m_Journal->push_back(m_Name + " " + what);
    return status;
}

IOReturn RecordingPort::getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) {
    maxSpeed = m_MaxSpeed;
    chanSupported = m_Channels;
    return note("getSupported", supportedStatus);
}

IOReturn RecordingPort::allocatePort(IOFWSpeed speed, UInt32 chan) {
    // Runs only when the allocation is going to succeed, and before it is recorded, so a refused
    // channel never reaches the hook.
    if (onAllocate && allocateStatus == kIOReturnSuccess) onAllocate(chan);
    // The speed code is a power of two: 100 << 0 is S100, 100 << 1 is S200 and 100 << 2 is S400.
    return note("allocatePort S" + std::to_string(100 << speed) + " ch" + std::to_string(chan),
                allocateStatus);
}

IOReturn RecordingPort::releasePort() { return note("releasePort"); }
IOReturn RecordingPort::start() { return note("start"); }
IOReturn RecordingPort::stop() { return note("stop"); }

// The physical mask asks for memory below 4 GB that starts on a 4096-byte page.
DmaBuffer::DmaBuffer(size_t bytes, IOOptionBits options)
    : md_(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, options, bytes,
                                                           0xFFFFF000ull)) {
    if (!md_) throw std::runtime_error("no buffer");
    md_->prepare(kIODirectionOutIn);
    map_ = md_->map();
    aux_.version = 2;
    aux_.u.v2.bufferMemoryMap = map_;
    // info_ points into this same object, so a copied DmaBuffer would still refer to the
    // original's aux_; the class forbids copying.
    info_.auxInfo = &aux_;
}

// Undoes the constructor in reverse: the mapping goes first, then the prepare is balanced, then
// the descriptor is released.
DmaBuffer::~DmaBuffer() {
    map_->release();
    md_->complete(kIODirectionOutIn);
    md_->release();
}

std::vector<uint8_t> SendRing::contentOf(int slot, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    // Values wrap at 256: slot 250, byte 10 holds 260 - 256 = 4.
    for (uint32_t b = 0; b < length; ++b) bytes[b] = uint8_t(slot + b);
    return bytes;
}

// groups_ gets its full size here and never grows, because the DCLs keep pointers to its elements
// and to their stamps.
SendRing::SendRing(IOFireWireBus* bus, int groups, int packets)
    : buffer_(size_t(groups) * packets * kSlotBytes, kIODirectionOutIn),
      pool_(bus->createDCLPool(0)),
      groups_(groups) {
    for (int i = 0; i < groups * packets; ++i) {
        std::vector<uint8_t> bytes = contentOf(i, kSlotBytes);
        std::copy(bytes.begin(), bytes.end(), slot(i));
    }
    // Must come before the allocations below, since the pool applies the current tag and sync to
    // packets allocated afterwards.
    pool_->setCurrentTagAndSync(1, 0);
    for (int g = 0; g < groups; ++g) {
        groups_[g] = Group{this, g};
        OSSet* updates = OSSet::withCapacity(packets);
        for (int p = 0; p < packets; ++p) {
            int i = g * packets + p;
            IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(slot(i)), lengthOf(i)};
            // Passing updates adds the new packet to the group's set, so the list given to the
            // last DCL covers the whole group.
            IOFWSendPacketDCL* dcl = pool_->allocateSendPacket(updates, 1, &range);
            dcl->setFlags(kNuDCLDynamic | kNuDCLUpdateBeforeCallback);
            dcls_.push_back(dcl);
        }
        IOFWSendPacketDCL* last = dcls_.back();
        last->setTimeStampPtr(&groups_[g].stamp);
        last->setRefcon(&groups_[g]);
        last->setCallback(&SendRing::groupCallback);
        last->setUpdateList(updates);
        updates->release();
    }
    // Closes the loop; without this branch the program would end after the last group.
    dcls_.back()->setBranch(dcls_.front());

    leader_.opcode = kDCLNuDCLLeaderOp;
    leader_.program = pool_.get();
    port_.reset(bus->createLocalIsochPort(true, &leader_, buffer_.info()));
    if (!port_) throw std::runtime_error("no send port");
    channel_.reset(bus->createIsochChannel(true, kSlotBytes + 12, kFWSpeed400MBit));
    channel_->setTalker(port_.get());
    if (channel_->allocateChannel() != kIOReturnSuccess) throw std::runtime_error("no channel");
}

// The channel is stopped before its resources go back. The members then fall in reverse order, so
// the channel and port are released before the pool and buffer.
SendRing::~SendRing() {
    channel_->stop();
    channel_->releaseChannel();
}

void SendRing::groupCallback(void* refcon) {
    auto* group = static_cast<Group*>(refcon);
    SendRing& ring = *group->ring;
    // Recorded before onCall runs, so the hook already finds its own call in calls.
    ring.calls.push_back({group->index, group->stamp});
    if (ring.onCall) ring.onCall(group->index);
}

// One slot beyond the groups is kept for the overrun packet. With 3 groups of 4 packets the buffer
// has 13 slots, 832 bytes, and the block has (4 * 40 + 200) * 3 + 136 = 1216 bytes.
ReceiveRing::ReceiveRing(IOFireWireBus* bus, int groups, int packets, bool publishStamps)
    : packets_(packets),
      buffer_((size_t(groups) * packets + 1) * kSlotBytes,
              kIODirectionOutIn | kIOMemoryPhysicallyContiguous),
      block_((size_t(packets) * 40 + 200) * groups + 136),
      groups_(groups) {
    for (int g = 0; g < groups; ++g) {
        groups_[g].ring = this;
        groups_[g].index = g;
        buildGroup(groups_[g], publishStamps);
    }
    buildOverrun();
    // Done only after all groups are built, because a jump needs the label of the group after it.
    // The last one wraps round: with 3 groups, (2 + 1) % 3 = 0.
    for (int g = 0; g < groups; ++g) groups_[g].jump->pJumpDCLLabel = label((g + 1) % groups);
    port_.reset(bus->createLocalIsochPort(false, groups_[0].label, buffer_.info()));
    if (!port_) throw std::runtime_error("no receive port");
}

// port_ is declared last and so released first, before the block and the groups that its program
// points into are freed.
ReceiveRing::~ReceiveRing() = default;

template <class T>
T* ReceiveRing::place(UInt32 opcode) {
    // Rounds the offset up to T's alignment: with 20 bytes used and an alignment of 8, (20 + 7) /
    // 8 * 8 = 24.
    used_ = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
    if (used_ + sizeof(T) > block_.size()) throw std::runtime_error("DCL block too small");
    T* command = new (block_.data() + used_) T{};
    command->opcode = opcode;
    // Links commands in the order they are placed, so the order of place calls is the order of the
    // program.
    if (last_) last_->pNextDCLCommand = command;
    last_ = command;
    used_ += sizeof(T);
    return command;
}

// The order matters: the update lists come after the commands they publish and before the
// call-proc, so the callback sees current values.
void ReceiveRing::buildGroup(Group& group, bool publishStamps) {
    group.label = place<DCLLabel>(kDCLLabelOp);
    for (int p = 0; p < packets_; ++p) {
        auto* packet = place<DCLTransferPacket>(kDCLReceivePacketStartOp);
        packet->buffer = slot(group.index * packets_ + p);
        packet->size = kSlotBytes;
        group.packets.push_back(packet);
    }
    auto* packetList = place<DCLUpdateDCLList>(kDCLUpdateDCLListOp);
    // Taken only after the last push_back, as a growing vector would move its storage and leave
    // this pointer dangling.
    packetList->dclCommandList = group.packets.data();
    packetList->numDCLCommands = UInt32(group.packets.size());
    group.stamp = place<DCLTimeStamp>(kDCLTimeStampOp);
    // A marker that the callback still finds when no update list publishes the time stamp.
    group.stamp->timeStamp = 0xFFFFFFFF;
    if (publishStamps) {
        group.stampList[0] = group.stamp;
        auto* stampList = place<DCLUpdateDCLList>(kDCLUpdateDCLListOp);
        stampList->dclCommandList = group.stampList;
        stampList->numDCLCommands = 1;
    }
    auto* call = place<DCLCallProc>(kDCLCallProcOp);
    call->proc = &ReceiveRing::groupCallback;
    call->procData = reinterpret_cast<DCLCallProcDataType>(&group);
    group.jump = place<DCLJump>(kDCLJumpOp | kFWDCLOpDynamicFlag);
}

// Placed behind the last group, where normal running never arrives, since each group jumps to
// another. It is entered only when a jump is retargeted to overrunLabel_, takes one packet and
// goes back to group 0.
void ReceiveRing::buildOverrun() {
    overrunLabel_ = place<DCLLabel>(kDCLLabelOp);
    auto* packet = place<DCLTransferPacket>(kDCLReceivePacketStartOp);
    packet->buffer = overrunSlot();
    packet->size = kSlotBytes;
    auto* call = place<DCLCallProc>(kDCLCallProcOp);
    call->proc = &ReceiveRing::overrunCallback;
    call->procData = reinterpret_cast<DCLCallProcDataType>(this);
    auto* jump = place<DCLJump>(kDCLJumpOp | kFWDCLOpDynamicFlag);
    jump->pJumpDCLLabel = groups_[0].label;
}

void ReceiveRing::groupCallback(DCLCommand* command) {
    auto* group = reinterpret_cast<Group*>(static_cast<DCLCallProc*>(command)->procData);
    group->ring->calls.push_back({group->index, group->stamp->timeStamp});
}

void ReceiveRing::overrunCallback(DCLCommand* command) {
    auto* ring = reinterpret_cast<ReceiveRing*>(static_cast<DCLCallProc*>(command)->procData);
    // The branch has no time stamp command, so the stamp is a plain 0.
    ring->calls.push_back({kOverrun, 0});
}

}  // namespace isochtest
