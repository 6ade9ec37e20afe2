// Packet processing of the group callbacks: receive groups in, transmit
// groups out. Runs on the isochronous thread; takes no lock, allocates nothing.
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"

#include <cstring>

void MUVVESK::ResetTimingRecovery() {}

// Until the packet formats are built, transmit groups carry no data.
void MUVVESK::FillFirewireBuffers(ISOCH_GROUP_INFO* group) { fillEmptyGroup(group); }

void MUVVESK::ReadFirewireBuffers(ISOCH_GROUP_INFO* group, unsigned long long) {
    _VESK_STREAM_STRUCT* s = group->stream;
    __atomic_store_n(&s->idleTicks, 0, __ATOMIC_RELAXED);
    s->packetsValid = 1;
}
