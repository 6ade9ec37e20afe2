// The isochronous programs of the streams: each stream's packet buffer laid
// out in slots, its group and packet records, and the program the FireWire
// family runs over them, written on the work loop while streams are built.
#include "VeskDCLPrograms.h"

#include "VeskInterfaceDevice.h"

#include <IOKit/IOLib.h>

#include <cstring>

namespace {

constexpr UInt32 kPageSize = 4096;
constexpr UInt32 kSendDCLFlags = 6;

// Packet slots one after the other, none crossing a page: a slot that
// would is moved to the page boundary it would cross.
class SlotLayout {
public:
    // The offset of the next slot of size bytes.
    UInt32 place(UInt32 size) {
        const UInt32 pageEnd = (m_End / kPageSize + 1) * kPageSize;
        if (size <= kPageSize && m_End + size > pageEnd) m_End = pageEnd;
        const UInt32 at = m_End;
        m_End += size;
        return at;
    }
    UInt32 end() const { return m_End; }

private:
    UInt32 m_End = 0;
};

template <class T>
T* allocArray(UInt32 count) {
    void* memory = IOMalloc(sizeof(T) * count);
    if (memory) std::memset(memory, 0, sizeof(T) * count);
    return static_cast<T*>(memory);
}

template <class T>
void freeArray(T*& array, UInt32 count) {
    if (array) IOFree(array, sizeof(T) * count);
    array = nullptr;
}

// The packet buffer: within the controller's reach, page-aligned for the
// page rule of the slots.
bool allocatePacketBuffer(_VESK_STREAM_STRUCT* s, IOFireWireBus* bus, IOOptionBits options,
                          const char* who) {
    UInt64 mask = bus->getFireWirePhysicalBufferMask() & ~UInt64(kPageSize - 1);
    s->bufferDescriptor =
        IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, options, s->bufferSize, mask);
    if (!s->bufferDescriptor) IOLog("MUVVESK: %s: Could not get memory descriptor\n", who);
    return s->bufferDescriptor != nullptr;
}

bool mapPacketBuffer(_VESK_STREAM_STRUCT* s) {
    if (s->bufferDescriptor->prepare(kIODirectionOutIn) != kIOReturnSuccess) return false;
    s->memoryMap = s->bufferDescriptor->map();
    if (!s->memoryMap) return false;
    s->bufferAddress = reinterpret_cast<UInt8*>(s->memoryMap->getVirtualAddress());
    uintptr_t base = reinterpret_cast<uintptr_t>(s->bufferAddress);
    s->alignedBase = reinterpret_cast<UInt8*>((base + kPageSize - 1) & ~uintptr_t(kPageSize - 1));
    return true;
}

// Both programs go to the platform with the buffer's map and nothing else.
void setTaskInfo(_VESK_STREAM_STRUCT* s) {
    s->auxTaskInfo.version = 2;
    s->auxTaskInfo.u.v2.bufferMemoryMap = s->memoryMap;
    s->auxTaskInfo.u.v2.workloop = nullptr;
    s->auxTaskInfo.u.v2.options = 0;
    s->taskInfo.auxInfo = &s->auxTaskInfo;
}

// What a program puts around the packet slots: one more item laid out after
// them (the send side's header area, or none), spare bytes at the end, and
// the buffer's options.
struct BufferPlan {
    UInt32 trailerBytes;
    UInt32 spareBytes;
    IOOptionBits options;
    const char* who;
};

