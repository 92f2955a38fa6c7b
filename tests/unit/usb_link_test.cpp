// The emulated USB link: a zoro-usblink process on temporary paths, its
// device end opened through the gadget stand-in as the daemon opens it, and
// its host end through the host client.
#include "usb_gadget.h"
#include "usb_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Exercises the emulated USB link end to end: each test spawns the link program on paths inside a
// fresh temporary directory, opens its device end through the usb_gadget calls and its host end
// through the usb_link calls, and checks what crosses in each direction. SetUp only builds the
// directory and paths. A test must call start() before opening either end, because start() spawns
// the process and waits for its host endpoint. control() runs the same program as a one-shot
// client against the running link. TearDown stops the process, checks that it exited cleanly, and
// then removes the files.
extern char **environ;

namespace {

// Upper bound in milliseconds for every blocking wait, so a broken link fails a test instead of
// hanging it.
constexpr int WAIT_MS = 5000;

// Deterministic bytes that differ per seed, so a transfer that is swapped, merged or misordered
// shows up. The i / 251 term shifts the sequence every 251 bytes, so long buffers do not repeat
// every 256 bytes. For example, seed 2 gives bytes 2 and 33 at positions 0 and 1.
std::vector<uint8_t> pattern(size_t len, unsigned seed) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++)
        v[i] = (uint8_t)(i * 31 + seed + i / 251);
    return v;
}

// The 16-byte file-transfer record of the data-port requests.
struct file_record {
    int32_t fd;
    int32_t zero;
    int64_t length;
};
// Two int32 fields followed by an int64 leave no padding. The record must match the 16 bytes that
// the file requests carry.
static_assert(sizeof(file_record) == 16);

class UsbLink : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ignoring SIGPIPE makes a write to an end that the other side has closed fail with an
        // error instead of killing the test process.
        signal(SIGPIPE, SIG_IGN);
        // mkdtemp() rewrites the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/zoro-usblink-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        device_path_ = dir_ + "/android_wex";
        host_path_ = dir_ + "/usb";
        log_path_ = dir_ + "/transfer_control";
    }

    // Allows up to 500 polls of 10 ms (5 s) for the process to exit on SIGTERM before killing it
    // and recording a failure. A clean stop must exit with status 0 and remove its host endpoint.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            pid_t done = 0;
            for (int i = 0; i < 500 && done == 0; i++) {
                done = waitpid(pid_, &status, WNOHANG);
                if (done == 0) usleep(10000);
            }
            if (done == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                ADD_FAILURE() << "zoro-usblink did not end on SIGTERM";
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                EXPECT_NE(access(host_path_.c_str(), F_OK), 0) << "host endpoint left behind";
            }
        }
        // Removes every file that any test may create. Missing files are ignored, and rmdir()
        // succeeds only if nothing else was left in the directory.
        for (const char *name :
             {"/android_wex", "/usb", "/transfer_control", "/file", "/host-file"})
            unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }

    // The argv pointers point into the strings of args, which is taken by value and so outlives
    // the posix_spawn() call. args[0] becomes the child's argv[0].
    static int spawn(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        // A spawn failure is reported as -1, which start() catches with its pid check.
        if (posix_spawn(&pid, ZORO_USBLINK, nullptr, nullptr, argv.data(), environ) != 0) return -1;
        return pid;
    }

    // Starts the link and waits until its host endpoint exists, which it
    // creates last.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {ZORO_USBLINK, "--device",       device_path_, "--host",
                                         host_path_,   "--transfer-log", log_path_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawn(args);
        ASSERT_GT(pid_, 0);
        // Polls for up to 5 s in 10 ms steps. The assertion below tells a link that never came up
        // apart from a slow one.
        for (int i = 0; i < 500 && access(host_path_.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(access(host_path_.c_str(), F_OK), 0) << "the link did not come up";
    }

    // Runs `zoro-usblink --control HOST args...` and returns its exit status.
    int control(std::vector<std::string> args) {
        // If the spawn fails, status stays -1, which WIFEXITED does not accept as a normal exit,
        // so the result is -1. A child killed by a signal also gives -1.
        args.insert(args.begin(), {ZORO_USBLINK, "--control", host_path_});
        pid_t pid = spawn(args);
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Returns null on failure, with the link's error text added to the test failure. Callers still
    // assert on the result so that the test stops there.
    usb_link *attach() {
        char err[256] = "";
        usb_link *link = usb_link_attach(host_path_.c_str(), err, sizeof(err));
        EXPECT_NE(link, nullptr) << err;
        return link;
    }

    // One transfer from the device side, with a bounded wait.
    static ssize_t device_read(int fd, void *buf, size_t cap) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) != 1) return -2;
        return read(fd, buf, cap);
    }

    std::string dir_;
    std::string device_path_;
    std::string host_path_;
    std::string log_path_;
    // -1 means no process was started, so TearDown skips the kill when start() was never reached.
    pid_t pid_ = -1;
};

