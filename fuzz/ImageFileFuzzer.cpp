// Firmware image files: any bytes as the file whose application info the
// library reads. The reader either refuses the file as holding no marker or
// returns the same record as reading it token by token with the stream's own
// token reads, the form the rule is stated in. The first input byte chooses
// a filler that opens the first token, so that markers and tokens also meet
// the reader's block boundaries.
#include "FuzzSupport.h"
#include "VeskImageFile.h"
#include "ytar_exception.h"
#include "ytar_vesk_pal_image_file.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

namespace {

using ::vesk::FL_GET_APP_INFO_RETURN;

template <size_t N>
void bytesAt(const std::string& file, uint64_t at, uint8_t (&out)[N]) {
    std::memset(out, 0, N);
    if (at < file.size()) std::memcpy(out, file.data() + at, std::min<size_t>(N, file.size() - at));
}

std::optional<FL_GET_APP_INFO_RETURN> byTokens(const std::string& file) {
    std::istringstream in(file);
    uint64_t r = 0;
    std::string token;
    while (in >> token) {
        size_t p = token.find(::vesk::kImageBinaryMarker);
        if (p != std::string::npos) {
            uint8_t bytes[::vesk::kImageBinaryInfoSize];
            bytesAt(file, r + p + ::vesk::kImageBinaryInfoGap, bytes);
            return ::vesk::appInfoFromBinary(bytes);
        }
        p = token.find(::vesk::kImageTextMarker);
        if (p != std::string::npos) {
            uint8_t block[::vesk::kImageTextBlockSize];
            bytesAt(file, r + p, block);
            return ::vesk::appInfoFromText(block);
        }
        if (in.eof()) break;
        r = uint64_t(in.tellg());
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const size_t kFillers[] = {0, 65536 - 40, 65536 - 1, 65536};
    std::string file(kFillers[data[0] % 4], 'x');
    file.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::optional<FL_GET_APP_INFO_RETURN> expected = byTokens(file);
    std::istringstream in(file);
    try {
        FL_GET_APP_INFO_RETURN info = ytar::vesk::image_file::app_info(in);
        if (!expected) muvx_fuzz::fail("a record from a file without a marker");
        if (std::memcmp(&info, &*expected, sizeof info) != 0) muvx_fuzz::fail("not the record the tokens give");
    } catch (const ytar::vesk::xptn_resource_firmware&) {
        if (expected) muvx_fuzz::fail("a file with a marker refused");
    }
    return 0;
}
