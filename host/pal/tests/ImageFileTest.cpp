// The application info of firmware image files: both markers, the position
// rule, the edges of a file and what a damaged file gives.
#include "ytar_vesk_pal_image_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "VeskImageFile.h"
#include "ytar_exception.h"

namespace {

using ::vesk::FL_GET_APP_INFO_RETURN;
using ytar::vesk::image_file::app_info;

const std::string kBinary = ::vesk::kImageBinaryMarker;
const std::string kText = ::vesk::kImageTextMarker;

// Puts the low byte first: 0x03040000 becomes 00 00 04 03. The braces build exactly four
// characters, so zero bytes are kept and do not end the string.
std::string le32(uint32_t w) {
    return {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
}

// Binary info: SDK version, application version, vendor, product, then text.
std::string binaryInfo(uint32_t app) {
    return le32(0x03040000) + le32(app) + le32(0xA11CE) + le32(0x10) + "First text";
}

// The text block after its marker: fields at 36, 41, 46, 53, 57 and 62.
std::string textFields(const std::string& sdkMajor, const std::string& sdkMinor, const std::string& vendor,
                       const std::string& product, const std::string& appMajor, const std::string& appMinor) {
    // Zero bytes fill the block, so each short field is ended by the zero after it and an empty
    // one reads as no digits.
    std::string block(::vesk::kImageTextBlockSize - ::vesk::kImageMarkerSize, '\0');
    // Positions count from the start of the marker, hence the 36 taken off: vendor at 46 goes to
    // index 10. Replacing as many characters as the field has keeps the block's length.
    auto put = [&](size_t at, const std::string& field) { block.replace(at - 36, field.size(), field); };
    put(36, sdkMajor), put(41, sdkMinor), put(46, vendor), put(53, product), put(57, appMajor), put(62, appMinor);
    return block;
}

FL_GET_APP_INFO_RETURN infoOf(const std::string& file) {
    std::istringstream in(file);
    return app_info(in);
}

TEST(ImageFile, FindsTheInfoByEitherMarker) {
    struct Case {
        const char* what;
        std::string file;
        uint32_t sdk, app, vendor, product;
    };
    // The marker starts at offset 65526, leaving ten of its characters before 65536 and the rest
    // after.
    const std::string big(65536 - 10, 'x');  // the marker straddles the reader's first block
    // In text info the major number is shifted by 24 bits and the minor by 20, so "3" and "4" give
    // 0x03400000. With 31 ones and no zero byte, the field at 57 has ten digits, overflows and
    // gives 0, while the one at 62 has five: 0x11111 shifted by 20 keeps 0x11100000 in 32 bits.
    const Case cases[] = {
        {"binary marker opens the file", kBinary + "\n" + binaryInfo(0x02500000), 0x03040000, 0x02500000, 0xA11CE, 0x10},
        // R is where the previous token ended, before the blank: the info is
        // read one byte earlier than after the token's own start.
        {"binary marker after a blank, rule R", "abc xy" + kBinary + binaryInfo(0x01000000), 0x03040000,
         0x01000000, 0xA11CE, 0x10},
        {"binary marker across a block", big + kBinary + "\n" + binaryInfo(0x04000000), 0x03040000, 0x04000000,
         0xA11CE, 0x10},
        {"text marker opens the file", kText + textFields("3", "4", "a11ce", "10", "2", "5"), 0x03400000,
         0x02500000, 0xA11CE, 0x10},
        {"binary wins within one token", "x" + kText + kBinary + "\n" + binaryInfo(0x07000000), 0x03040000,
         0x07000000, 0xA11CE, 0x10},
        {"the first token with a marker wins",
         kText + textFields("1", "", "", "", "", "") + " " + kBinary + "\n" + binaryInfo(0x07000000), 0x01000000, 0,
         0, 0},
        {"fields run to the block's end; past 32 bits is 0", kText + std::string(31, '1'), 0, 0x11100000, 0, 0},
        {"no hex digits", kText + textFields("3", "4", "a11ce", "zz", "1f", "0x9"), 0x03400000, 0x1F000000, 0xA11CE, 0},
        {"binary marker ends the file", "junk " + kBinary, 0, 0, 0, 0},
        {"text block cut short", kText + "7", 0x07000000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FL_GET_APP_INFO_RETURN info = infoOf(c.file);
        EXPECT_EQ(info.sdkVersion, c.sdk);
        EXPECT_EQ(info.appVersion, c.app);
        EXPECT_EQ(info.vendorId, c.vendor);
        EXPECT_EQ(info.productId, c.product);
        // Neither builder supplies this word, so it has to come back as zero.
        EXPECT_EQ(info.lastWord, 0u);
    }
    // Reading text1 as a C string also needs a zero byte right after the ten characters, where the
    // file has ended.
    FL_GET_APP_INFO_RETURN info = infoOf(kBinary + "\n" + binaryInfo(1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.text1)), "First text");
}

TEST(ImageFile, RefusesWhatHoldsNoMarker) {
    // An empty file, one of blanks only, and one with both markers a single character short: the
    // binary one lacks its first, the text one its last.
    for (const std::string& file : {std::string(), std::string(" \n\t"), kBinary.substr(1) + " " + kText.substr(0, 35)}) {
        EXPECT_THROW(infoOf(file), ytar::vesk::xptn_resource_firmware) << file;
    }
    // The process id keeps parallel runs apart, and removing any leftover makes sure the first
    // open fails. That gives xptn_resource_file, not the firmware error of an unmarked file.
    std::string path = ::testing::TempDir() + "image-file-" + std::to_string(getpid());
    std::remove(path.c_str());
    EXPECT_THROW(app_info(path), ytar::vesk::xptn_resource_file);
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // closed before app_info opens the path.
    std::ofstream(path, std::ios::binary) << kText << textFields("3", "4", "a11ce", "10", "2", "5");
    EXPECT_EQ(app_info(path).vendorId, 0xA11CEu);
    std::remove(path.c_str());
}

// A FIFO without a writer, an endless device or a folder would hold the
// panel's thread that reads a chosen file: refused at once, unread.
TEST(ImageFile, RefusesAtOnceWhatIsNoRegularFile) {
    const std::string folder = ::testing::TempDir() + "image-kinds-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(folder + "/image") << kText << textFields("3", "4", "a11ce", "10", "2", "5");
    const std::pair<const char*, const char*> links[] = {
        {"zero", "/dev/zero"}, {"urandom", "/dev/urandom"}, {"to-fifo", "fifo"}, {"to-image", "image"}};
    for (const auto& [name, target] : links) std::filesystem::create_symlink(target, folder + "/" + name);
    for (const char* name : {"fifo", "zero", "urandom", "to-fifo", "."}) {
        EXPECT_THROW(app_info(folder + "/" + name), ytar::vesk::xptn_resource_file) << name;
    }
    EXPECT_EQ(app_info(folder + "/to-image").vendorId, 0xA11CEu);
    std::filesystem::remove_all(folder);
}

}  // namespace
