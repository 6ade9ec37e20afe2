/*
 * Offers the machine-root functions under platform::disk names; each call forwards to MachineRoot,
 * and no state is kept here.
 */
#include <platform/user/MachineDisk.h>

#include "MachineRoot.h"

namespace platform::disk {

std::string root() { return machineRoot(); }

void setRoot(const std::string& folder) { setMachineRoot(folder); }

std::string hostPath(const std::string& macPath) { return machinePath(macPath); }

bool contains(const std::string& hostPath) { return insideMachineRoot(hostPath); }

}  // namespace platform::disk
