// Absolute time in user space at the path a Mac program includes it by.
#pragma once

#include "../../MachTime.h"
