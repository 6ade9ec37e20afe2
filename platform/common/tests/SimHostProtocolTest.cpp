// Frames on the simulated host's socket: each kind's bound is what its
// largest payload takes, and a reader holds no more memory than the bytes
// that came, however long a header says its frame is.
#include "SimHostProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::simhost {
namespace {

// Each test starts with a fresh pair of connected stream sockets, one end to read frames from and
// one to write them to. A descriptor of -1 means closed, and TearDown skips it.
class Frames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_Fds), 0); }
    void TearDown() override {
        for (int fd : m_Fds)
            if (fd >= 0) ::close(fd);
    }
    int reader() const { return m_Fds[0]; }
    int writer() const { return m_Fds[1]; }
    // Sends a header and nothing else, so the length is only a claim that the reader has to judge.
    // The request ID is fixed at 7, which the tests look for in the frame they get back.
    void sendHeader(FrameKind kind, uint32_t length) {
        FrameHeader header{length, static_cast<uint16_t>(kind), 0, 7, 0};
        ASSERT_EQ(::send(writer(), &header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
    }
    // A stream keeps no frame boundaries, so a test that broke off inside a frame takes a new pair
    // instead of reading on from the middle of the old one.
    void reopen() {
        TearDown();
        SetUp();
    }
    // Ends the stream, so a reader that wants more bytes sees the end instead of waiting. The -1
    // keeps TearDown from closing the same number again, when it might already belong to another
    // descriptor.
    void closeWriter() {
        ::close(m_Fds[1]);
        m_Fds[1] = -1;
    }
    int m_Fds[2] = {-1, -1};
};

// Only the first character of what is used, repeated kMaxString times.
std::string longest(const char* what) { return std::string(kMaxString, *what); }

// The expected sizes come from encoding the largest payloads with PayloadWriter itself, so they
// include whatever the encoding adds to the raw data. A changed field or limit has to show up in
// maxPayload too, or its case fails. A kind that carries nothing, or an unknown one such as 999,
// has a bound of 0.
TEST(FrameBounds, AreWhatTheLargestPayloadOfEachKindTakes) {
    const uint64_t scalars[kMaxCallScalars] = {};
    const uint64_t reference[kAsyncReferenceWords] = {};
    const std::vector<uint8_t> structure(kMaxCallStructure);
    const std::vector<uint8_t> block(kMaxFireWireBlock);
    const Matching matching(kMaxMatchingPairs, {longest("k"), longest("v")});
    struct Case {
        FrameKind kind;
        size_t largest;
    } cases[] = {
        {FrameKind::IOKitCallMethod, PayloadWriter()
                                         .u32(1).u32(2).u64s(scalars, kMaxCallScalars)
                                         .bytes(structure.data(), structure.size()).u32(3).u32(4)
                                         .take().size()},
        {FrameKind::IOKitReply, PayloadWriter()
                                    .u64s(scalars, kMaxCallScalars).bytes(structure.data(), structure.size())
                                    .take().size()},
        {FrameKind::IOKitAddMatchingNotification,
         PayloadWriter().u32(1).string(longest("t")).matching(matching).take().size()},
        {FrameKind::IOKitGetMatchingServices, PayloadWriter().matching(matching).take().size()},
        {FrameKind::IOKitAsyncResult, [&] {
             PayloadWriter w;
             w.u32(1);
             for (uint64_t word : reference) w.u64(word);
             return w.i32(0).u64s(scalars, kMaxAsyncArguments).take().size();
         }()},
        {FrameKind::IOKitSetNotificationPort, PayloadWriter().u32(1).u32(2).u32(3).u64(4).take().size()},
        {FrameKind::FireWireDeviceRead, PayloadWriter().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6)
                                            .take().size()},
        {FrameKind::FireWireDeviceWrite, PayloadWriter()
                                             .u32(1).u32(2).u32(3).bytes(block.data(), block.size())
                                             .u32(4).u32(5).take().size()},
        {FrameKind::IOKitPortCreate, 0},
        {FrameKind::ControlCommand, kMaxString},
        {static_cast<FrameKind>(999), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(maxPayload(c.kind), c.largest) << unsigned(c.kind);
}

TEST_F(Frames, AHeaderLongerThanItsKindCarriesIsRefusedBeforeAnythingIsAllocated) {
    struct Case {
        FrameKind kind;
        uint32_t length;
    } cases[] = {
        {FrameKind::IOKitHello, 16u << 20},
        {FrameKind::IOKitHello, 5},
        {FrameKind::IOKitCallMethod, maxPayload(FrameKind::IOKitCallMethod) + 1},
        {FrameKind::ControlCommand, UINT32_MAX},
        {static_cast<FrameKind>(999), 1},
    };
    // The cases share one socket, and no payload follows any header. Each refusal must therefore
    // use up exactly its own header, or the next case would start reading out of step. The hello
    // length of 5 is the tightest case there, one byte more than the 4 a hello carries.
    for (const Case& c : cases) {
        sendHeader(c.kind, c.length);
        Frame frame;
        uint32_t announced = 0;
        ASSERT_EQ(readFrame(reader(), frame, &announced), ReadResult::TooLong) << c.length;
        EXPECT_EQ(frame.kind, c.kind);
        EXPECT_EQ(frame.requestId, 7u);
        EXPECT_EQ(announced, c.length);
        // Capacity is checked because size would stay 0 even if memory had been reserved for the
        // announced length.
        EXPECT_EQ(frame.payload.capacity(), 0u);
    }
    closeWriter();
}

TEST_F(Frames, AFrameCutShortHoldsOnlyWhatCame) {
    // The announced length is exactly the kind's bound, so the header is accepted and the reader
    // goes on to the payload, of which just 10 bytes arrive.
    sendHeader(FrameKind::IOKitCallMethod, maxPayload(FrameKind::IOKitCallMethod));
    const uint8_t some[10] = {1, 2, 3};
    ASSERT_EQ(::send(writer(), some, sizeof some, MSG_NOSIGNAL), ssize_t(sizeof some));
    closeWriter();
    Frame frame;
    ASSERT_EQ(readFrame(reader(), frame), ReadResult::Closed);
    EXPECT_EQ(frame.payload.size(), sizeof some);
    // The capacity may run ahead of the 10 bytes by a reading step, but has to stay within 64 KiB
    // whatever the header announced.
    EXPECT_LE(frame.payload.capacity(), 64u * 1024);
}

// A reader bounded by a stall time gives up on a frame that stops coming,
// wherever it stops, but waits for a frame's first byte as long as it takes.
TEST_F(Frames, AFrameThatStallsOnceBegunIsGivenUpAndAnIdleReaderWaits) {
    constexpr int kStallMs = 50;
    const uint8_t header[sizeof(FrameHeader)] = {4, 0, 0, 0, 101};  // IOKitHello, 4 bytes
    // The four stopping points are one byte into the header, one byte short of its end, right
    // after it, and three bytes into the four of the payload.
    for (size_t sent : {size_t(1), sizeof header - 1, sizeof header, sizeof header + 3}) {
        SCOPED_TRACE(sent);
        std::vector<uint8_t> bytes(header, header + sizeof header);
        // This both cuts and extends: for a size of 1 only the first header byte is left, while
        // for the header plus 3 three bytes of 0xAB are appended as payload.
        bytes.resize(sent, 0xAB);
        ASSERT_EQ(::send(writer(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        Frame frame;
        ASSERT_EQ(readFrame(reader(), frame, nullptr, kStallMs), ReadResult::Stalled);
        EXPECT_EQ(frame.payload.size(), sent > sizeof header ? sent - sizeof header : 0);
        reopen();
    }

    // The frame starts after 150 ms, three times the stall time, so a reader that also timed the
    // wait for the first byte would return Stalled here.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kStallMs));
        const uint8_t whole[sizeof header + 4] = {4, 0, 0, 0, 101};
        EXPECT_EQ(::send(writer(), whole, sizeof whole, MSG_NOSIGNAL), ssize_t(sizeof whole));
    });
    Frame frame;
    // A failed ASSERT would return before the join, and destroying a thread that is still joinable
    // ends the whole process, so the checks up to the join are EXPECTs.
    EXPECT_EQ(readFrame(reader(), frame, nullptr, kStallMs), ReadResult::Ok);
    EXPECT_EQ(frame.kind, FrameKind::IOKitHello);
    late.join();
}

TEST_F(Frames, TheLargestFrameOfAKindCrossesWholeAndALargerOneIsNotSent) {
    Frame large;
    large.kind = FrameKind::IOKitReply;
    large.requestId = 3;
    large.payload.resize(maxPayload(FrameKind::IOKitReply));
    // The pattern runs through all 256 byte values before it repeats (index 36 gives 252, index 37
    // gives 3), so lost or shifted bytes show up in the comparison.
    for (size_t i = 0; i < large.payload.size(); ++i) large.payload[i] = uint8_t(i * 7);
    // The frame may be larger than the socket's buffer, in which case the write cannot finish
    // until someone reads. Sending from a second thread lets both go on together.
    std::thread sender([&] { EXPECT_TRUE(writeFrame(writer(), large)); });
    Frame got;
    EXPECT_EQ(readFrame(reader(), got), ReadResult::Ok);
    sender.join();
    EXPECT_EQ(got.requestId, 3u);
    EXPECT_EQ(got.payload, large.payload);

    // One byte over the bound is enough for writeFrame to refuse the frame.
    large.payload.push_back(0);
    EXPECT_FALSE(writeFrame(writer(), large));
    closeWriter();
    EXPECT_EQ(readFrame(reader(), got), ReadResult::Closed) << "nothing of it was sent";
}

}  // namespace
}  // namespace platform::simhost
