// Firmware image files: the application info inside an image, found by one
// of the two marker texts.
//
// The file is read as whitespace-separated tokens. For each token, R is the
// position where reading it began: 0 for the first, else just after the
// previous token, so any whitespace before the token lies between R and the
// token. The first token holding a marker at its index p decides: the binary
// marker (looked for first) gives the 144 bytes at R + p + 37, the text
// marker the 67-byte text block at R + p. Image files in use are laid out for
// exactly this rule, leading whitespace included. Bytes the file does not
// have read as zero.
#pragma once

#include <istream>
#include <string>

#include "VeskLoader.h"

namespace ytar {
namespace vesk {
namespace image_file {

// Throws xptn_resource_file when the file cannot be opened or read, or is
// no regular file (it is then not read at all), and xptn_resource_firmware
// when it holds no marker.
::vesk::FL_GET_APP_INFO_RETURN app_info(const std::string& path);
// The same for an open stream that can seek.
::vesk::FL_GET_APP_INFO_RETURN app_info(std::istream& fws);

}  // namespace image_file
}  // namespace vesk
}  // namespace ytar
