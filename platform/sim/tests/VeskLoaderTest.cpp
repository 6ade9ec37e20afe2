// The simulated firmware loader as the library drives it through the bus:
// each operation's effect on the flash, its scripted progress, its faults,
// and a reset that takes the interface off the bus for its boot time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "MachineRoot.h"
#include "SimTestSupport.h"
#include "VeskDeviceFile.h"
#include "VeskFlashStore.h"
#include "VeskImageFile.h"
#include "VeskLoader.h"

namespace platform::sim::test {
namespace {

using namespace vesk;

// Error words the loader reports in the second quadlet that status() reads. Zero stands for
// success, which is why upload() can take a nonzero word as a failure.
constexpr uint32_t kNoSuchImage = 1, kNameTaken = 2, kFlashFull = 3, kBadParameters = 5, kPastFlash = 6;

// An image whose binary application info says version 2.5, vendor 0xABCDEF.
std::vector<uint8_t> appImage(size_t length, uint8_t seed) {
    // length must leave room for the marker at byte 100, the 16 bytes of words behind it and 9
    // bytes of text. The tests pass 1500 and 2500.
    std::vector<uint8_t> image(length);
    // Neighbouring bytes differ by 7, so a copy that lands a few bytes off does not compare equal.
    // The seed keeps the images of two tests apart.
    for (size_t i = 0; i < length; ++i) image[i] = uint8_t(i * 7 + seed);
    // One blank before the marker's token, the info right after the marker:
    // counted from the end of the token before the blank.
    const size_t at = 100, info = at + kImageMarkerSize;
    image[at - 2] = 'x';
    image[at - 1] = ' ';
    std::copy_n(kImageBinaryMarker, kImageMarkerSize, image.begin() + at);
    uint32_t words[4] = {0x03040000, 0x02500000, 0xABCDEF, 0x10};
    for (size_t w = 0; w < 4; ++w) {
        // Low byte first: 0x02500000 is stored as 00 00 50 02. It later reads back as version 2.5,
        // the top byte giving the major number and the next four bits the minor.
        for (size_t b = 0; b < 4; ++b) image[info + 4 * w + b] = uint8_t(words[w] >> 8 * b);
    }
    // Nine bytes take the NUL along, so the pattern bytes behind it do not become part of the
    // text.
    std::copy_n("Uploaded", 9, image.begin() + info + 16);
    return image;
}

std::vector<uint32_t> nameField(const std::string& name) {
    // The field starts zeroed, so a shorter name ends in a NUL. A name of exactly
    // FL_IMAGE_NAME_SIZE characters fills it and has none, and a longer one is cut.
    std::vector<uint32_t> field(FL_IMAGE_NAME_SIZE / 4);
    for (size_t i = 0; i < name.size() && i < FL_IMAGE_NAME_SIZE; ++i) setTextChar(field.data(), i, name[i]);
    return field;
}

class LoaderTest : public DeviceOnBusTest {
protected:
    // opcode, error, progress in one read, as the library polls them.
    std::vector<uint32_t> status() {
        std::vector<uint32_t> s(3);
        EXPECT_EQ(regs->read(FL_OPCODE, s), FwStatus::Complete);
        return s;
    }
    // Parameters are written before the opcode because the execute bit starts the operation, which
    // then works on what the data area holds. The helper returns void because the ASSERT macros
    // need it; a failed one ends this helper, not the calling test.
    void start(uint32_t op, const std::vector<uint32_t>& params = {}) {
        if (!params.empty()) {
            ASSERT_EQ(regs->write(FL_DATA, params), FwStatus::Complete);
        }
        ASSERT_EQ(regs->write(FL_OPCODE, {op | FL_OP_EXECUTE}), FwStatus::Complete);
    }
    // Moves the simulated clock first and settles the bus after it, so that the next register read
    // sees the state at the new time.
    void pass(uint64_t ns) {
        SimClock::advance(ns);
        bus.settle();
    }
    // Runs one operation to its end; returns its error word.
    uint32_t run(uint32_t op, const std::vector<uint32_t>& params = {}) {
        start(op, params);
        EXPECT_NE(status()[0] & FL_OP_EXECUTE, 0u);
        // The wait is the default latency, so an operation scripted to take longer or to hang must
        // be driven with start() and pass() instead. The execute bit has to be set before the wait
        // and gone after it, leaving the bare opcode.
        pass(VeskLoaderScript{}.latencyNs);
        std::vector<uint32_t> s = status();
        EXPECT_EQ(s[0], op);
        return s[1];
    }
    std::vector<uint32_t> data(uint32_t quadlets) {
        std::vector<uint32_t> d(quadlets);
        EXPECT_EQ(regs->read(FL_DATA, d), FwStatus::Complete);
        return d;
    }
    // Sends the bytes in 1024-byte chunks as the library does; returns the
    // error word of the first chunk that fails.
    uint32_t upload(const std::vector<uint8_t>& bytes, uint32_t from = 0) {
        // 2500 bytes go out as chunks of 1024, 1024 and 452 bytes, each a complete operation that
        // must end before the next one starts.
        for (uint32_t offset = from; offset < bytes.size(); offset += 1024) {
            uint32_t n = std::min<uint32_t>(1024, uint32_t(bytes.size()) - offset);
            std::vector<uint32_t> params{offset, n};
            // Two quadlets hold offset and count, then the bytes follow four to a quadlet, rounded
            // up: 6 bytes need (6 + 3) / 4 = 2. resize() zeroes the unused tail of the last one.
            params.resize(2 + (n + 3) / 4);
            for (uint32_t i = 0; i < n; ++i) setTextChar(params.data() + 2, i, char(bytes[offset + i]));
            if (uint32_t error = run(FL_OP_UPLOAD_CHUNK, params)) return error;
        }
        return 0;
    }
    std::vector<uint32_t> createParameters(const std::string& imageName, uint32_t length) {
        std::vector<uint32_t> create(FL_CREATE_PARAMETER_QUADLETS, 0);
        // The name field starts at quadlet 3, right behind these three values. Whatever follows
        // the name stays zero.
        create[0] = length, create[1] = 0x30000, create[2] = 0x30040;
        auto field = nameField(imageName);
        std::copy(field.begin(), field.end(), create.begin() + 3);
        return create;
    }
    // Flash bytes through memory-read operations of at most 4000 bytes.
    std::vector<uint8_t> readFlash(uint32_t address, uint32_t length) {
        std::vector<uint8_t> out;
        for (uint32_t at = address; at < address + length;) {
            uint32_t n = std::min<uint32_t>(4000, address + length - at);
            EXPECT_EQ(run(FL_OP_MEMORY_READ, {at, n}), 0u);
            std::vector<uint32_t> words;
            // Both reads together fetch the whole 4000-byte window even when n is smaller; the
            // loop below then takes just the first n bytes. The flash bytes begin 8 bytes into the
            // data area, behind two leading quadlets.
            for (uint32_t q = 0; q < 1000; q += 500) {  // a bus payload is at most 2048 bytes
                std::vector<uint32_t> part(500);
                EXPECT_EQ(regs->read(FL_DATA + 8 + 4 * q, part), FwStatus::Complete);
                words.insert(words.end(), part.begin(), part.end());
            }
            for (uint32_t i = 0; i < n; ++i) out.push_back(uint8_t(textChar(words.data(), i)));
            at += n;
        }
        return out;
    }
    template <class Record>
    Record record(uint32_t op) {
        // Runs an operation without parameters and copies its result into a Record. The copy stays
        // usable after the next operation overwrites the data area. Record must be plain data
        // whose size is a multiple of 4.
        EXPECT_EQ(run(op), 0u);
        auto words = data(sizeof(Record) / 4);
        Record r;
        std::memcpy(&r, words.data(), sizeof r);
        return r;
    }
    std::vector<std::string> imageNames(const VeskDevice& device) {
        std::vector<std::string> names;
        for (const auto& image : device.loaderImages()) names.push_back(image.name);
        return names;
    }
};

// One device goes through all the steps, so later expectations build on earlier ones: the image
// created here is still listed after "vesk" is deleted.
TEST_F(LoaderTest, OperationsActOnTheFlash) {
    auto device = attach();
    EXPECT_EQ(regs->quadlet(FL_CAPABILITIES), 0u);

    // Image indexes count from 0, so 1 is "vesk", the second of the four configured images, and 4
    // is the first index without an image.
    ASSERT_EQ(run(FL_OP_IMAGE_DESCRIPTOR, {1}), 0u);
    auto d = data(sizeof(FL_GET_IMAGE_DESC_RETURN) / 4);
    const auto* desc = reinterpret_cast<const FL_GET_IMAGE_DESC_RETURN*>(d.data());
    EXPECT_EQ(textChar(desc->name, 0), 'v');
    EXPECT_EQ(desc->flashAddress, 0x40000u);
    EXPECT_EQ(desc->entryPoint, 0x30040u);
    EXPECT_EQ(desc->versionMajor, 1u);  // the running application's
    EXPECT_EQ(run(FL_OP_IMAGE_DESCRIPTOR, {4}), kNoSuchImage);

    std::vector<uint32_t> create(FL_CREATE_PARAMETER_QUADLETS, 0);
    create[0] = 0x2000, create[1] = 0x30000, create[2] = 0x30040;
    // Sixteen characters fill the name field with no NUL, so this also checks that the loader
    // finds the end of a name by the field's size.
    auto name = nameField("a 16-char name!!");
    std::copy(name.begin(), name.end(), create.begin() + 3);
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, create), 0u);
    EXPECT_EQ(imageNames(*device), (std::vector<std::string>{"redboot", "vesk", "fis directory", "redboot config",
                                                             "a 16-char name!!"}));
    EXPECT_EQ(device->loaderImages().back().flashAddress, 0x80000u);  // behind "vesk"
    // With capability word 0 a name the flash holds is refused.
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, create), kNameTaken);
    EXPECT_EQ(run(FL_OP_IMAGE_DELETE, nameField("vesk")), 0u);
    // The same delete fails the second time because the first one took the name out of the flash.
    EXPECT_EQ(run(FL_OP_IMAGE_DELETE, nameField("vesk")), kNoSuchImage);
    EXPECT_EQ(imageNames(*device),
              (std::vector<std::string>{"redboot", "fis directory", "redboot config", "a 16-char name!!"}));

    EXPECT_EQ(run(FL_OP_TEST, {FL_TEST_FIRST_PARAMETER, 7, 0}), 0u);
    EXPECT_EQ(device->loaderTestMode(), 7u);
    // A test with a first parameter other than 10 is refused, and not counted.
    EXPECT_EQ(run(FL_OP_TEST, {9, 3, 0}), kBadParameters);
    EXPECT_EQ(device->loaderTestMode(), 7u);
    EXPECT_EQ(device->counters().loaderTests, 1u);

    // The "vesk" image was deleted above, yet the application info and running version still
    // answer: they describe what is running, not what the flash now holds.
    ASSERT_EQ(run(FL_OP_APP_INFO), 0u);
    auto a = data(sizeof(FL_GET_APP_INFO_RETURN) / 4);
    const auto* app = reinterpret_cast<const FL_GET_APP_INFO_RETURN*>(a.data());
    EXPECT_EQ(app->appVersion, 0x01020003u);
    EXPECT_EQ(app->vendorId, kDefaultVendorId);
    ASSERT_EQ(run(FL_OP_RUNNING_VERSION), 0u);
    auto v = data(sizeof(FL_RUNNING_VERSION_RETURN) / 4);
    const auto* running = reinterpret_cast<const FL_RUNNING_VERSION_RETURN*>(v.data());
    EXPECT_EQ(running->appVersionMajor, 1u);
    EXPECT_EQ(textChar(running->vendorId, 7), 'E');  // all 8 digits, no NUL

    // Only the opcode and the data area take writes.
    EXPECT_EQ(regs->write(FL_ERROR, {0}), FwStatus::TypeError);
    EXPECT_EQ(regs->write(FL_CAPABILITIES, {1}), FwStatus::TypeError);
}

