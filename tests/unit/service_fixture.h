// What the tests of the backup and restore services share: running a thread
// service on one end of a socket pair and reading its whole answer, a
// scratch directory, building small trees with chosen owners, modes and
// times, and a private tmpfs mount.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "services.h"
#include "wex_utils.h"

// Reads `fd` until the other end closes it; a stream left open for 5 s, or
// more than 64 MiB, is a failure.
inline std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    for (int i = 0; i < 1024; i++) { // bounded: 64 MiB
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            ADD_FAILURE() << "the service left its stream open";
            break;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, (size_t)n);
    }
    return out;
}

// Runs `service` on this thread with a heap copy of `argument` (no argument
// when null) and returns everything it wrote before closing its stream.
inline std::string run_service(service_fn service, const char *argument) {
    // Large answers do not fit the socket's buffer: the service runs on a
    // thread of its own while this one reads.
    int fd = create_service_thread(service, argument != nullptr ? strdup(argument) : nullptr);
    if (fd < 0) {
        ADD_FAILURE() << "cannot start the service";
        return "";
    }
    std::string out = read_to_end(fd);
    close(fd);
    return out;
}

inline std::string run_service(service_fn service, const std::string &argument) {
    return run_service(service, argument.c_str());
}

// A scratch directory under /tmp, removed afterwards.
class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixtures give files owners of their own.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        char dir[] = "/tmp/zoro_service_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (dir_.empty()) return;
        set_restore_mode(0);
        if (!mount_.empty()) umount2(mount_.c_str(), MNT_DETACH);
        ASSERT_EQ(unlink_recursive(dir_.c_str()), 0);
    }

    std::string at(const std::string &name) const { return dir_ + "/" + name; }

    // Creates a file with `data`, then gives it mode, owner and time.
    void file(const std::string &name, const std::string &data, mode_t mode = 0644) {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        attributes(name, mode);
    }
    void dir(const std::string &name, mode_t mode = 0755) {
        ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0) << name;
        attributes(name, mode);
    }
    // Mode, owner 1023:1023 and modification time 1400000000 (access time
    // 0), without following a link.
    void attributes(const std::string &name, mode_t mode) {
        std::string path = at(name);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
        if (!S_ISLNK(st.st_mode)) {
            ASSERT_EQ(chmod(path.c_str(), mode), 0) << name;
        }
        ASSERT_EQ(lchown(path.c_str(), 1023, 1023), 0) << name;
        timespec times[2] = {{0, 0}, {1400000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }

    // Mounts a tmpfs of `size` bytes at the scratch entry `name` in a mount
    // namespace of this process's own; false when the machine does not
    // allow it (the test is then skipped).
    bool private_tmpfs(const std::string &name, size_t size) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        std::string options = "size=" + std::to_string(size);
        if (mkdir(at(name).c_str(), 0755) != 0 ||
            mount("tmpfs", at(name).c_str(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        mount_ = at(name);
        return true;
    }
    // Makes the private tmpfs read-only.
    bool remount_read_only() {
        return mount(nullptr, mount_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    std::string dir_;
    std::string mount_;
};
