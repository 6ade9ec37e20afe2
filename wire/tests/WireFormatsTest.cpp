#include "VeskControl.h"
#include "VeskEap.h"
#include "VeskLoader.h"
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

// The walker hands over each name with how it ended, cut to the room
// given; what a name list means is its callers' to say.
TEST(RegisterText, NameListWalkerReportsEachName) {
    uint32_t field[4] = {};  // 16 characters
    const char text[] = "Long name\\\\A\0B";
    for (size_t i = 0; i < sizeof text - 1; ++i) vesk::setTextChar(field, i, text[i]);
    vesk::NameListWalker walker(field, sizeof field);
    char name[5];
    vesk::ListedName found;

    ASSERT_TRUE(walker.next(name, sizeof name, &found));
    EXPECT_STREQ(name, "Long");
    EXPECT_EQ(found.length, 9u);
    EXPECT_TRUE(found.ended);
    ASSERT_TRUE(walker.next(name, sizeof name, &found));  // the empty name
    EXPECT_EQ(found.length, 0u);
    EXPECT_TRUE(found.ended);
    ASSERT_TRUE(walker.next(name, sizeof name, &found));  // the field ends in it
    EXPECT_EQ(found.length, 5u);
    EXPECT_TRUE(found.holdsNul);
    EXPECT_FALSE(found.ended);
    EXPECT_FALSE(walker.next(name, sizeof name, &found));

    vesk::NameListWriter writer(field, sizeof field);
    EXPECT_TRUE(writer.add("ADAT", 4));
    EXPECT_FALSE(writer.add("Word Clock", 10));  // would not fit
    EXPECT_FALSE(writer.add("A", 1));            // nothing after that
    writer.finish();
    EXPECT_EQ(0, std::memcmp(field, "ADAT\\\\\0", 7));
}

TEST(LoaderWindow, ProgressAndVersionWords) {
    constexpr uint32_t w = 0x8200A005u;  // valid, 2 s, total 10, done 5
    EXPECT_EQ(vesk::progressTimeoutS(w), 2u);
    EXPECT_EQ(vesk::progressTotal(w), 10u);
    EXPECT_EQ(vesk::progressDone(w), 5u);
    EXPECT_EQ(vesk::progressWord(15, 0xFFF, 0xFFF), 0x8FFFFFFFu);
    constexpr uint32_t v = 3u << 24 | 5u << 20 | 3u << 16 | 8786u;
    EXPECT_EQ(vesk::versionMajor(v), 3u);
    EXPECT_EQ(vesk::versionMinor(v), 5u);
    EXPECT_EQ(vesk::versionSub(v), 3u);
    EXPECT_EQ(vesk::versionBuild(v), 8786u);
    EXPECT_EQ(vesk::flTimeoutMs(vesk::FL_OP_IMAGE_CREATE), 20000u);
    EXPECT_EQ(vesk::flTimeoutMs(vesk::FL_OP_TEST), 8192u);
    EXPECT_EQ(vesk::flTimeoutMs(vesk::FL_OP_APP_INFO), 5000u);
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
