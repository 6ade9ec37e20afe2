// The simulated machine of a fuzz target that runs the driver: booted once
// per process, with the driver loaded and, when asked, default interfaces
// plugged in and streaming. Its kernel log stays in memory
// (MUVX_FUZZ_ECHO_LOG=1 shows it).
#pragma once

#include "FuzzSupport.h"
#include "SimMachine.h"

namespace muvx_fuzz {

// The machine, booted at the first call with `interfaces` default
// interfaces, once the driver has taken them all and is ready. A machine
// that does not come up ends the process.
// It shuts down as the process exits, so that its threads have ended before
// the leak check at exit: that check finds a running thread by its kernel
// thread ID, which a long run hands out again, and passes over one whose ID
// an earlier thread that ended unjoined had, reporting what only it holds.
// What the target registers with std::atexit after this call runs first.
platform::host::SimMachine& machine(unsigned int interfaces);

// Stops the isochronous channels of the driver's streams and waits for the
// callbacks in progress, so that the calling target is the only one in the
// packet code. The streams stay allocated, the audio engine stays.
void quietStreams();

// Waits until the driver holds `devices` interfaces and is ready; false after `seconds`.
bool driverReady(unsigned int devices, double seconds);

}  // namespace muvx_fuzz
