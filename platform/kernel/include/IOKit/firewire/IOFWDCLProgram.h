// The commands of isochronous DMA programs as a driver lays them out. A
// classic program is a list of the structs below linked by pNextDCLCommand;
// a NuDCL program is a pool of IOFWDCL objects that a one-command leader
// hands over. Also the task info a program comes with, and the
// notifications that tell a running program what changed.
#pragma once

#include <IOKit/IOTypes.h>

class IOFWDCLPool;
class IOMemoryMap;
class IOWorkLoop;
typedef struct task* task_t;

// The low 16 bits of an opcode name the command; the high ones are flags.
enum : UInt32 {
    kDCLReceivePacketStartOp = 5,
    kDCLLabelOp = 7,
    kDCLCallProcOp = 8,
    kDCLJumpOp = 10,
    kDCLUpdateDCLListOp = 12,
    kDCLTimeStampOp = 13,
    kDCLNuDCLLeaderOp = 20,

    kFWDCLOpDynamicFlag = 1u << 16,  // a jump whose target may change while it runs
    kFWDCLOpFlagMask = 0xFFFF0000u,
};

struct DCLCommand {
    DCLCommand* pNextDCLCommand;
    UInt32 compilerData;  // the platform's; zero it
    UInt32 opcode;
};

typedef void (*DCLCallCommandProc)(DCLCommand* command);
typedef uintptr_t DCLCallProcDataType;

struct DCLLabel : DCLCommand {};

// Receive-packet-start: the next packet of the channel goes to buffer, cut
// at size bytes: the isochronous header quadlet in host order, then the
// payload (CIP header and data) as it was on the bus.
struct DCLTransferPacket : DCLCommand {
    void* buffer;
    UInt32 size;
};

// Runs proc(this command) on the isochronous thread, after the packets
// before it have arrived.
struct DCLCallProc : DCLCommand {
    DCLCallCommandProc proc;
    DCLCallProcDataType procData;
};

// Goes on at a label. With kFWDCLOpDynamicFlag the target is read each time
// the jump runs, so it may be changed (one pointer store) while the program
// runs.
struct DCLJump : DCLCommand {
    DCLLabel* pJumpDCLLabel;
};

// Makes what the hardware recorded for the listed commands visible in them:
// a time-stamp command gets its value here, not where it runs.
struct DCLUpdateDCLList : DCLCommand {
    DCLCommand** dclCommandList;
    UInt32 numDCLCommands;
};

// Records the cycle timer (cycle-timer form, offset 0) of the cycle in
// which the last packet before it arrived.
struct DCLTimeStamp : DCLCommand {
    UInt32 timeStamp;
};

struct DCLNuDCLLeader : DCLCommand {
    IOFWDCLPool* program;
};

using DCLCommandStruct = DCLCommand;
using DCLLabelStruct = DCLLabel;
using DCLTransferPacketStruct = DCLTransferPacket;
using DCLCallProcStruct = DCLCallProc;
using DCLJumpStruct = DCLJump;
using DCLUpdateDCLListStruct = DCLUpdateDCLList;
using DCLTimeStampStruct = DCLTimeStamp;

// Version 2 names the memory map that every buffer of the program must lie
// in. A work loop (callbacks on its thread) is not offered here.
struct DCLTaskInfoAux {
    UInt32 version;
    union {
        struct {
            IOMemoryMap* bufferMemoryMap;
            IOWorkLoop* workloop;
            IOOptionBits options;
        } v2;
    } u;
};

struct DCLTaskInfo {
    DCLTaskInfoAux* auxInfo;
};

enum IOFWDCLNotificationType : UInt32 {
    // Classic programs read their commands as they run: nothing to pick up.
    kFWDCLUpdateNotification = 0,
    kFWDCLModifyNotification = 1,
    // NuDCL: the listed DCLs' ranges changed; the executor copies them
    // before those DCLs go out again.
    kFWNuDCLModifyNotification = 3,
    // NuDCL: the listed DCLs' branches changed.
    kFWNuDCLModifyJumpNotification = 4,
};