// With capability word 1 a create under an existing name succeeds, where word 0 gives kNameTaken.
TEST_F(LoaderTest, CapabilityWordLetsCreateReplaceAnImage) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.loader.capabilities = 1;
    auto device = attach(config);
    std::vector<uint32_t> create(FL_CREATE_PARAMETER_QUADLETS, 0);
    create[0] = 0x100;
    auto name = nameField("vesk");
    std::copy(name.begin(), name.end(), create.begin() + 3);
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, create), 0u);
    // Still four images: the new "vesk" took the old one's place in the count, but it is listed
    // last.
    ASSERT_EQ(device->loaderImages().size(), 4u);
    EXPECT_EQ(device->loaderImages().back().name, "vesk");
    EXPECT_EQ(device->loaderImages().back().length, 0x100u);
}

TEST_F(LoaderTest, ScriptedProgressAndFaults) {
    VeskDeviceConfig config = defaultVeskConfig();
    // Each script gives an operation's latency, its progress words, its error word and whether it
    // hangs for good.
    config.loader.scripts = {
        {FL_OP_IMAGE_DELETE, {30 * kMs, {progressWord(2, 2, 1), progressWord(2, 2, 2)}, 0, false}},
        {FL_OP_TEST, {kMs, {}, 0, true}},
        {FL_OP_APP_INFO, {kMs, {}, 9, false}},  // firmware without application info
    };
    auto device = attach(config);

    // Two progress words split the 30 ms into three steps of 10 ms: progress is 0 at the start,
    // the first word shows at 10 ms, the second at 20 ms, and the operation ends at 30 ms.
    start(FL_OP_IMAGE_DELETE, nameField("redboot"));
    EXPECT_EQ(status()[2], 0u);
    pass(10 * kMs);
    EXPECT_EQ(status()[2], progressWord(2, 2, 1));
    pass(10 * kMs);
    EXPECT_EQ(status()[2], progressWord(2, 2, 2));
    EXPECT_NE(status()[0] & FL_OP_EXECUTE, 0u);
    pass(10 * kMs);
    // The last progress word stays readable after the end; just the execute bit goes away.
    EXPECT_EQ(status(), (std::vector<uint32_t>{FL_OP_IMAGE_DELETE, 0, progressWord(2, 2, 2)}));

    EXPECT_EQ(run(FL_OP_APP_INFO), 9u);

    start(FL_OP_TEST, {FL_TEST_FIRST_PARAMETER, 1, 0});
    // A minute passes against a scripted latency of 1 ms, so the set execute bit comes from the
    // script's stuck flag and not from a wait that was too short.
    pass(60000 * kMs);
    EXPECT_EQ(status()[0], FL_OP_TEST | FL_OP_EXECUTE);  // never ends
    // A second caller's words landing in the running operation are counted.
    EXPECT_EQ(regs->write(FL_DATA, {0}), FwStatus::Complete);
    EXPECT_EQ(regs->write(FL_OPCODE, {FL_OP_APP_INFO | FL_OP_EXECUTE}), FwStatus::Complete);
    EXPECT_EQ(status()[0], FL_OP_TEST | FL_OP_EXECUTE);
    // The two writes above count one each, although the bus completes both and the running
    // operation stays as it was. The writes made by start() are not counted, since nothing was
    // running yet.
    EXPECT_EQ(device->counters().loaderInterleaved, 2u);

    // The final 1 limits the fault to one matching read, so the first status read fails and the
    // next one completes.
    device->addFailure({FaultOp::Read, FL_OPCODE, FL_STATUS_BYTES, FwResponse::DataError, 1});
    std::vector<uint32_t> s(3);
    EXPECT_NE(regs->read(FL_OPCODE, s), FwStatus::Complete);
    EXPECT_EQ(regs->read(FL_OPCODE, s), FwStatus::Complete);
}

