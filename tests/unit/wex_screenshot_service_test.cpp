// Tests of the "screenshot:" service (wex_screenshot_service) against stand-in
// screenshot programs: the whole output relayed unchanged, a host that goes
// mid-picture, and a program that cannot be run.
#include "wex_screenshot_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "device_programs.h"
#include "log_capture.h"
#include "wex_utils.h"

namespace {

// Runs the service on its own thread with one end of a socket pair; the test
// holds the other end in `host`.
struct RunningScreenshot {
    int host = -1;
    std::future<void> done;
};

RunningScreenshot start_screenshot() {
    int fds[2];
    EXPECT_EQ(make_socket_pair(fds), 0);
    RunningScreenshot r;
    r.host = fds[0];
    int service_fd = fds[1];
    r.done =
        std::async(std::launch::async, [service_fd] { screenshot_service(service_fd, nullptr); });
    return r;
}

TEST(ScreenshotService, RelaysOutputLargerThanOneBufferWhole) {
    ProgramDir programs;
    // 100003 bytes: three whole relay buffers and a short one.
    std::string expected;
    for (int i = 0; i < 100003; i++)
        expected.push_back((char)((i * 7 + i / 251) & 0xff));
    std::string data = programs.dir() + "/picture";
    int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(fd, expected.data(), expected.size()), (ssize_t)expected.size());
    close(fd);
    programs.add("screencap", "[ \"$*\" = -p ] || exit 3\nexec cat '" + data + "'");

    RunningScreenshot r = start_screenshot();
    std::string got;
    EXPECT_TRUE(read_to_end(r.host, &got));
    ASSERT_EQ(r.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    close(r.host);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(no_child_left());
}

TEST(ScreenshotService, HostClosingMidPictureStopsRelayAndReapsProgram) {
    ProgramDir programs;
    // A picture that never ends: only the host going can stop it.
    programs.add("screencap", "exec yes screenshot");
    signal(SIGPIPE, SIG_IGN); // as the daemon does
    LogCapture log;
    RunningScreenshot r = start_screenshot();
    char buffer[4096];
    ASSERT_GT(read(r.host, buffer, sizeof(buffer)), 0);
    close(r.host);
    ASSERT_EQ(r.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(log.count("failed write screen shot data"), 1u);
    EXPECT_TRUE(no_child_left());
}

TEST(ScreenshotService, MissingProgramGivesEmptyStreamAndLogsAbnormalExit) {
    ProgramDir programs;
    setenv("PATH", programs.dir().c_str(), 1);
    LogCapture log;
    RunningScreenshot r = start_screenshot();
    std::string got;
    EXPECT_TRUE(read_to_end(r.host, &got));
    ASSERT_EQ(r.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    close(r.host);
    EXPECT_EQ(got, "");
    EXPECT_EQ(log.count("failed exec 'screencap' -p"), 1u);
    EXPECT_EQ(log.count("screenshot_service child process exit abnormal"), 1u);
}

} // namespace
