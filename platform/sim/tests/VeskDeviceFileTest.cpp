// Device files and the default devices.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "VeskDeviceFile.h"

namespace platform::sim {
namespace {

// The document gives nothing but a GUID, so each other value checked here is filled in by the
// parser. The vendor ID is cut from the top 24 bits of the GUID: 0x1234560400000007 >> 40 is
// 0x123456. The rest is compared with a fresh default config or with the default's known values.
TEST(DeviceFile, KeysLeftOutKeepTheDefaults) {
    VeskDeviceConfig c = parseDeviceFile(R"({"guid": "0x1234560400000007"})");
    VeskDeviceConfig d = defaultVeskConfig();
    EXPECT_EQ(c.unit.guid, 0x1234560400000007ull);
    EXPECT_EQ(c.unit.vendorId, 0x123456u);  // from the GUID
    EXPECT_EQ(c.unit.modelName, "MUV X 16");
    EXPECT_EQ(c.nickname, d.nickname);
    EXPECT_EQ(c.clock.syncNames, d.clock.syncNames);
    EXPECT_EQ(c.transmitters.entries.size(), 2u);
}

// Numbers may be written as JSON integers or as strings, and a string may be hex ("0xABCDEF") or
// decimal ("4"). The values differ from each other where two fields could be mixed up, such as 5
// and 7 for the two clock delays, so a swapped pair would show.
TEST(DeviceFile, ReadsEveryKey) {
    VeskDeviceConfig c = parseDeviceFile(R"({
        "guid": 42, "vendor": "V", "model": "M",
        "unitDirectory": {"vendorId": "0xABCDEF", "modelId": 2, "specId": 3, "swVersion": "4"},
        "nickname": "Desk", "globalQuadlets": 26, "extendedStatus": "0x10",
        "clock": {"caps": "0x10000001", "syncNames": ["A"], "word": "0x000C", "locked": false,
                  "acceptDelayUs": 5, "lockDelayUs": 7},
        "transmitters": {"entryQuadlets": 70, "entries": [
            {"names": ["a", "b", "c"], "midiPorts": 1, "isochChannel": 3, "speed": 1}]},
        "receivers": {"entries": [{"audioChannels": 9, "names": ["x"], "sequenceStart": 2}]},
        "faults": {"requestDelayUs": 11, "foreignOwner": "0xFFC1000100000000",
                   "foreignOwnerKeptAtReset": true, "neverAccept": true, "neverLock": true,
                   "failures": [{"op": "lock", "offset": 40, "length": 8, "response": "noResponse", "count": 2}],
                   "report": {"sectionTable": [1,2,3,4,5,6,7,8,9,10], "globalQuadlets": 1,
                              "txCount": 5, "txEntryQuadlets": 6, "rxCount": 7, "rxEntryQuadlets": 8,
                              "rxEntries": [{"audioChannels": "0xFFFFFFFF", "midiPorts": "0xFFFFFFFF"}]}}
    })");
    EXPECT_EQ(c.unit.guid, 42u);
    EXPECT_EQ(c.unit.vendorName, "V");
    // An explicit vendorId wins over the one derived from the GUID. GUID 42 has nothing in its top
    // 24 bits, so the derived value would have been 0.
    EXPECT_EQ(c.unit.vendorId, 0xABCDEFu);
    EXPECT_EQ(c.unit.unitSwVersion, 4u);
    EXPECT_EQ(c.globalQuadlets, 26u);
    EXPECT_EQ(c.extendedStatus, 0x10u);
    EXPECT_FALSE(c.clock.locked);
    // Delays are given in microseconds in the file and kept in nanoseconds, so acceptDelayUs 5
    // becomes 5000. The same factor applies to lockDelayUs and requestDelayUs below.
    EXPECT_EQ(c.clock.acceptDelayNs, 5000u);
    EXPECT_EQ(c.clock.lockDelayNs, 7000u);
    // ASSERT rather than EXPECT, because the lines below index entry 0 and must not run on an
    // empty list.
    ASSERT_EQ(c.transmitters.entries.size(), 1u);
    EXPECT_EQ(c.transmitters.entryQuadlets, 70u);
    // The transmitter has three names and no audioChannels key, so the count is taken from the
    // names.
    EXPECT_EQ(c.transmitters.entries[0].audioChannels, 3u);  // from the names
    EXPECT_EQ(c.transmitters.entries[0].speed, 1u);
    // Here the count is given, and it holds although the entry lists a single name: 9 channels,
    // one name.
    EXPECT_EQ(c.receivers.entries[0].audioChannels, 9u);
    EXPECT_EQ(c.receivers.entries[0].sequenceStart, 2u);
    EXPECT_EQ(c.faults.requestDelayNs, 11000u);
    EXPECT_EQ(c.faults.foreignOwner, 0xFFC1000100000000ull);
    EXPECT_TRUE(c.faults.foreignOwnerKeptAtReset && c.faults.neverAccept && c.faults.neverLock);
    ASSERT_EQ(c.faults.failures.size(), 1u);
    EXPECT_EQ(c.faults.failures[0].op, FaultOp::Lock);
    EXPECT_EQ(c.faults.failures[0].response, FwResponse::NoResponse);
    EXPECT_EQ(c.faults.failures[0].count, 2u);
    // The last of the ten quadlets, which shows that the list was read to its end and in order.
    EXPECT_EQ(c.faults.report.sectionTable->at(9), 10u);
    EXPECT_EQ(c.faults.report.rxEntryQuadlets, 8u);
    ASSERT_EQ(c.faults.report.rxEntries.size(), 1u);
    // The report section takes the full 32-bit range. The same count under transmitters or
    // receivers is refused, as the error cases below show, because those describe real streams.
    EXPECT_EQ(c.faults.report.rxEntries[0].audioChannels, 0xFFFFFFFFu);
    EXPECT_EQ(c.faults.report.rxEntries[0].midiPorts, 0xFFFFFFFFu);
    // The document has no txEntries key, which leaves the list empty and does not copy the
    // receivers' list.
    EXPECT_TRUE(c.faults.report.txEntries.empty());
}

// Each case is a document that must be refused, paired with a piece of the message it must give.
// The message has to lead to the exact place, with zero-based list indexes in the path, as in
// clock.syncNames[1] for the second name.
TEST(DeviceFile, ErrorsNameTheFileAndTheField) {
    // Builds a JSON list of 20 names with 40 characters each. That is 800 characters, and with 21
    // bytes for separators and the end the list needs the 821 bytes that the expected message
    // quotes.
    const std::string twentyLongNames = [] {
        std::string list;
        // The comma goes in front of each name except the first, so the list has no trailing
        // comma, which JSON would reject before the length check is reached.
        for (int i = 0; i < 20; ++i) list += std::string(i ? "," : "") + "\"" + std::string(40, 'n') + "\"";
        return "[" + list + "]";
    }();
    // The first zero is in the prefix and the loop starts at 1, so it adds 67 more. The list has
    // 68 words, one above the limit of 67.
    const std::string sixtyEightWords = "[0" + [] {
        std::string rest;
        for (int i = 1; i < 68; ++i) rest += ",0";
        return rest;
    }() + "]";
    // Many numbers sit just past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64 and
    // 16777216 is 2^24. A lockDelayUs of 18446744073709552 fits in 64 bits itself, but times 1000
    // it does not, so the check must cover the converted value. In eap, 8 and 8 streams are each
    // accepted but make 16 together, one over the total. With a MIDI port the channel limit falls
    // from 127 to 126.
    struct Case {
        std::string json;
        std::string message;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "top level: must be an object"},
        {"{}", "guid: required"},
        {R"({"guid": 1, "nickame": "x"})", "nickame: unknown key"},
        {R"({"guid": 1, "faults": {"neverAcept": true}})", "faults.neverAcept: unknown key"},
        {R"({"guid": -1})", "guid: must not be negative"},
        {R"({"guid": 1.5})", "guid: must be a whole number"},
        {R"({"guid": "0xZZ"})", "guid: \"0xZZ\" is not a number"},
        {R"({"guid": "0x1FFFFFFFFFFFFFFFF"})", "guid: \"0x1FFFFFFFFFFFFFFFF\" is too large"},
        {R"({"guid": 1, "globalQuadlets": 4294967296})", "globalQuadlets: 4294967296 is out of range"},
        {R"({"guid": 1, "globalQuadlets": 1})", "globalQuadlets: must be 2 to 256"},
        {R"({"guid": 1, "nickname": ")" + std::string(65, 'n') + "\"}", "nickname: longer than 64"},
        {R"({"guid": 1, "clock": {"locked": "yes"}})", "clock.locked: must be true or false"},
        {R"({"guid": 1, "clock": {"syncNames": ["A", "B\\C"]}})", "clock.syncNames[1]: contains a backslash"},
        {R"({"guid": 1, "clock": {"syncNames": ["A", ""]}})", "clock.syncNames[1]: empty name"},
        {R"({"guid": 1, "transmitters": {"entries": [{"names": )" + twentyLongNames + "}]}}",
         "transmitters.entries[0].names: needs 821 bytes"},
        {R"({"guid": 1, "transmitters": {"entries": [{"sequenceStart": 0}]}})",
         "transmitters.entries[0].sequenceStart: unknown key"},
        {R"({"guid": 1, "receivers": {"entryQuadlets": 10}})", "receivers.entryQuadlets: must be 68 to 1024"},
        {R"({"guid": 1, "faults": {"failures": [{"response": "dataError"}]}})", "faults.failures[0]: needs an offset"},
        {R"({"guid": 1, "faults": {"failures": [{"offset": 0, "response": "fatal"}]}})",
         "faults.failures[0].response: \"fatal\" is not"},
        {R"({"guid": 1, "faults": {"failures": [{"offset": 0, "op": "poke"}]}})", "faults.failures[0].op"},
        {R"({"guid": 1, "faults": {"report": {"sectionTable": [1, 2]}}})",
         "faults.report.sectionTable: must be a list of 10"},
        {R"({"guid": 1, "unitDirectory": {"vendorId": "0x1000000"}})", "unitDirectory.vendorId: 16777216 is out of range"},
        // Every way a number can be wrong, on each kind of number field.
        {R"({"guid": 1e400})", "guid: the number is out of range"},
        {R"({"guid": -1e400})", "guid: the number is out of range"},
        {R"({"guid": 1)" + std::string(400, '0') + "}", "guid: the number is out of range"},
        {R"({"guid": 18446744073709551616})", "guid: 1.8446744073709552e+19 is out of range"},
        {R"({"guid": "-5"})", "guid: must not be negative"},
        {R"({"guid": true})", "guid: must be a whole number"},
        {R"({"guid": 1, "globalQuadlets": 1e3})", "globalQuadlets: must be a whole number"},
        {R"({"guid": 1, "globalQuadlets": -2.5})", "globalQuadlets: must not be negative"},
        {R"({"guid": 1, "clock": {"acceptDelayUs": -1}})", "clock.acceptDelayUs: must not be negative"},
        {R"({"guid": 1, "clock": {"lockDelayUs": 18446744073709552}})",
         "clock.lockDelayUs: 18446744073709552 is out of range"},
        {R"({"guid": 1, "clock": {"caps": 1e400}})", "clock.caps: the number is out of range"},
        {R"({"guid": 1, "transmitters": {"entries": [{"names": ["a"]}, {"midiPorts": 1e400}]}})",
         "transmitters.entries[1].midiPorts: the number is out of range"},
        {R"({"guid": 1, "faults": {"report": {"sectionTable": [1, [2], 1e400]}}})",
         "faults.report.sectionTable[2]: the number is out of range"},
        {R"({"guid": 1, "faults": {"failures": [{"offset": 0.5}]}})", "faults.failures[0].offset: must be a whole number"},
        {R"({"guid": 1, "faults": {"foreignOwner": null}})", "faults.foreignOwner: must be a whole number"},
        {R"({"guid": 1, "stream": {"ppm": 1e400}})", "stream.ppm: the number is out of range"},
        {R"({"guid": 1, "stream": {"ppm": "-1e400"}})", "stream.ppm: \"-1e400\" is out of range"},
        {R"({"guid": 1, "stream": {"ppm": [1]}})", "stream.ppm: must be a number"},
        {R"({"guid": 1, "stream": {"sytJitterNs": 4294967296}})", "stream.sytJitterNs: 4294967296 is out of range"},
        {R"({"guid": 1, "eap": {"maxRoutes": 1024}})", "eap.maxRoutes: more than 1023"},
        {R"({"guid": 1, "eap": {"maxTxStreams": 8, "maxRxStreams": 8}})", "eap streams in all: more than 15"},
        {R"({"guid": 1, "eap": {"maxRoutes": 2, "ranges": [{}, {"routes": [1, 2, 3]}]}})",
         "eap.ranges[1].routes: more than 2"},
        {R"({"guid": 1, "eap": {"ranges": [{"txStreams": [)" + sixtyEightWords + "]}]}}",
         "eap.ranges[0].txStreams[0]: more than 67"},
        {R"({"guid": 1, "eap": {"peaks": [4096]}})", "eap.peaks[0]: more than 4095"},
        {R"({"guid": 1, "eap": {"lies": [{"offset": 2, "value": 0}]}})", "eap.lies[0].offset: not a quadlet's"},
        {R"({"guid": 1, "eap": {"lies": [{"offset": "0x100000", "value": 0}]}})", "eap.lies[0].offset: past the block's"},
        {R"({"guid": 1, "eap": {"lies": [{"offset": 0}]}})", "eap.lies[0]: needs an offset and a value"},
        {R"({"guid": 1, "stream": {"loopbacks": [{"delayFrames": -3}]}})",
         "stream.loopbacks[0].delayFrames: must not be negative"},
        // Counts beyond what a stream carries on the bus; lies go through the report.
        {R"({"guid": 1, "transmitters": {"entries": [{"audioChannels": "0xFFFFFFFF", "names": ["a"]}]}})",
         "transmitters.entries[0].audioChannels: 4294967295 is more than the 127 channels a stream carries"},
        {R"({"guid": 1, "receivers": {"entries": [{}, {"audioChannels": 127, "midiPorts": 1}]}})",
         "receivers.entries[1].audioChannels: 127 is more than the 126 channels a stream carries beside its MIDI"},
        {R"({"guid": 1, "receivers": {"entries": [{"midiPorts": 9}]}})",
         "receivers.entries[0].midiPorts: 9 is more than the 8 ports a stream carries"},
        {R"({"guid": 1, "faults": {"report": {"rxEntries": [{}, {}, {"midiPorts": 1}]}}})",
         "faults.report.rxEntries: 3 entries, the device has 2"},
        {R"({"guid": 1, "faults": {"report": {"txEntries": [{"names": []}]}}})",
         "faults.report.txEntries[0].names: unknown key"},
    };
    for (const Case& c : cases) {
        // A fresh try for each case, so that one refused document does not end the loop.
        try {
            parseDeviceFile(c.json, "dev.json");
            // Reached when the parser did not throw. ADD_FAILURE does not leave the test, so the
            // remaining cases still run and one pass reports each mismatch.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const DeviceFileError& e) {
            std::string what = e.what();
            // rfind with position 0 can match nowhere but at the start, so this checks that the
            // message begins with the file name passed to the parser.
            EXPECT_EQ(what.rfind("dev.json: ", 0), 0u) << what;
            // A substring match, so a case may give just the path, as "faults.failures[0].op"
            // does, or stop before the end of the sentence.
            EXPECT_NE(what.find(c.message), std::string::npos) << what << "\n  wanted: " << c.message;
        }
    }
}