// The opening both programs share: the packet buffer laid out, allocated
// and mapped, and the group and packet records, each packet with its slot.
// *trailer: the trailing item's offset from the aligned base. Whatever was
// made stays for CleanupDCLs, also on failure.
IOReturn openProgram(_VESK_STREAM_STRUCT* s, IOFireWireBus* bus, UInt32 perGroup, const BufferPlan& plan,
                     UInt32* trailer) {
    if (!bus) return kIOReturnNoMemory;
    const UInt32 slotSize = s->maxPacketSize;
    SlotLayout layout;
    for (UInt32 n = 0; n < s->packetCount; ++n) layout.place(slotSize);
    *trailer = plan.trailerBytes ? layout.place(plan.trailerBytes) : layout.end();
    s->bufferSize = layout.end() + plan.spareBytes;
    if (!allocatePacketBuffer(s, bus, plan.options, plan.who) || !mapPacketBuffer(s)) return kIOReturnNoMemory;

    s->groups = allocArray<ISOCH_GROUP_INFO>(s->groupCount);
    s->packets = allocArray<VESK_PACKET_INFO>(s->packetCount);
    if (!s->groups || !s->packets) return kIOReturnNoMemory;
    SlotLayout slots;
    for (UInt32 n = 0; n < s->packetCount; ++n) {
        s->packets[n].size = slotSize;
        s->packets[n].buffer = s->alignedBase + slots.place(slotSize);
    }
    for (UInt32 g = 0; g < s->groupCount; ++g) {
        s->groups[g].index = g;
        s->groups[g].stream = s;
        s->groups[g].packets = &s->packets[g * perGroup];
    }
    return kIOReturnSuccess;
}

// One group of send-packet DCLs from the stream's pool, each on its packet's
// slot; the last one calls back with the group's time stamp.
bool buildSendGroup(_VESK_STREAM_STRUCT* s, ISOCH_GROUP_INFO& group, UInt32 perGroup) {
    group.sendDCLs = &s->packetDCLList[group.index * perGroup];
    group.timestamp = kNoTime;
    OSSet* updates = OSSet::withCapacity(perGroup);
    if (!updates) return false;
    bool built = true;
    for (UInt32 p = 0; p < perGroup && built; ++p) {
        VESK_PACKET_INFO& packet = group.packets[p];
        IOVirtualRange range = {reinterpret_cast<IOVirtualAddress>(packet.buffer), packet.size};
        IOFWSendPacketDCL* dcl = s->dclPool->allocateSendPacket(updates, 1, &range);
        built = dcl != nullptr;
        if (!built) break;
        dcl->setFlags(kSendDCLFlags);
        packet.syt = vesk::kNoSyt;
        packet.dataBlocks = 0;
        packet.sendDCL = dcl;
        s->dataBufferAddresses[group.index * perGroup + p] = static_cast<UInt8*>(packet.buffer);
        group.sendDCLs[p] = dcl;
        if (p + 1 == perGroup) {
            dcl->setTimeStampPtr(&group.timestamp);
            dcl->setRefcon(&group);
            dcl->setCallback(&MUVVESK::SendGroupCallback);
            dcl->setUpdateList(updates);
        }
    }
    updates->release();
    return built;
}

// The classic receive program: per group a label, the packets, two update
// lists around the time stamp, the call-out and a jump; then the overrun branch.
struct ReceiveGroupCommands {
    DCLLabel label;
    DCLUpdateDCLList packetUpdate;
    DCLTimeStamp timestamp;
    DCLUpdateDCLList timestampUpdate;
    DCLCommand* timestampList[1];
    DCLCallProc callProc;
    DCLJump jump;
};

struct OverrunCommands {
    DCLLabel label;
    DCLTransferPacket packet;
    DCLCallProc callProc;
    DCLJump jump;
};

UInt32 receiveProgramSize(UInt32 groups, UInt32 packets) {
    return groups * sizeof(ReceiveGroupCommands) + packets * sizeof(DCLTransferPacket) + sizeof(OverrunCommands);
}

// Lays the receive program out in its block, command after command, each
// linked to the one before.
class ReceiveProgramWriter {
public:
    explicit ReceiveProgramWriter(DCLCommand* block) : m_Cursor(reinterpret_cast<UInt8*>(block)) {}