TEST_F(LoaderTest, ResetLeavesTheBusForTheBootTime) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.loader.bootNs = 800 * kMs;
    auto device = attach(config);
    uint32_t generation = bus.generation();

    // start() is used instead of run(), because run() would go on to read the status of a device
    // that has left the bus.
    start(FL_OP_RESET);
    bus.settle();
    EXPECT_FALSE(bus.findNode(device->guid()));
    // One nanosecond short of the boot time the node must still be absent; the single nanosecond
    // below brings it back.
    pass(800 * kMs - 1);
    EXPECT_FALSE(bus.findNode(device->guid()));
    pass(1);
    ASSERT_TRUE(bus.findNode(device->guid()));
    // Leaving and returning each raise the bus generation by one.
    EXPECT_EQ(bus.generation(), generation + 2);
    // The registers come back zeroed, so the reset opcode is not left standing as a finished
    // operation.
    EXPECT_EQ(status(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(device->counters().restarts, 1u);
}

TEST_F(LoaderTest, UploadedImageIsFlashedReadBackAndBootedAfterAReset) {
    auto device = attach();
    ASSERT_EQ(run(FL_OP_FLASH_INFO), 0u);
    // The four quadlets are the start of the flash, its size, the sector size and the number of
    // sectors.
    EXPECT_EQ(data(4), (std::vector<uint32_t>{0, 0x200000, kFlashSector, 0x200000 / kFlashSector}));

    const std::vector<uint8_t> image = appImage(2500, 3);  // a partial last quadlet
    ASSERT_EQ(upload(image), 0u);
    ASSERT_EQ(run(FL_OP_UPLOAD_CHECKSUM, {2500}), 0u);
    // By default the upload checksum is the plain sum of the bytes. The word-wise kind is tested
    // with the smaller flash below.
    uint32_t sum = 0;
    for (uint8_t b : image) sum += b;
    EXPECT_EQ(data(1)[0], sum);

    // The capability word is 0 here, so the old "vesk" has to go before a create can use its name.
    // Deleting it also frees the sectors at 0x40000.
    EXPECT_EQ(run(FL_OP_IMAGE_DELETE, nameField("vesk")), 0u);
    EXPECT_EQ(device->flash(0x40000, 4), (std::vector<uint8_t>(4, 0xFF)));  // erased
    ASSERT_EQ(run(FL_OP_IMAGE_CREATE, createParameters("vesk", 2500)), 0u);
    ASSERT_EQ(device->loaderImages().size(), 4u);
    VeskLoaderImage flashed = device->loaderImages().back();
    EXPECT_EQ(flashed.flashAddress, 0x40000u);  // where the old one was
    // The create parameters carry no version, so 2.5 and the text must come from the info that
    // appImage() placed behind the marker.
    EXPECT_EQ(flashed.versionMajor, 2u);
    EXPECT_EQ(flashed.versionMinor, 5u);
    EXPECT_EQ(flashed.text1, "Uploaded");
    EXPECT_EQ(readFlash(flashed.flashAddress, 2500), image);
    // The bytes right behind the image read as erased flash, so nothing beyond its 2500 bytes was
    // written there.
    EXPECT_EQ(readFlash(flashed.flashAddress + 2500, 3), (std::vector<uint8_t>(3, 0xFF)));

    // Still the configured application until the device restarts.
    ASSERT_EQ(run(FL_OP_APP_INFO), 0u);
    EXPECT_EQ(data(2)[1], 0x01020003u);
    start(FL_OP_RESET);
    bus.settle();
    pass(VeskLoaderConfig{}.bootNs);
    auto app = record<FL_GET_APP_INFO_RETURN>(FL_OP_APP_INFO);
    EXPECT_EQ(app.appVersion, 0x02500000u);
    EXPECT_EQ(app.vendorId, 0xABCDEFu);
    EXPECT_EQ(textChar(app.text1, 0), 'U');
    auto running = record<FL_RUNNING_VERSION_RETURN>(FL_OP_RUNNING_VERSION);
    EXPECT_EQ(running.appVersionMajor, 2u);
    EXPECT_EQ(running.appVersionMinor, 5u);
    // The vendor id is text of eight hex digits, "00ABCDEF" here, so the first letter stands at
    // index 2.
    EXPECT_EQ(textChar(running.vendorId, 2), 'A');
    // A reset restarts the application but keeps the flash: same number of images, same bytes.
    EXPECT_EQ(device->loaderImages().size(), 4u);
    EXPECT_EQ(readFlash(0x40000, 2500), image);
}

TEST_F(LoaderTest, FlashRefusesWhatDoesNotFit) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.loader.flash.size = 0x60000;
    // 0xE000 bytes free between the application and the boot loader's
    // sectors at the end.
    config.loader.images = {{"redboot", 0, 0, 0, 0x10000}, {"vesk", 0x10000, 0x30000, 0x30040, 0x40000},
                            {"fis directory", 0x5E000, 0, 0, 0x1000}, {"redboot config", 0x5F000, 0, 0, 0x1000}};
    config.loader.checksum = VeskChecksum::Words;
    config.loader.corruptUploadByte = 5;
    auto device = attach(config);
    // A snapshot of the whole flash, compared after the refused operations to show that none of
    // them changed a byte.
    auto before = device->flash(0, 0x60000);

    // The limits are probed closely: 8 bytes from 0x60000 - 4 end 4 bytes past the flash, and
    // 0xE001 is one byte more than the free gap. The checksum case needs its place before any
    // successful upload, since it expects that nothing has been uploaded.
    struct Case {
        uint32_t op;
        std::vector<uint32_t> params;
        uint32_t error;
    } cases[] = {
        {FL_OP_UPLOAD_CHUNK, {0x60000 - 4, 8}, kPastFlash},
        {FL_OP_UPLOAD_CHUNK, {0, 1025}, kBadParameters},
        {FL_OP_MEMORY_READ, {0x60000 - 4, 8}, kPastFlash},
        {FL_OP_MEMORY_READ, {0, 4137}, kBadParameters},
        {FL_OP_UPLOAD_CHECKSUM, {1}, kBadParameters},          // more than was uploaded
        {FL_OP_IMAGE_CREATE, createParameters("big", 0xE001), kFlashFull},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.op, c.params), c.error) << "operation " << c.op;
    EXPECT_EQ(device->flash(0, 0x60000), before);
    ASSERT_EQ(run(FL_OP_IMAGE_CREATE, createParameters("fits", 0xE000)), 0u);
    // The gap runs from 0x50000, where "vesk" ends, to 0x5E000. The new image is listed last
    // although "fis directory" lies behind it, so the list does not follow flash addresses.
    EXPECT_EQ(device->loaderImages().back().flashAddress, 0x50000u);
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, createParameters("more", 1)), kFlashFull);

    // Word sums over 1024-byte chunks, their last bytes that fill no word left
    // out; the corrupted byte changes the sum.
    std::vector<uint8_t> bytes(1030, 0);
    // The second chunk holds 6 bytes. Byte 1024 is the low byte of its one full word and adds 1;
    // byte 1028 belongs to the two left over, so its 9 must not show up in the sum.
    bytes[1024] = 1, bytes[1028] = 9;
    ASSERT_EQ(upload(bytes), 0u);
    ASSERT_EQ(run(FL_OP_UPLOAD_CHECKSUM, {1030}), 0u);
    // Byte 5 was 0 and arrives as 0xFF. It is the second byte of a low-byte-first word, so it adds
    // 0xFF00 and the sum is 0xFF01.
    EXPECT_EQ(data(1)[0], 0x0000FF00u + 1u);  // byte 5 flipped, plus the word at 1024
}

