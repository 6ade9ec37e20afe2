// What the simulated host serves on its socket besides the kernel: the
// control commands, and the IOKit bridge with the commands that show it.
// The host process and the fuzz target of the socket wire them the same way.
#pragma once

#include "ControlCommands.h"
#include "IOKitBridge.h"
#include "SimHostServer.h"

namespace platform::host {

// Control frames run their command line and are answered with its result.
void serveControl(SimHostServer& server, ControlCommands& commands);
// The IOKit frames go to the bridge; "services" and "clients" show it,
// "service" and "fault" change what programs meet.
void serveIOKit(IOKitBridge& bridge, SimHostServer& server, ControlCommands& commands);

}  // namespace platform::host
