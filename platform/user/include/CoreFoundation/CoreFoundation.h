// CoreFoundation at the path a Mac program includes it by.
#pragma once

#include "../../CoreFoundation.h"
