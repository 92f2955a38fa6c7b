// Tests of the network-sharing bridge (wex_usb_sharenet) on socket pairs: a
// datagram pair stands in for the TAP interface (one read, one frame), and
// stream pairs for the host's two streams and the framework connection.
#include "wex_usb_sharenet.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "device_programs.h"
#include "log_capture.h"
#include "wex_utils.h"
#include "zoro_framework.h"

namespace {

// Bound on each poll in read_n: with no data for 10 seconds read_n returns "" and the test fails
// on its comparison instead of hanging.
constexpr int kWaitMs = 10000;

// A bridge record is the body length as four lowercase hex digits, then the body. For example, a
// 60-byte frame becomes "003c" followed by the frame. The 8-byte buffer holds the four digits and
// the terminator.
std::string record(const std::string &body) {
    char length[8];
    snprintf(length, sizeof(length), "%04x", (unsigned)body.size());
    return length + body;
}

// Lowest byte first whatever the host's order, so le32(5) is the bytes 05 00 00 00.
std::string le32(uint32_t v) {
    return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
}

// A control record body is four 32-bit fields then the payload, 16 + payload bytes in all, with
// the type in the third field.
std::string control(uint32_t type, const std::string &payload) {
    return le32(0xFFFFFFAAu) + le32(1) + le32(type) + le32(0x12345678) + payload;
}

bool write_all(int fd, const std::string &data) {
    return write_fully(fd, data.data(), (int)data.size()) == 0;
}

// Reads exactly `n` bytes within the wait; "" on a time-out or the end.
std::string read_n(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1) return "";
        char buffer[4096];
        // Asking for no more than is still missing leaves the next record's bytes in the socket
        // for the following read_n.
        ssize_t r = read(fd, buffer, std::min(sizeof(buffer), n - out.size()));
        // End of stream and a read error both give "", so a caller cannot tell a cut record from
        // none.
        if (r <= 0) return "";
        out.append(buffer, (size_t)r);
    }
    return out;
}

// True when nothing arrives on `fd` within `ms`.
bool quiet(int fd, int ms = 200) {
    pollfd p = {fd, POLLIN, 0};
    // poll also reports a closed peer as readable, so a stream that has ended does not count as
    // quiet.
    return poll(&p, 1, ms) == 0;
}

// Each test starts from a reset bridge whose interface is one end of a SOCK_SEQPACKET pair.
// kernel_ holds the other end, where one write is one frame and one read takes one frame.
// Resetting in TearDown too keeps a failed test's streams out of the next test.
class SharenetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A write to a closed host stream then fails with EPIPE instead of ending the test
        // process.
        signal(SIGPIPE, SIG_IGN); // as the daemon does
        wex_usb_sharenet_reset_for_test();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        kernel_ = fds[1];
        // The bridge takes fds[0] and the test never closes it; InterfaceReadFailureClosesIt shows
        // the bridge closing it itself.
        ASSERT_EQ(wex_usb_sharenet_adopt_interface(fds[0]), 0);
    }
    void TearDown() override {
        close(kernel_);
        wex_usb_sharenet_reset_for_test();
    }
    // Opens a direction of the bridge; returns the host's end, after its
    // answer ("OK" or "NO") was read into `answer`.
    int open_direction(const char *direction, std::string *answer) {
        int fds[2];
        EXPECT_EQ(make_socket_pair(fds), 0);
        usb_sharenet_transport_service(fds[1], strdup(direction));
        *answer = read_n(fds[0], 2);
        return fds[0];
    }
    // Opens to_pc before from_pc and overwrites to_host_ and from_host_ without closing the old
    // ends, so a test that still needs them saves them first.
    void open_bridge() {
        std::string answer;
        to_host_ = open_direction("to_pc", &answer);
        ASSERT_EQ(answer, "OK");
        from_host_ = open_direction("from_pc", &answer);
        ASSERT_EQ(answer, "OK");
    }
    int kernel_ = -1;
    int to_host_ = -1;
    int from_host_ = -1;
};

// "both" is not a direction: it is answered NO and the stream then ends. Once both directions are
// open, both accessors report descriptors.
TEST_F(SharenetTest, DirectionsAnswerOkOrNo) {
    std::string answer;
    int other = open_direction("both", &answer);
    EXPECT_EQ(answer, "NO");
    EXPECT_TRUE(read_to_end(other));
    close(other);
    open_bridge();
    EXPECT_GE(wex_usb_sharenet_to_host_fd(), 0);
    EXPECT_GE(wex_usb_sharenet_from_host_fd(), 0);
    close(from_host_);
    close(to_host_);
}