TEST(DeviceFile, LoadsFromDisk) {
    // The process ID in the name keeps test processes running side by side from sharing, and then
    // deleting, one file.
    std::string path = ::testing::TempDir() + "vesk-device-" + std::to_string(getpid()) + ".json";
    {
        // The inner block closes the stream. Without that the text could still be in its buffer
        // when the file is loaded.
        std::ofstream out(path);
        out << R"({"guid": "0x0A11CE0400000009", "nickname": "Left"})";
    }
    VeskDeviceConfig c = loadDeviceFile(path);
    EXPECT_EQ(c.nickname, "Left");
    // Deleting the file cleans up and also sets up the second half, which loads the same path
    // again and needs it to be missing.
    std::remove(path.c_str());
    try {
        loadDeviceFile(path);
        ADD_FAILURE() << "loaded a missing file";
    } catch (const DeviceFileError& e) {
        // A file that cannot be opened gives the same exception type as bad contents, with the
        // full path in the message.
        EXPECT_NE(std::string(e.what()).find(path + ": cannot open"), std::string::npos) << e.what();
    }
}

TEST(DeviceFile, ShippedFilesLoad) {
    // The directory has no trailing slash, so each file name below starts with one.
    const std::string dir = MUVX_SIM_DEVICES_DIR;
    VeskDeviceConfig muvx = loadDeviceFile(dir + "/muv-x-16.json");
    VeskDeviceConfig d = defaultVeskConfig();
    // muv-x-16.json describes the same device as the built-in default. The fields compared are a
    // sample, so a change to one of them in the default has to be made in the file too.
    EXPECT_EQ(muvx.unit.guid, d.unit.guid);
    EXPECT_EQ(muvx.unit.unitSpecId, d.unit.unitSpecId);
    EXPECT_EQ(muvx.clock.caps, d.clock.caps);
    EXPECT_EQ(muvx.clock.lockDelayNs, d.clock.lockDelayNs);
    EXPECT_EQ(muvx.receivers.entries[1].names, d.receivers.entries[1].names);
    EXPECT_EQ(muvx.transmitters.entries[0].midiPorts, d.transmitters.entries[0].midiPorts);
    EXPECT_EQ(loadDeviceFile(dir + "/owned-elsewhere.json").faults.foreignOwner, 0xFFC5000100000040ull);
    VeskDeviceConfig stretched = loadDeviceFile(dir + "/stretched.json");
    // 64 characters is the longest nickname accepted; 65 is refused in the error cases above.
    EXPECT_EQ(stretched.nickname.size(), 64u);
    EXPECT_EQ(stretched.transmitters.entries[0].audioChannels, 20u);
    // A file without an eap section leaves the optional empty, which is how a device without one
    // is told apart.
    EXPECT_FALSE(muvx.eap);
    VeskDeviceConfig mixer = loadDeviceFile(dir + "/eap-mixer.json");
    // Must hold before the lines below look inside the optional.
    ASSERT_TRUE(mixer.eap);
    EXPECT_EQ(mixer.eap->appSpaceQuadlets, 8u);
    EXPECT_EQ(mixer.eap->commandDelayNs, 2000000u);
    EXPECT_EQ(mixer.eap->mixer[5], 0x10000u);
    // A range's rxStreams is a list of word lists, and this is the second of them.
    EXPECT_EQ(mixer.eap->ranges[0].rxStreams[1], (std::vector<uint32_t>{8, 0}));
}

