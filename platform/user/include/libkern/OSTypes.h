// The kernel interfaces' integer names, which user space shares.
#pragma once

#include "../../../kernel/include/libkern/OSTypes.h"