    template <class T>
    T* take(UInt32 count = 1) {
        auto* at = reinterpret_cast<T*>(m_Cursor);
        m_Cursor += count * sizeof(T);
        return at;
    }
    template <class T>
    T* link(T* command, UInt32 opcode) {
        command->pNextDCLCommand = nullptr;
        command->compilerData = 0;
        command->opcode = opcode;
        if (m_Previous) m_Previous->pNextDCLCommand = command;
        m_Previous = command;
        return command;
    }

private:
    UInt8* m_Cursor;
    DCLCommand* m_Previous = nullptr;
};

// The group's label leads its commands in memory, so that the block starts
// with the program's first command.
void writeReceiveGroup(ReceiveProgramWriter& w, _VESK_STREAM_STRUCT* s, ISOCH_GROUP_INFO& group,
                       UInt32 perGroup) {
    group.packetDCLs = &s->receivePacketDCLs[group.index * perGroup];
    auto* c = w.take<ReceiveGroupCommands>();
    auto* packets = w.take<DCLTransferPacket>(perGroup);
    w.link(&c->label, kDCLLabelOp);
    for (UInt32 p = 0; p < perGroup; ++p) {
        VESK_PACKET_INFO& record = group.packets[p];
        DCLTransferPacket* packet = w.link(&packets[p], kDCLReceivePacketStartOp);
        packet->buffer = record.buffer;
        packet->size = record.size;
        group.packetDCLs[p] = packet;
        record.receiveDCL = packet;
    }
    w.link(&c->packetUpdate, kDCLUpdateDCLListOp);
    c->packetUpdate.dclCommandList = reinterpret_cast<DCLCommand**>(group.packetDCLs);
    c->packetUpdate.numDCLCommands = perGroup;
    w.link(&c->timestamp, kDCLTimeStampOp);
    c->timestamp.timeStamp = kNoTime;
    w.link(&c->timestampUpdate, kDCLUpdateDCLListOp);
    c->timestampList[0] = &c->timestamp;
    c->timestampUpdate.dclCommandList = c->timestampList;
    c->timestampUpdate.numDCLCommands = 1;
    w.link(&c->callProc, kDCLCallProcOp);
    c->callProc.proc = &MUVVESK::RecvGroupCallback;
    c->callProc.procData = reinterpret_cast<DCLCallProcDataType>(&group);
    w.link(&c->jump, kDCLJumpOp | kFWDCLOpDynamicFlag);
    group.label = &c->label;
    group.timestampDCL = &c->timestamp;
    group.jump = &c->jump;
}

// After the last group: a packet into the aligned base, the overrun call-out
// and a jump back to group 0. Each group's jump goes on to the next group.
void writeOverrunBranch(ReceiveProgramWriter& w, _VESK_STREAM_STRUCT* s) {
    auto* overrun = w.take<OverrunCommands>();
    w.link(&overrun->label, kDCLLabelOp);
    w.link(&overrun->packet, kDCLReceivePacketStartOp);
    overrun->packet.buffer = s->alignedBase;
    overrun->packet.size = s->receivePacketSize;
    w.link(&overrun->callProc, kDCLCallProcOp);
    overrun->callProc.proc = &MUVVESK::RecvOverrunCallback;
    overrun->callProc.procData = reinterpret_cast<DCLCallProcDataType>(s);
    w.link(&overrun->jump, kDCLJumpOp | kFWDCLOpDynamicFlag);
    overrun->jump.pJumpDCLLabel = s->groups[0].label;
    for (UInt32 g = 0; g < s->groupCount; ++g) {
        s->groups[g].jump->pJumpDCLLabel = s->groups[(g + 1) % s->groupCount].label;
        s->groups[g].overrunLabel = &overrun->label;
    }
    s->groups[0].previousJump = s->groups[s->groupCount - 1].jump;
}
}  // namespace

