// The simulated machine's disk. Every fixed Mac path the product uses
// ("/Library/Receipts", "/Library/Preferences/...", the extensions folder)
// resolves under one root folder, so nothing here touches the real system.
#pragma once

#include <string>

namespace platform {

// The root: the MUVX_MACHINE_ROOT environment variable when set, else
// "$XDG_DATA_HOME/muvx/machine" (or "~/.local/share/muvx/machine").
std::string machineRoot();

// Overrides the root for this process (a command-line option, or a test).
void setMachineRoot(const std::string& root);

// Maps an absolute machine path ("/Library/Receipts") to its place under the
// root. Returns an empty string for a relative path or one with a ".."
// component, so that no caller can step outside the root.
std::string machinePath(const std::string& absolutePath);

// True when hostPath lies inside the machine root (after resolving "." and
// ".." lexically; links are not followed).
bool insideMachineRoot(const std::string& hostPath);

}  // namespace platform