// The driver takes a GUID with 4 in bits 39-32 and 0 in bits 31-22.
TEST(DefaultDevices, AreDistinctAndPassTheDriversProbe) {
    // Five serials from 0x3FFFFB end at 0x3FFFFF, the largest value that fits in bits 21-0. This
    // is the top edge of the range, where a carry into bits 31-22 would first appear.
    std::vector<VeskDeviceConfig> configs = defaultVeskConfigs(5, 0x3FFFFB);
    std::vector<uint64_t> guids;
    for (const VeskDeviceConfig& c : configs) {
        EXPECT_EQ((c.unit.guid >> 32) & 0xFF, 4u);
        EXPECT_EQ((c.unit.guid >> 22) & 0x3FF, 0u);
        EXPECT_EQ(c.unit.guid >> 40, kDefaultVendorId);
        // The defaults must also pass the check on configs in general, not just the GUID rules
        // above.
        EXPECT_NO_THROW(validate(c));
        guids.push_back(c.unit.guid);
    }
    // std::unique drops equal neighbours and nothing else, so duplicates must first be brought
    // together. It returns the end when nothing was dropped.
    std::sort(guids.begin(), guids.end());
    EXPECT_EQ(std::unique(guids.begin(), guids.end()), guids.end());
    // A sixth serial would be 0x400000, which sets bit 22. The call refuses the whole request
    // instead of handing out a GUID that breaks the rule.
    EXPECT_THROW(defaultVeskConfigs(6, 0x3FFFFB), std::invalid_argument);
}

}  // namespace
}  // namespace platform::sim
