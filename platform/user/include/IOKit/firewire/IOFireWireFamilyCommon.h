// The FireWire family's types (FWAddress, the transaction status codes),
// shared by the kernel and the user-space library.
#pragma once

#include "../../../../kernel/include/IOKit/firewire/IOFireWireFamilyCommon.h"
