// The stream section of a device file.
#include <gtest/gtest.h>

#include "VeskDeviceFile.h"

namespace platform::sim {
namespace {

TEST(StreamConfig, DefaultsStreamOnTheNominalClockAfterAShortStart) {
    VeskStreamConfig s = parseDeviceFile(R"({"guid": 1})").stream;
    EXPECT_EQ(s.ppm, 0.0);
    EXPECT_EQ(s.sytJitterNs, 0u);
    // Ten milliseconds; the key in the file is in microseconds, the parsed field in nanoseconds.
    EXPECT_EQ(s.startDelayNs, 10000000u);
    EXPECT_TRUE(s.loopbacks.empty());
}

TEST(StreamConfig, ReadsEveryKey) {
    VeskStreamConfig s = parseDeviceFile(R"({"guid": 1, "stream": {
        "ppm": -99.5, "sytJitterNs": 2000, "startDelayUs": 0,
        "loopbacks": [{"receiver": 1, "transmitter": 0, "delayFrames": 64}, {"transmitter": 1}]}})")
                             .stream;
    EXPECT_EQ(s.ppm, -99.5);
    EXPECT_EQ(s.sytJitterNs, 2000u);
    EXPECT_EQ(s.startDelayNs, 0u);
    ASSERT_EQ(s.loopbacks.size(), 2u);
    EXPECT_EQ(s.loopbacks[0].receiver, 1u);
    EXPECT_EQ(s.loopbacks[0].delayFrames, 64u);
    // The second entry names just its transmitter, so its receiver falls back to 0.
    EXPECT_EQ(s.loopbacks[1].receiver, 0u);
    EXPECT_EQ(s.loopbacks[1].transmitter, 1u);
    // A number in quotes is accepted for ppm as well.
    EXPECT_EQ(parseDeviceFile(R"({"guid": 1, "stream": {"ppm": "12.25"}})").stream.ppm, 12.25);
}

TEST(StreamConfig, ErrorsNameTheField) {
    // Each message is looked for inside the error text, so it may stop short of the end. Several
    // values sit just past their limit, such as 40001 against 40000. In the case with two
    // loopbacks both leave out the transmitter, so both ask for 0 and the second is the one
    // reported. The text nan gets through as a number and is turned down by the range check.
    struct Case {
        std::string stream;
        std::string message;
    } cases[] = {
        {R"({"pmm": 1})", "stream.pmm: unknown key"},
        {R"({"ppm": 1000.5})", "stream.ppm: must lie within +-1000"},
        {R"({"ppm": "-2000"})", "stream.ppm: must lie within"},
        {R"({"ppm": "fast"})", "stream.ppm: \"fast\" is not a number"},
        {R"({"ppm": "nan"})", "stream.ppm: must lie within"},
        {R"({"ppm": true})", "stream.ppm: must be a number"},
        {R"({"sytJitterNs": 40001})", "stream.sytJitterNs: more than 40000"},
        {R"({"startDelayUs": -1})", "stream.startDelayUs: must not be negative"},
        {R"({"loopbacks": {}})", "stream.loopbacks: must be a list"},
        {R"({"loopbacks": [{"receiver": 2}]})", "stream.loopbacks[0].receiver: no such receiver entry"},
        {R"({"loopbacks": [{"transmitter": 2}]})", "stream.loopbacks[0].transmitter: no such transmitter"},
        {R"({"loopbacks": [{"delayFrames": 8193}]})", "stream.loopbacks[0].delayFrames: more than 8192"},
        {R"({"loopbacks": [{"receiver": 0}, {"receiver": 1}]})",
         "stream.loopbacks[1].transmitter: already plays a loopback"},
        {R"({"loopbacks": [{"delay": 1}]})", "stream.loopbacks[0].delay: unknown key"},
    };
    for (const Case& c : cases) {
        try {
            // The file name given here opens the error text. The added brace closes the outer
            // object that the prefix leaves open.
            parseDeviceFile(R"({"guid": 1, "stream": )" + c.stream + "}", "dev.json");
            // Reached only when the parser throws nothing; an exception of another type passes the
            // handler by and fails the test on its own.
            ADD_FAILURE() << "accepted: " << c.stream;
        } catch (const DeviceFileError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("dev.json: " + c.message), std::string::npos)
                << what << "\n  wanted: " << c.message;
        }
    }
}

}  // namespace
}  // namespace platform::sim
