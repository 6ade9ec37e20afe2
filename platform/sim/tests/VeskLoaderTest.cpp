// The simulated firmware loader as the library drives it through the bus:
// each operation's effect on the flash, its scripted progress, its faults,
// and a reset that takes the interface off the bus for its boot time.
#include <gtest/gtest.h>

#include "SimTestSupport.h"
#include "VeskDeviceFile.h"
#include "VeskLoader.h"

namespace platform::sim::test {
namespace {

using namespace vesk;

constexpr uint32_t kNoSuchImage = 1, kNameTaken = 2;

std::vector<uint32_t> nameField(const std::string& name) {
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
    void start(uint32_t op, const std::vector<uint32_t>& params = {}) {
        if (!params.empty()) {
            ASSERT_EQ(regs->write(FL_DATA, params), FwStatus::Complete);
        }
        ASSERT_EQ(regs->write(FL_OPCODE, {op | FL_OP_EXECUTE}), FwStatus::Complete);
    }
    void pass(uint64_t ns) {
        SimClock::advance(ns);
        bus.settle();
    }
    // Runs one operation to its end; returns its error word.
    uint32_t run(uint32_t op, const std::vector<uint32_t>& params = {}) {
        start(op, params);
        EXPECT_NE(status()[0] & FL_OP_EXECUTE, 0u);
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
    std::vector<std::string> imageNames(const VeskDevice& device) {
        std::vector<std::string> names;
        for (const auto& image : device.loaderImages()) names.push_back(image.name);
        return names;
    }
};

TEST_F(LoaderTest, OperationsActOnTheFlash) {
    auto device = attach();
    EXPECT_EQ(regs->quadlet(FL_CAPABILITIES), 0u);

    ASSERT_EQ(run(FL_OP_IMAGE_DESCRIPTOR, {1}), 0u);
    auto d = data(sizeof(FL_GET_IMAGE_DESC_RETURN) / 4);
    const auto* desc = reinterpret_cast<const FL_GET_IMAGE_DESC_RETURN*>(d.data());
    EXPECT_EQ(textChar(desc->name, 0), 'a');
    EXPECT_EQ(desc->flashAddress, 0x10000u);
    EXPECT_EQ(desc->entryPoint, 0x30040u);
    EXPECT_EQ(run(FL_OP_IMAGE_DESCRIPTOR, {2}), kNoSuchImage);

    std::vector<uint32_t> create(FL_CREATE_PARAMETER_QUADLETS, 0);
    create[0] = 0x2000, create[1] = 0x30000, create[2] = 0x30040;
    auto name = nameField("a 16-char name!!");
    std::copy(name.begin(), name.end(), create.begin() + 3);
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, create), 0u);
    EXPECT_EQ(imageNames(*device), (std::vector<std::string>{"boot", "app", "a 16-char name!!"}));
    // With capability word 0 a name the flash holds is refused.
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, create), kNameTaken);
    EXPECT_EQ(run(FL_OP_IMAGE_DELETE, nameField("app")), 0u);
    EXPECT_EQ(run(FL_OP_IMAGE_DELETE, nameField("app")), kNoSuchImage);
    EXPECT_EQ(imageNames(*device), (std::vector<std::string>{"boot", "a 16-char name!!"}));

    EXPECT_EQ(run(FL_OP_TEST, {FL_TEST_FIRST_PARAMETER, 7, 0}), 0u);
    EXPECT_EQ(device->loaderTestMode(), 7u);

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

TEST_F(LoaderTest, CapabilityWordLetsCreateReplaceAnImage) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.loader.capabilities = 1;
    auto device = attach(config);
    std::vector<uint32_t> create(FL_CREATE_PARAMETER_QUADLETS, 0);
    create[0] = 0x100;
    auto name = nameField("app");
    std::copy(name.begin(), name.end(), create.begin() + 3);
    EXPECT_EQ(run(FL_OP_IMAGE_CREATE, create), 0u);
    ASSERT_EQ(device->loaderImages().size(), 2u);
    EXPECT_EQ(device->loaderImages()[1].length, 0x100u);
}

