// Tests of the USB device handle (usb_linux_client) against the emulated USB
// link: data-port transfers with their retries while the port is busy, and
// how the connection is broken and released.
#include "usb_linux_client.h"

#include "usb_gadget.h"
#include "usb_link.h"

#include <gtest/gtest.h>

#include "log_capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

extern char **environ;

namespace {

// One zoro-usblink process with a host plugged in and the device end opened
// into `usb`.
class UsbLinkTest : public ::testing::Test {
  protected:
    void start_link(int busy) {
        char pattern[] = "/tmp/usb_linux_client_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::string device = dir_ + "/device", host = dir_ + "/host";
        std::string busy_text = std::to_string(busy);
        const char *argv[] = {ZORO_USBLINK, "--device", device.c_str(),    "--host",
                              host.c_str(), "--busy",   busy_text.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&link_pid_, ZORO_USBLINK, nullptr, nullptr, const_cast<char **>(argv),
                              environ),
                  0);
        // The host endpoint appears once the link is ready.
        struct stat st;
        for (int i = 0; i < 500 && stat(host.c_str(), &st) != 0; i++)
            usleep(10000);
        char err[256] = "";
        link_ = usb_link_attach(host.c_str(), err, sizeof(err));
        ASSERT_NE(link_, nullptr) << err;
        usb_handle_init(&usb_);
        usb_.fd = usb_gadget_open(device.c_str());
        ASSERT_GE(usb_.fd, 0) << strerror(errno);
    }

    void TearDown() override {
        if (usb_.fd >= 0) usb_gadget_close(usb_.fd);
        if (link_ != nullptr) usb_link_detach(link_);
        if (link_pid_ > 0) {
            kill(link_pid_, SIGTERM);
            waitpid(link_pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A file of `size` bytes to send from.
    int make_file(size_t size) {
        std::string path = dir_ + "/source";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string data(size, 'x');
        for (size_t i = 0; i < size; i++)
            data[i] = (char)('a' + i % 26);
        EXPECT_EQ(write(fd, data.data(), size), (ssize_t)size);
        lseek(fd, 0, SEEK_SET);
        return fd;
    }

    std::string dir_;
    pid_t link_pid_ = -1;
    usb_link *link_ = nullptr;
    usb_handle usb_ = {};
};

TEST_F(UsbLinkTest, BusyDataPortIsRetriedThreeTimes) {
    struct Case {
        int busy;
        bool send; // else receive
        int result;
    };
    const Case cases[] = {
        {3, true, 0},
        {3, false, 0},
        {4, true, -1},
        {4, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "busy " << c.busy << (c.send ? " send" : " recv"));
        TearDown();
        start_link(c.busy);
        const size_t size = 10000;
        int file = make_file(size);
        std::string sink_path = dir_ + "/sink";
        int sink = open(sink_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        // The host side of a successful transfer: receive what the device
        // sends, or supply what it receives.
        int host_result = -2;
        std::thread host;
        if (c.result == 0) {
            host = std::thread([&] {
                host_result = c.send ? usb_link_dataport_recv(link_, sink, size, 5000)
                                     : usb_link_dataport_send(link_, file, size, 5000);
            });
        }
        LogCapture capture;
        int result =
            c.send ? usb_file_send(&usb_, file, (int)size) : usb_file_recv(&usb_, sink, (int)size);
        if (host.joinable()) host.join();

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(capture.count("]: device busy, try again later: 16, Device or resource busy\n"),
                  3u);
        EXPECT_EQ(capture.count("]: ioctl send error: "), c.result == 0 ? 0u : 1u);
        if (c.result == 0) {
            EXPECT_EQ(host_result, 0);
            struct stat st;
            ASSERT_EQ(fstat(sink, &st), 0);
            EXPECT_EQ((size_t)st.st_size, size);
        }
        close(file);
        close(sink);
    }
}

TEST_F(UsbLinkTest, StopBreaksTheConnectionAndReleaseClosesIt) {
    start_link(0);
    int fd = usb_.fd;

    // A read blocked in another thread fails once the connection is broken.
    int read_result = 1;
    std::thread reader([&] {
        char byte;
        read_result = usb_read(&usb_, &byte, 1);
    });
    usleep(20000);
    usb_stop(&usb_);
    reader.join();
    EXPECT_EQ(read_result, -1);

    // The descriptor stays allocated, so its number cannot be handed out
    // again while a transport thread might still use it.
    EXPECT_EQ(usb_.fd, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    char byte = 0;
    EXPECT_EQ(usb_write(&usb_, &byte, 1), -1);

    // The host sees the device go.
    char buffer[16];
    EXPECT_EQ(usb_link_recv(link_, buffer, sizeof(buffer), 5000), 0);

    usb_release(&usb_);
    EXPECT_EQ(usb_.fd, -1);
}

} // namespace
