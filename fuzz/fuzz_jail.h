// A jail for fuzz targets whose code takes paths from the input (the sync
// service pushes, pulls, lists and removes anywhere a host names): the
// process moves into a mount namespace of its own and changes its root to a
// small tmpfs, so that every path the input names resolves inside it.
//
// Inside the jail there are only: /usr read-only (and the merged-/usr
// links), for the symbolizer that prints stack traces; /dev/null; this
// process's own /proc entry, for the sanitizers; and the
// directory the fuzzer was started in, at its own path, for the corpus and
// the crash files. Start the fuzzer in a directory of its own (scripts/fuzz.sh
// does).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fuzz_jail_detail {

[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "fuzz jail: %s: %s\n", what, strerror(errno));
    abort();
}

inline void write_text(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) fail(path);
    close(fd);
}

// Creates every directory of `path` below `root`.
inline void make_dirs(const std::string &root, const std::string &path) {
    std::string at = root;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        at += "/" + path.substr(start, end - start);
        if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) fail(at.c_str());
        start = end + 1;
    }
}

inline void bind(const std::string &source, const std::string &target, bool read_only) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail(target.c_str());
    if (read_only && mount(nullptr, target.c_str(), nullptr,
                           MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0)
        fail(target.c_str());
}

} // namespace fuzz_jail_detail

// Enters the jail. Aborts when it cannot be built: running the target
// outside it could change the machine's files.
inline void fuzz_enter_jail() {
    using namespace fuzz_jail_detail;
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) fail("getcwd");
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Without root, a user namespace grants the mount rights.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    char root[] = "/tmp/zoro_fuzz_jail.XXXXXX";
    if (mkdtemp(root) == nullptr) fail("mkdtemp");
    if (mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0)
        fail("tmpfs");
    std::string r = root;
    make_dirs(r, "/usr");
    bind("/usr", r + "/usr", true);
    for (const char *link : {"bin", "sbin", "lib", "lib64"}) {
        std::string target = std::string("usr/") + link;
        struct stat st;
        if (lstat((std::string("/") + link).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            (void)symlink(target.c_str(), (r + "/" + link).c_str());
    }
    make_dirs(r, "/dev");
    int null_file = open((r + "/dev/null").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (null_file < 0) fail("/dev/null");
    close(null_file);
    bind("/dev/null", r + "/dev/null", false);
    // The sanitizers read this process's entry both as /proc/self and under
    // its number (the leak checker lists the threads there).
    std::string own = "/proc/" + std::to_string(getpid());
    make_dirs(r, own);
    bind(own, r + own, false);
    if (symlink(std::to_string(getpid()).c_str(), (r + "/proc/self").c_str()) != 0)
        fail("/proc/self");
    make_dirs(r, "/tmp");
    make_dirs(r, cwd);
    bind(cwd, r + cwd, false);
    if (chroot(root) != 0) fail("chroot");
    if (chdir(cwd) != 0) fail("chdir");
}
