// One table of result codes on both sides of the kernel boundary.
#pragma once

#include "../../../kernel/include/IOKit/IOReturn.h"
