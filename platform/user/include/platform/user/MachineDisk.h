// The machine's disk as a user program reaches it. On the Mac a program
// opens a fixed path such as "/Library/Receipts" as it stands; here every
// such path lies under the simulated machine's root folder, and a program
// finds it there through these calls, never outside it.
#pragma once

#include <string>

namespace platform::disk {

// The folder that plays the disk: the program's own choice, else
// MUVX_MACHINE_ROOT, else a folder in the user's data directory.
std::string root();
// The program's own choice of the folder (a command-line option).
void setRoot(const std::string& folder);
// Where an absolute Mac path lies; empty for a relative one or one with a
// ".." component.
std::string hostPath(const std::string& macPath);
// Whether a host path lies on the disk, judged lexically (links are not
// followed).
bool contains(const std::string& hostPath);

}  // namespace platform::disk