TEST_F(SharenetTest, FramesCrossBothWays) {
    open_bridge();
    // Bytes vary with the size, and a frame written on kernel_ must reach the host as
    // record(frame), 4 + size bytes.
    for (size_t size : {14u, 60u, 1514u, 2048u}) {
        SCOPED_TRACE(size);
        std::string frame(size, 0);
        for (size_t i = 0; i < size; i++)
            frame[i] = (char)(i * 13 + size);
        ASSERT_EQ(write(kernel_, frame.data(), frame.size()), (ssize_t)frame.size());
        EXPECT_EQ(read_n(to_host_, 4 + size), record(frame));

        // Hex digits of either case; one record is one frame.
        std::string from = record(frame);
        for (int i = 0; i < 4; i++)
            from[i] = (char)toupper(from[i]);
        ASSERT_TRUE(write_all(from_host_, from));
        EXPECT_EQ(read_n(kernel_, size), frame);
    }
    close(from_host_);
    close(to_host_);
}

TEST_F(SharenetTest, ControlRecordsReachTheFrameworkOrTheHook) {
    int fds[2];
    ASSERT_EQ(make_socket_pair(fds), 0);
    // The bridge's framework connection becomes fds[0], and framework is the far end. Records of
    // types 1 and 2 reach it as eight hex digits of the payload length and then the payload:
    // "0000000a" for ten bytes.
    zoro_framework_adopt_for_test(fds[0]);
    int framework = fds[1];
    open_bridge();
    LogCapture log;
    // Type 2, a 10-byte payload: n = 26.
    ASSERT_TRUE(write_all(from_host_, record(control(2, "0123456789"))));
    EXPECT_EQ(read_n(framework, 18), "0000000a0123456789");
    ASSERT_TRUE(write_all(from_host_, record(control(1, "hi"))));
    EXPECT_EQ(read_n(framework, 10), "00000002hi");
    // Type 3 goes to the remote-control hook, others nowhere; neither is a
    // frame for the interface.
    ASSERT_TRUE(write_all(from_host_, record(control(3, "event"))));
    ASSERT_TRUE(write_all(from_host_, record(control(9, "other"))));
    // The plain record must be the next thing on the interface, which shows types 3 and 9 were
    // taken in and not passed on as frames. quiet then shows the framework got nothing more.
    ASSERT_TRUE(write_all(from_host_, record("frame after")));
    EXPECT_EQ(read_n(kernel_, 11), "frame after");
    EXPECT_TRUE(quiet(framework));
    EXPECT_EQ(log.count("call wex_remote_ctrl_event_proc stub"), 1u);
    close(framework);
    close(from_host_);
    close(to_host_);
}

TEST_F(SharenetTest, OversizedRecordIsSkippedAndTheBridgeGoesOn) {
    open_bridge();
    LogCapture log;
    // "0bb8" is 3000. The record is logged and its 3000 bytes are read past rather than parsed, so
    // the next record still arrives.
    ASSERT_TRUE(write_all(from_host_, "0bb8" + std::string(3000, 'x')));
    ASSERT_TRUE(write_all(from_host_, record("next frame")));
    EXPECT_EQ(read_n(kernel_, 10), "next frame");
    EXPECT_EQ(log.count("share net record too long, len: 3000, skipped"), 1u);
    close(from_host_);
    close(to_host_);
}

TEST_F(SharenetTest, MalformedLengthStopsTheBridge) {
    // A zero length, a non-hex digit and a sign each close both host streams and clear both
    // accessors to -1, which lets each round open a fresh bridge.
    for (const char *length : {"0000", "00g1", "-001"}) {
        SCOPED_TRACE(length);
        open_bridge();
        ASSERT_TRUE(write_all(from_host_, length));
        EXPECT_TRUE(read_to_end(from_host_));
        EXPECT_TRUE(read_to_end(to_host_));
        close(from_host_);
        close(to_host_);
        EXPECT_EQ(wex_usb_sharenet_to_host_fd(), -1);
        EXPECT_EQ(wex_usb_sharenet_from_host_fd(), -1);
    }
}

// No to-host stream is open here, so frames taken from the interface are dropped, and
// send_sharenet_msg returns -1 with a log line.
TEST_F(SharenetTest, WithoutToHostStreamFramesAreDroppedAndRecordsRefused) {
    LogCapture log;
    ASSERT_EQ(write(kernel_, "dropped", 7), 7);
    // The reader takes frames in order: once the second has been taken from
    // the interface, the first has been dealt with.
    ASSERT_EQ(write(kernel_, "later", 5), 5);
    int pending = 1;
    // Polls up to 2000 times 5 ms, about 10 seconds, until the interface holds no unread frame. A
    // failing ioctl sets -1, which ends the loop and fails the assertion.
    for (int i = 0; i < 2000 && pending != 0; i++) {
        if (ioctl(wex_usb_sharenet_interface_fd(), FIONREAD, &pending) != 0) pending = -1;
        if (pending != 0) usleep(5000);
    }
    ASSERT_EQ(pending, 0);
    EXPECT_EQ(send_sharenet_msg("abc", 3, 5), -1);
    EXPECT_EQ(log.count("wex usb share net channel is not ready!"), 1u);
    std::string answer;
    to_host_ = open_direction("to_pc", &answer);
    ASSERT_EQ(answer, "OK");
    ASSERT_EQ(write(kernel_, "kept", 4), 4);
    std::string first = read_n(to_host_, 8);
    // If "later" still arrived, the 8 bytes read are "0005late" and the next 9 are "r0004kept";
    // dropping the "r" leaves "0004kept".
    if (first == "0005late") first = read_n(to_host_, 9).substr(1); // the second may race
    EXPECT_EQ(first, "0004kept") << "the dropped frame must not arrive";
    close(to_host_);
}