// The program is handed over as its NuDCL leader; the last DCL of the last
// group branches back to the first.
IOReturn VeskWriteSendProgram(_VESK_STREAM_STRUCT* s, IOFireWireBus* bus, UInt32 perGroup) {
    const UInt32 headerBytes = vesk::kCipHeaderBytes * s->packetCount;
    const BufferPlan plan = {headerBytes, headerBytes + 3 * kPageSize + 1, kIODirectionOutIn, "PrepareSendDCLs"};
    UInt32 headerOffset = 0;
    IOReturn result = openProgram(s, bus, perGroup, plan, &headerOffset);
    if (result != kIOReturnSuccess) return result;
    std::memset(s->bufferAddress, 0, s->bufferSize);
    s->headerArea = s->alignedBase + headerOffset;

    s->packetDCLList = allocArray<IOFWDCL*>(s->packetCount);
    s->dataBufferAddresses = allocArray<UInt8*>(s->packetCount);
    if (!s->packetDCLList || !s->dataBufferAddresses) return kIOReturnNoMemory;
    s->dclPool = bus->createDCLPool(0);
    if (!s->dclPool) return kIOReturnNoMemory;
    s->dclPool->setCurrentTagAndSync(1, 0);
    for (UInt32 g = 0; g < s->groupCount; ++g)
        if (!buildSendGroup(s, s->groups[g], perGroup)) return kIOReturnNoMemory;
    s->packetDCLList[s->packetCount - 1]->setBranch(s->packetDCLList[0]);

    s->leader.pNextDCLCommand = nullptr;
    s->leader.compilerData = 0;
    s->leader.opcode = kDCLNuDCLLeaderOp;
    s->leader.program = s->dclPool;
    s->program = &s->leader;
    setTaskInfo(s);
    s->nextDataBuffer = 0;
    s->nextHeaderSlot = 0;
    return kIOReturnSuccess;
}

IOReturn VeskWriteReceiveProgram(_VESK_STREAM_STRUCT* s, IOFireWireBus* bus, UInt32 perGroup) {
    const BufferPlan plan = {0, kPageSize + 1, kIODirectionOutIn | kIOMemoryPhysicallyContiguous,
                             "PrepareRecvDCLs"};
    s->receivePacketSize = s->maxPacketSize;
    UInt32 end = 0;
    IOReturn result = openProgram(s, bus, perGroup, plan, &end);
    if (result != kIOReturnSuccess) return result;

    s->receivePacketDCLs = allocArray<DCLTransferPacket*>(s->packetCount);
    s->programSize = receiveProgramSize(s->groupCount, s->packetCount);
    s->program = static_cast<DCLCommand*>(IOMalloc(s->programSize));
    if (!s->receivePacketDCLs || !s->program) return kIOReturnNoMemory;
    std::memset(s->program, 0, s->programSize);

    ReceiveProgramWriter writer(s->program);
    for (UInt32 g = 0; g < s->groupCount; ++g) writeReceiveGroup(writer, s, s->groups[g], perGroup);
    writeOverrunBranch(writer, s);
    setTaskInfo(s);
    return kIOReturnSuccess;
}

void VeskFreeProgram(_VESK_STREAM_STRUCT* s) {
    s->alignedBase = nullptr;
    if (s->direction == kStreamDirectionReceive) {
        if (s->program) IOFree(s->program, s->programSize);
        s->program = nullptr;
        freeArray(s->receivePacketDCLs, s->packetCount);
    }
    freeArray(s->packetDCLList, s->packetCount);
    freeArray(s->groups, s->groupCount);
    freeArray(s->packets, s->packetCount);
    freeArray(s->dataBufferAddresses, s->packetCount);
    s->headerArea = nullptr;
    if (s->memoryMap) {
        s->memoryMap->release();
        s->memoryMap = nullptr;
    }
    if (s->bufferDescriptor) {
        s->bufferDescriptor->complete(kIODirectionOutIn);
        s->bufferDescriptor->release();
        s->bufferDescriptor = nullptr;
    }
    s->bufferAddress = nullptr;
    if (s->dclPool) {
        s->dclPool->release();
        s->dclPool = nullptr;
    }
    s->program = nullptr;
}