TEST_F(LoaderTest, KeptFlashOutlivesTheDevice) {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // and leftovers are removed so that the first device starts without a kept flash.
    std::string root = ::testing::TempDir() + "flash-root-" + std::to_string(getpid());
    std::filesystem::remove_all(root);
    setMachineRoot(root);
    VeskDeviceConfig config = defaultVeskConfig();
    config.loader.flash.keep = true;
    const std::vector<uint8_t> image = appImage(1500, 9);
    {
        attach(config);
        ASSERT_EQ(upload(image), 0u);
        ASSERT_EQ(run(FL_OP_IMAGE_CREATE, createParameters("kept", 1500)), 0u);
        // The first device has to leave the bus before another with the same guid is attached.
        // What the second one finds can then come only from the kept files.
        bus.removeDevice(config.unit.guid);
    }
    auto again = attach(config);
    ASSERT_EQ(imageNames(*again),
              (std::vector<std::string>{"redboot", "vesk", "fis directory", "redboot config", "kept"}));
    EXPECT_EQ(again->flash(again->loaderImages().back().flashAddress, 1500), image);

    // A kept flash of another size is refused, not silently replaced.
    const std::vector<VeskLoaderImage> images = config.loader.images;
    config.loader.flash.size = 0x100000;
    // The two images left both fit into 0x100000 bytes, so the exception must come from the size
    // of the kept flash and not from an image out of range.
    config.loader.images.resize(2);  // the boot loader's sectors lay past the smaller flash
    EXPECT_THROW(VeskDevice::create(config), std::runtime_error);
    config.loader.images = images;
    // Size and images match the kept flash again, so now just the table, whose name is a number
    // instead of text, can make the creation fail.
    std::ofstream(VeskFlashStore::tablePath(config.unit.guid)) << "[{\"name\": 1}]";
    config.loader.flash.size = 0x200000;
    EXPECT_THROW(VeskDevice::create(config), std::runtime_error);
    // The machine root outlives this test, so it is put back before the directory goes away.
    setMachineRoot("");
    std::filesystem::remove_all(root);
}