TEST_F(LoaderTest, ScriptedProgressAndFaults) {
    VeskDeviceConfig config = defaultVeskConfig();
    config.loader.scripts = {
        {FL_OP_IMAGE_DELETE, {30 * kMs, {progressWord(2, 2, 1), progressWord(2, 2, 2)}, 0, false}},
        {FL_OP_TEST, {kMs, {}, 0, true}},
        {FL_OP_APP_INFO, {kMs, {}, 9, false}},  // firmware without application info
    };
    auto device = attach(config);

    start(FL_OP_IMAGE_DELETE, nameField("boot"));
    EXPECT_EQ(status()[2], 0u);
    pass(10 * kMs);
    EXPECT_EQ(status()[2], progressWord(2, 2, 1));
    pass(10 * kMs);
    EXPECT_EQ(status()[2], progressWord(2, 2, 2));
    EXPECT_NE(status()[0] & FL_OP_EXECUTE, 0u);
    pass(10 * kMs);
    EXPECT_EQ(status(), (std::vector<uint32_t>{FL_OP_IMAGE_DELETE, 0, progressWord(2, 2, 2)}));

    EXPECT_EQ(run(FL_OP_APP_INFO), 9u);

    start(FL_OP_TEST, {FL_TEST_FIRST_PARAMETER, 1, 0});
    pass(60000 * kMs);
    EXPECT_EQ(status()[0], FL_OP_TEST | FL_OP_EXECUTE);  // never ends
    // A second caller's words landing in the running operation are counted.
    EXPECT_EQ(regs->write(FL_DATA, {0}), FwStatus::Complete);
    EXPECT_EQ(regs->write(FL_OPCODE, {FL_OP_APP_INFO | FL_OP_EXECUTE}), FwStatus::Complete);
    EXPECT_EQ(status()[0], FL_OP_TEST | FL_OP_EXECUTE);
    EXPECT_EQ(device->counters().loaderInterleaved, 2u);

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

    start(FL_OP_RESET);
    bus.settle();
    EXPECT_FALSE(bus.findNode(device->guid()));
    pass(800 * kMs - 1);
    EXPECT_FALSE(bus.findNode(device->guid()));
    pass(1);
    ASSERT_TRUE(bus.findNode(device->guid()));
    EXPECT_EQ(bus.generation(), generation + 2);
    EXPECT_EQ(status(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(device->counters().restarts, 1u);
}

TEST_F(LoaderTest, DeviceFileDescribesTheLoader) {
    VeskDeviceConfig c = parseDeviceFile(R"({"guid": "0x0A11CE0400000009", "loader": {
        "capabilities": 1, "bootUs": 2000000, "appVersion": "0x02000000",
        "images": [{"name": "app", "length": 4096}],
        "scripts": [{"op": 12, "error": 5}, {"op": 6, "stuck": true, "latencyUs": 10,
                     "progress": ["0x8200A005"]}]}})");
    EXPECT_EQ(c.loader.capabilities, 1u);
    EXPECT_EQ(c.loader.bootNs, 2000 * kMs);
    ASSERT_EQ(c.loader.images.size(), 1u);
    EXPECT_EQ(c.loader.images[0].length, 4096u);
    ASSERT_EQ(c.loader.scripts.size(), 2u);
    EXPECT_EQ(c.loader.scripts[0].second.error, 5u);
    EXPECT_TRUE(c.loader.scripts[1].second.stuck);
    EXPECT_EQ(c.loader.scripts[1].second.progress, std::vector<uint32_t>{0x8200A005u});

    for (const char* bad : {R"({"guid": 1, "loader": {"images": [{"name": "seventeen chars!!"}]}})",
                            R"({"guid": 1, "loader": {"scripts": [{"op": 1, "stall": true}]}})",
                            R"({"guid": 1, "loader": {"images": [{"length": 1}]}})"}) {
        EXPECT_THROW(parseDeviceFile(bad), DeviceFileError) << bad;
    }
}

}  // namespace
}  // namespace platform::sim::test
