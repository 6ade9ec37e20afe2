#include "VeskControl.h"
#include "VeskRegisters.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RegisterText, NicknameByteOrder) {
    uint32_t q[16] = {};
    vesk::setTextChar(q, 0, 'A');
    vesk::setTextChar(q, 1, 'B');
    EXPECT_EQ(q[0], 0x00004241u);  // A in the least significant byte, B next
    EXPECT_EQ(vesk::textChar(q, 0), 'A');
    EXPECT_EQ(vesk::textChar(q, 1), 'B');
    // On this little-endian host the host-order bytes read in order.
    EXPECT_EQ(0, std::memcmp(q, "AB", 3));
}

TEST(RegisterText, NameListRoundTripAndLimits) {
    uint32_t field[vesk::NAME_LIST_SIZE / 4];
    vesk::writeNameList(field, sizeof field, {"AES 1", "AES 2", "Internal"});
    EXPECT_EQ(0, std::memcmp(field, "AES 1\\AES 2\\Internal\\\\", 23));
    auto names = vesk::readNameList(field, sizeof field, 13, 255);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "Internal");

    EXPECT_EQ(vesk::readNameList(field, sizeof field, 2, 255).size(), 2u);
    EXPECT_EQ(vesk::readNameList(field, sizeof field, 13, 3)[0], "AES");

    // A list without its end marker stops at the field's end.
    std::memset(field, 'x', sizeof field);
    auto unterminated = vesk::readNameList(field, sizeof field, 13, 31);
    EXPECT_TRUE(unterminated.empty());
}

TEST(ControlRecords, EmptyDeviceEntryMarkers) {
    ytar::vesk::ioctl::BUS_CONFIG config{};
    for (auto& d : config.devices) {
        d.guid64 = ytar::vesk::kNoDeviceGuid;
        d.idx = ytar::vesk::kNoDeviceIndex;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&config);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(bytes[3360 + i], 0xFF);
    EXPECT_EQ(bytes[3360 + 76], 0xFF);
    EXPECT_EQ(ytar::vesk::midiOutputRing(4, 15), 159u);
}

}  // namespace
