// Conversions between C strings and length-prefixed strings.
#pragma once

#include <MacTypes.h>

// Copies src into dst as a length-prefixed string, cut at 255 bytes.
void CopyCStringToPascal(const char* src, Str255 dst);
