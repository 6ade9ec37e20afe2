#pragma once
#include <IOKit/firewire/IOFireWireNub.h>
