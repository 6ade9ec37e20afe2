// IOKit in user space at the path a Mac program includes it by.
#pragma once

#include "../../IOKitLib.h"
