// The DMA programs of the isochronous streams, a ring of groups of packets,
// one packet a cycle, that the FireWire family runs on its own and that
// calls back into the interface service after each group. A send stream's
// is a pool of send-packet DCLs, re-pointed at run time; a receive stream's
// a classic command list with a fixed slot per packet and an overrun
// branch. Both lay the packets out in one buffer, no slot crossing a page.
#pragma once

#include "VeskIsochPort.h"

// Each writes the program for the stream's packet and group counts, with
// packetsPerGroup packets a group, on the bus of the stream's device (none:
// kIOReturnNoMemory). Whatever cannot be had fails it with
// kIOReturnNoMemory; nothing made is freed then, VeskFreeProgram does that.
IOReturn VeskWriteSendProgram(_VESK_STREAM_STRUCT* s, IOFireWireBus* bus, UInt32 packetsPerGroup);
IOReturn VeskWriteReceiveProgram(_VESK_STREAM_STRUCT* s, IOFireWireBus* bus, UInt32 packetsPerGroup);

// Frees what either writer made, also of a stream built only in part.
void VeskFreeProgram(_VESK_STREAM_STRUCT* s);