TEST_F(LoaderTest, DeviceFileDescribesTheLoader) {
    VeskDeviceConfig c = parseDeviceFile(R"({"guid": "0x0A11CE0400000009", "loader": {
        "capabilities": 1, "bootUs": 2000000, "appVersion": "0x02000000",
        "flash": {"size": "0x10000", "keep": true}, "runImage": "main", "checksum": "words",
        "corruptUploadByte": 7,
        "images": [{"name": "app", "length": 4096}],
        "scripts": [{"op": 12, "error": 5}, {"op": 6, "stuck": true, "latencyUs": 10,
                     "progress": ["0x8200A005"]}]}})");
    EXPECT_EQ(c.loader.capabilities, 1u);
    // bootUs is in microseconds: 2000000 become 2000 ms, held in nanoseconds.
    EXPECT_EQ(c.loader.bootNs, 2000 * kMs);
    // The file's image list replaces the default images and is not added to them.
    ASSERT_EQ(c.loader.images.size(), 1u);
    EXPECT_EQ(c.loader.images[0].length, 4096u);
    ASSERT_EQ(c.loader.scripts.size(), 2u);
    EXPECT_EQ(c.loader.scripts[0].second.error, 5u);
    EXPECT_TRUE(c.loader.scripts[1].second.stuck);
    EXPECT_EQ(c.loader.scripts[1].second.progress, std::vector<uint32_t>{0x8200A005u});
    EXPECT_EQ(c.loader.flash.size, 0x10000u);
    EXPECT_TRUE(c.loader.flash.keep);
    EXPECT_EQ(c.loader.runImage, "main");
    EXPECT_EQ(c.loader.checksum, VeskChecksum::Words);
    EXPECT_EQ(c.loader.corruptUploadByte, 7u);

    // Each text breaks one rule, among them a name of 17 characters where 16 fit, an unknown
    // script key, an image without a name and an unknown checksum kind.
    for (const char* bad : {R"({"guid": 1, "loader": {"images": [{"name": "seventeen chars!!"}]}})",
                            R"({"guid": 1, "loader": {"scripts": [{"op": 1, "stall": true}]}})",
                            R"({"guid": 1, "loader": {"images": [{"length": 1}]}})",
                            R"({"guid": 1, "loader": {"flash": {"size": 4097}}})",
                            R"({"guid": 1, "loader": {"flash": {"size": 4096}}})",  // images lie past it
                            R"({"guid": 1, "loader": {"checksum": "crc"}})"}) {
        EXPECT_THROW(parseDeviceFile(bad), DeviceFileError) << bad;
    }
}

}  // namespace
}  // namespace platform::sim::test
