// The device panel's texts that need no window.
#include <gtest/gtest.h>

#include "DeviceGeneralComponent.h"
#include "DeviceRowComponent.h"

// The limit is 63 bytes of UTF-8, not 63 characters, and a character that would cross it is
// dropped whole. Forty two-byte characters keep 31, or 62 bytes, since a 32nd would need 64; an x
// before those 31 fills the 63 exactly. Sixteen four-byte characters make 64 bytes, so 15 stay.
TEST(DeviceTexts, NicknamesAreCutToWholeCharactersThatFitTheDriversField) {
    const juce::String e = juce::String::fromUTF8("\xC3\xA9");       // 2 bytes
    const juce::String clef = juce::String::fromUTF8("\xF0\x9D\x84\x9E");  // 4 bytes
    const struct {
        juce::String in, out;
    } cases[] = {
        {"", ""},
        {juce::String::repeatedString("x", 63), juce::String::repeatedString("x", 63)},
        {juce::String::repeatedString("x", 70), juce::String::repeatedString("x", 63)},
        {juce::String::repeatedString(e, 40), juce::String::repeatedString(e, 31)},
        {"x" + juce::String::repeatedString(e, 31), "x" + juce::String::repeatedString(e, 31)},
        {juce::String::repeatedString(clef, 16), juce::String::repeatedString(clef, 15)},
    };
    for (const auto& c : cases) {
        const juce::String cut = DeviceGeneralComponent::cutNickname(c.in);
        EXPECT_EQ(cut, c.out) << c.in;
        EXPECT_LE(cut.getNumBytesAsUTF8(), 63u);
    }
}

TEST(DeviceTexts, StatesAndInputLocks) {
    // States 3 and 8 share one text; 6 and 0 get the fallback.
    const std::pair<int, const char*> states[] = {{1, "normal"},
                                                  {2, "could not allocate bus resources"},
                                                  {3, "locked by another host computer"},
                                                  {8, "locked by another host computer"},
                                                  {5, "disabled"},
                                                  {7, "removed"},
                                                  {6, "Unknown error."},
                                                  {0, "Unknown error."}};
    for (const auto& [state, text] : states) EXPECT_EQ(DeviceGeneralComponent::stateText(state), text) << state;
    // Bits 0 and 9 are set, giving L in both end columns and U between.
    EXPECT_EQ(DeviceRowComponent::lockTableLine(0x201), "  L    U    U    U    U    U    U    U    U    L  ");
    // Bits 10 to 15 lie beyond the ten columns and change none of them.
    EXPECT_EQ(DeviceRowComponent::lockTableLine(0xFC00), juce::String::repeatedString("  U  ", 10));
}