TEST_F(SharenetTest, FrameworkRecordLayout) {
    std::string answer;
    to_host_ = open_direction("to_pc", &answer);
    EXPECT_EQ(send_sharenet_msg("abc", 3, 5), 0);
    // 23 bytes: the length "0013" (0x13 = 19), the 16-byte header and the 3-byte payload. Header
    // bytes 8 to 11 carry the type, here 5.
    std::string got = read_n(to_host_, 23);
    ASSERT_EQ(got.size(), 23u);
    EXPECT_EQ(got.substr(0, 12), std::string("0013\xAA\xFF\xFF\xFF\x01\0\0\0", 12));
    EXPECT_EQ(got.substr(12, 4), le32(5));
    EXPECT_EQ(got.substr(20), "abc");
    // A record its 4-digit length cannot describe is refused.
    std::string big(0xffff - 15, 'b');
    EXPECT_EQ(send_sharenet_msg(big.data(), (int)big.size(), 1), -1);
    EXPECT_TRUE(quiet(to_host_));
    close(to_host_);
}

// Frames and framework records written at once by their two threads each
// arrive whole.
TEST_F(SharenetTest, ConcurrentWritersNeverBreakARecord) {
    std::string answer;
    to_host_ = open_direction("to_pc", &answer);
    constexpr int kEach = 1500;
    // Each thread writes 1500 records: 1400-byte frames through the interface, or messages with
    // 1000 payload bytes. A record broken by the other thread shows up as a body that is neither a
    // whole frame nor 1016 bytes (16 header + 1000 payload).
    std::thread frames([this] {
        std::string frame(1400, 'f');
        for (int i = 0; i < kEach; i++)
            (void)!write(kernel_, frame.data(), frame.size());
    });
    std::thread messages([] {
        std::string payload(1000, 'm');
        for (int i = 0; i < kEach; i++)
            (void)send_sharenet_msg(payload.data(), (int)payload.size(), 7);
    });
    int seen_frames = 0, seen_messages = 0;
    // Reads exactly as many records as both threads write; a lost record times out in read_n and
    // fails the length assertion.
    for (int i = 0; i < 2 * kEach; i++) {
        std::string length = read_n(to_host_, 4);
        ASSERT_EQ(length.size(), 4u);
        int n = hex_value(length.data(), 4);
        std::string body = read_n(to_host_, (size_t)n);
        if (body == std::string(1400, 'f')) {
            seen_frames++;
        } else {
            ASSERT_EQ(body.size(), 1016u) << "a broken record";
            ASSERT_EQ(body.substr(0, 4), le32(0xFFFFFFAAu));
            ASSERT_EQ(body.substr(16), std::string(1000, 'm'));
            seen_messages++;
        }
    }
    frames.join();
    messages.join();
    EXPECT_EQ(seen_frames, kEach);
    EXPECT_EQ(seen_messages, kEach);
    close(to_host_);
}

// The reader of an old session, ending, leaves the newer session's streams
// alone.
TEST_F(SharenetTest, EndingOldSessionLeavesNewerOneAlone) {
    open_bridge();
    int old_to = to_host_, old_from = from_host_;
    // The second open_bridge replaces both streams. Closing old_from ends the old session's
    // reader, and the checks after it show the new streams still carry data both ways.
    open_bridge();
    EXPECT_TRUE(read_to_end(old_to)) << "a replaced to-host stream is closed";
    close(old_from);
    ASSERT_EQ(write(kernel_, "still", 5), 5);
    EXPECT_EQ(read_n(to_host_, 9), "0005still");
    ASSERT_TRUE(write_all(from_host_, record("back")));
    EXPECT_EQ(read_n(kernel_, 4), "back");
    close(old_to);
    close(from_host_);
    close(to_host_);
}

TEST_F(SharenetTest, InterfaceReadFailureClosesIt) {
    LogCapture log;
    // With the far end closed, the bridge's next read on its interface fails. The loop waits up to
    // 1000 times 5 ms for the interface descriptor to become -1.
    close(kernel_);
    kernel_ = -1;
    for (int i = 0; i < 1000 && wex_usb_sharenet_interface_fd() != -1; i++)
        usleep(5000);
    EXPECT_EQ(wex_usb_sharenet_interface_fd(), -1);
    EXPECT_EQ(log.count("read from usbnet failed!, close usbnet fd:"), 1u);
}

} // namespace