TEST_F(UsbLink, TransfersKeepTheirBoundariesBothWays) {
    start();
    int dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    // The list repeats 24 and includes both the smallest size and USB_LINK_MAX_TRANSFER, so merged
    // or split transfers would change the counts.
    const std::vector<size_t> sizes = {24, 4096, 1, 24, USB_LINK_MAX_TRANSFER};

    // The first device transfer is written before any host is plugged in:
    // it waits for the host instead of being lost.
    std::vector<uint8_t> early = pattern(24, 99);
    // Written before any host is attached. The recv that follows shows that this transfer is kept
    // and delivered first.
    ASSERT_EQ(write(dev, early.data(), early.size()), 24);
    usb_link *link = attach();
    ASSERT_NE(link, nullptr);

    // Everything is queued before anything is read, so the boundaries must
    // come from the link, not from the timing.
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<uint8_t> out = pattern(sizes[i], (unsigned)i);
        ASSERT_EQ(write(dev, out.data(), out.size()), (ssize_t)out.size());
        ASSERT_EQ(usb_link_send(link, out.data(), out.size()), 0) << strerror(errno);
    }
    // The buffer is twice the maximum, so two transfers merged together would show up as a larger
    // count rather than being cut to fit.
    std::vector<uint8_t> buf(2 * USB_LINK_MAX_TRANSFER);
    ssize_t n = usb_link_recv(link, buf.data(), buf.size(), WAIT_MS);
    ASSERT_EQ(n, 24);
    EXPECT_TRUE(std::equal(early.begin(), early.end(), buf.begin()));
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<uint8_t> want = pattern(sizes[i], (unsigned)i);
        n = usb_link_recv(link, buf.data(), buf.size(), WAIT_MS);
        ASSERT_EQ(n, (ssize_t)sizes[i]) << "host side, transfer " << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
        // Each host-side receive is matched by a device-side read of the same size and seed, so
        // both directions keep their order independently.
        n = device_read(dev, buf.data(), buf.size());
        ASSERT_EQ(n, (ssize_t)sizes[i]) << "device side, transfer " << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    }

    // There are no empty transfers, nor any above the maximum; a transfer
    // longer than the reader's buffer is reported, not cut silently.
    EXPECT_EQ(usb_link_send(link, buf.data(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(usb_link_send(link, buf.data(), USB_LINK_MAX_TRANSFER + 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    ASSERT_EQ(write(dev, buf.data(), 100), 100);
    // A 100-byte transfer offered to a 99-byte buffer fails with EMSGSIZE.
    EXPECT_EQ(usb_link_recv(link, buf.data(), 99, WAIT_MS), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The 50 ms wait times out, which shows that the oversized transfer was consumed rather than
    // left queued for the next receive.
    EXPECT_EQ(usb_link_recv(link, buf.data(), buf.size(), 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    usb_link_detach(link);
    usb_gadget_close(dev);
}

TEST_F(UsbLink, UnplugEndsTheDeviceConnectionAndTheNextOpeningServesTheNextHost) {
    start();
    int dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    // While the device node is open, a second opening fails with EBUSY.
    EXPECT_EQ(usb_gadget_open(device_path_.c_str()), -1);
    EXPECT_EQ(errno, EBUSY) << "a second opening must be refused";
    usb_link *link = attach();
    ASSERT_NE(link, nullptr);
    char err[256] = "";
    // A second host is refused while one is attached, and the reason is written into err.
    EXPECT_EQ(usb_link_attach(host_path_.c_str(), err, sizeof(err)), nullptr);
    EXPECT_NE(strstr(err, "another host is attached"), nullptr) << err;

    // The daemon's reading thread sits in read() when the cable is pulled.
    auto reader = std::async(std::launch::async, [dev] {
        char buf[64];
        return read(dev, buf, sizeof(buf));
    });
    // The 20 ms pause gives the thread time to block in read(). The assertions accept either EOF
    // or an error, so they do not depend on the exact timing.
    usleep(20000);
    usb_link_detach(link);
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready)
        << "a blocked read must end when the host unplugs";
    EXPECT_LE(reader.get(), 0);
    usb_gadget_close(dev);

    // After the old device end is closed, the same path opens again and serves a newly attached
    // host.
    dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    link = attach();
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(usb_link_send(link, "CNXN", 4), 0);
    char buf[16];
    ASSERT_EQ(device_read(dev, buf, sizeof(buf)), 4);
    ASSERT_EQ(write(dev, "PERM", 4), 4);
    ASSERT_EQ(usb_link_recv(link, buf, sizeof(buf), WAIT_MS), 4);
    EXPECT_EQ(memcmp(buf, "PERM", 4), 0);

    // Closing the node in one thread wakes a read blocked in another, and
    // the host sees the end of the link.
    reader = std::async(std::launch::async, [dev] {
        char b[64];
        return read(dev, b, sizeof(b));
    });
    usleep(20000);
    usb_gadget_close(dev);
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    EXPECT_LE(reader.get(), 0);
    // A return of 0 means the host saw the link end after the device node was closed.
    EXPECT_EQ(usb_link_recv(link, buf, sizeof(buf), WAIT_MS), 0);
    usb_link_detach(link);
}

TEST_F(UsbLink, DataPortMovesWholeFilesBothWays) {
    start();
    int dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    int32_t data_port = 0;
    // A data port is present by default, and the query reports a nonzero value.
    ASSERT_EQ(usb_gadget_ioctl(dev, USB_GADGET_DATA_PORT_QUERY, &data_port), 0);
    EXPECT_NE(data_port, 0);
    usb_link *link = attach();
    ASSERT_NE(link, nullptr);
    std::string device_file = dir_ + "/file";
    std::string host_file = dir_ + "/host-file";

    // The sizes cover an empty file, a single byte, an odd size just above 4096, and 1 MiB, each
    // handled in both directions.
    for (size_t size : {0ul, 1ul, 4097ul, 1ul << 20}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> want = pattern(size, (unsigned)size);

        // Device to host. The daemon measures the file with lseek() to its
        // end before sending; the link still sends it from the start.
        int file = open(device_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, want.data(), size), (ssize_t)size);
        // The file offset is left at the end, as the daemon leaves it. The link must still send
        // from offset 0.
        ASSERT_EQ(lseek(file, 0, SEEK_END), (off_t)size);
        file_record rec = {file, 0, (int64_t)size};
        auto sent = std::async(std::launch::async, [dev, &rec] {
            return usb_gadget_ioctl(dev, USB_GADGET_FILE_SEND, &rec);
        });
        int out = open(host_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        EXPECT_EQ(usb_link_dataport_recv(link, out, size, WAIT_MS), 0) << strerror(errno);
        ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
        EXPECT_EQ(sent.get(), 0);
        // The buffer is one byte larger than the file, so a pread() returning more than size bytes
        // would show the file grew.
        std::vector<uint8_t> got(size + 1);
        EXPECT_EQ(pread(out, got.data(), got.size(), 0), (ssize_t)size);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        close(file);

        // Host to device, into a new empty file as a push makes it.
        std::vector<uint8_t> back = pattern(size, (unsigned)size + 7);
        ASSERT_EQ(pwrite(out, back.data(), size, 0), (ssize_t)size);
        // The earlier receive left the offset of out at its end, so it is moved back to 0 before
        // the host sends from this descriptor.
        ASSERT_EQ(lseek(out, 0, SEEK_SET), 0);
        unlink(device_file.c_str());
        // O_EXCL after unlink() guarantees a fresh empty file, as a push creates.
        file = open(device_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        // The lambda captures rec by reference. rec stays in scope until received.get(), which
        // keeps the capture valid.
        rec = {file, 0, (int64_t)size};
        auto received = std::async(std::launch::async, [dev, &rec] {
            return usb_gadget_ioctl(dev, USB_GADGET_FILE_RECV, &rec);
        });
        EXPECT_EQ(usb_link_dataport_send(link, out, size, WAIT_MS), 0) << strerror(errno);
        ASSERT_EQ(received.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
        EXPECT_EQ(received.get(), 0);
        close(file);
        close(out);
        file = open(device_file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        EXPECT_EQ(read(file, got.data(), got.size()), (ssize_t)size);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), got.begin()));
        close(file);
    }

    // The host expecting another length is a protocol error, not a hang.
    int file = open(device_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The record announces 10 bytes while the host below expects 11. The mismatch ends the
    // transfer with EPROTO instead of waiting.
    file_record rec = {file, 0, 10};
    auto sent = std::async(std::launch::async, [dev, &rec] {
        return usb_gadget_ioctl(dev, USB_GADGET_FILE_SEND, &rec);
    });
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(usb_link_dataport_recv(link, null_fd, 11, WAIT_MS), -1);
    EXPECT_EQ(errno, EPROTO);
    // Detaching the host ends the device-side send, whose result is not checked here. The test
    // only requires that the send finishes.
    usb_link_detach(link);
    ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    sent.get();
    close(null_fd);
    close(file);
    usb_gadget_close(dev);
}

TEST_F(UsbLink, ControlRequestsWithoutAHostAndOnARealDevice) {
    start();
    int dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);

    // Each value is written to the transfer log as its own line, in order, for both the positive
    // and the negative value.
    for (int32_t value : {7, -1}) {
        int32_t v = value;
        EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_TRANSFER_CONTROL, &v), 0);
    }
    char log[128] = "";
    int fd = open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reading at most sizeof(log) - 1 bytes keeps the terminating zero that EXPECT_STREQ needs.
    EXPECT_GT(read(fd, log, sizeof(log) - 1), 0);
    close(fd);
    EXPECT_STREQ(log, "transfer_control 7\ntransfer_control -1\n");

    // No host, no data-port stream: the request fails instead of waiting.
    file_record rec = {dev, 0, 1};
    EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_FILE_SEND, &rec), -1);
    EXPECT_EQ(errno, EIO);
    // A descriptor number the test never opened makes the receive fail with EBADF.
    rec.fd = 999;
    EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_FILE_RECV, &rec), -1);
    EXPECT_EQ(errno, EBADF);
    int32_t v = 0;
    // An unknown request number is rejected with ENOTTY, as a real device rejects requests it does
    // not support.
    EXPECT_EQ(usb_gadget_ioctl(dev, 0x40044D7F, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    usb_gadget_close(dev);

    // Anything but a socket is a real device and gets the real calls.
    int real = usb_gadget_open("/dev/null");
    ASSERT_GE(real, 0);
    // The real opening is made with close-on-exec.
    EXPECT_TRUE(fcntl(real, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(usb_gadget_ioctl(real, USB_GADGET_DATA_PORT_QUERY, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    usb_gadget_close(real);
    EXPECT_EQ(usb_gadget_open((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(UsbLink, BusyIsAnsweredExactlyTheRequestedNumberOfTimes) {
    start();
    int dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    usb_link *link = attach();
    ASSERT_NE(link, nullptr);
    // The busy count must be a number. The control client exits nonzero for text.
    ASSERT_EQ(control({"busy", "3"}), 0);
    EXPECT_NE(control({"busy", "lots"}), 0);

    int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    file_record rec = {file, 0, 0};
    // Exactly three file requests are refused with EBUSY, and the fourth goes through. The length
    // 0 makes the transfer itself empty.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_FILE_SEND, &rec), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_FILE_SEND, &rec), 0) << strerror(errno);
    // The host side completes the zero-length transfer, so nothing is written to the descriptor.
    EXPECT_EQ(usb_link_dataport_recv(link, file, 0, WAIT_MS), 0);
    close(file);
    usb_link_detach(link);
    usb_gadget_close(dev);
}

TEST_F(UsbLink, WithoutADataPortTheQueryFails) {
    start({"--no-data-port"});
    int dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    int32_t data_port = 0;
    // With --no-data-port the query fails and leaves data_port untouched at 0.
    EXPECT_NE(usb_gadget_ioctl(dev, USB_GADGET_DATA_PORT_QUERY, &data_port), 0);
    EXPECT_EQ(data_port, 0);
    usb_link *link = attach();
    ASSERT_NE(link, nullptr);
    file_record rec = {dev, 0, 0};
    // With no data port, a file send fails even though a host is attached.
    EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_FILE_SEND, &rec), -1);
    usb_link_detach(link);
    usb_gadget_close(dev);

    // Switched on at run time, it is there at the next opening.
    ASSERT_EQ(control({"data-port", "on"}), 0);
    dev = usb_gadget_open(device_path_.c_str());
    ASSERT_GE(dev, 0) << strerror(errno);
    EXPECT_EQ(usb_gadget_ioctl(dev, USB_GADGET_DATA_PORT_QUERY, &data_port), 0);
    EXPECT_NE(data_port, 0);
    usb_gadget_close(dev);
}

} // namespace
