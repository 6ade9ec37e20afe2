// The kernel interfaces' basic types, which user space shares.
#pragma once

#include "../../../kernel/include/IOKit/IOTypes.h"
