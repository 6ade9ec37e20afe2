/*
 * Writes the length into byte 0 and the text after it, without a NUL; null gives length 0.
 */
#include <CoreServices/CoreServices.h>

#include <cstring>

void CopyCStringToPascal(const char* src, Str255 dst) {
    size_t length = src ? std::strlen(src) : 0;
    if (length > 255) length = 255;
    std::memcpy(dst + 1, src, length);
    dst[0] = static_cast<unsigned char>(length);
}
