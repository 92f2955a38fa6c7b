// Tests of the "controlservice:" service (wex_control_service): the stream
// lives as long as the program, its descriptors are each closed once, and a
// program that cannot be run still gets a stream that ends at once.
#include "wex_control_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "device_programs.h"
#include "log_capture.h"
#include "wex_utils.h"

namespace {

// Waits (bounded) until this process has `count` descriptors open.
bool wait_for_fd_count(int count) {
    for (int i = 0; i < 2000; i++) {
        if (open_fd_count() == count) return true;
        usleep(5000);
    }
    return false;
}

TEST(ControlService, StreamEndsWhenProgramEndsAndEachDescriptorClosesOnce) {
    ProgramDir programs;
    std::string mark = programs.dir() + "/ran";
    programs.add("ctl_program", "sleep 0.2\necho done > '" + mark + "'");
    int before = open_fd_count();
    int fd = control_service("ctl_program");
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    std::string got;
    EXPECT_TRUE(read_to_end(fd, &got));
    EXPECT_EQ(got, "");
    EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the stream ended before the program";
    // The reaping thread closed its own descriptor, never the stream's.
    EXPECT_TRUE(wait_for_fd_count(before + 1));
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_TRUE(no_child_left());
}

TEST(ControlService, StreamEndsWithProgramEvenWhileItsChildrenRun) {
    ProgramDir programs;
    std::string pid_file = programs.dir() + "/pid";
    // The background sleep inherits the program's end of the stream pair.
    programs.add("ctl_spawner", "sleep 30 &\necho $! > '" + pid_file + "'");
    int fd = control_service("ctl_spawner");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(read_to_end(fd));
    close(fd);
    std::string pid_text;
    int p = open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[32] = {};
    if (p >= 0) {
        (void)!read(p, buffer, sizeof(buffer) - 1);
        close(p);
    }
    int pid = atoi(buffer);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
}

TEST(ControlService, MissingProgramOpensStreamThatEndsAtOnce) {
    ProgramDir programs;
    LogCapture log;
    int fd = control_service("zoro-no-such-program");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(read_to_end(fd));
    close(fd);
    EXPECT_EQ(log.count("Unable to exec 'zoro-no-such-program', bailing"), 1u);
}

} // namespace
