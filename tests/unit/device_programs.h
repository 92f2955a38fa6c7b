// A private directory of stand-in platform programs for the device services'
// unit tests: shell scripts put first on PATH for the test process, so that
// the services' search-path lookups find them.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class ProgramDir {
  public:
    ProgramDir() {
        char path[] = "/tmp/zoro_programs.XXXXXX";
        dir_ = mkdtemp(path);
        const char *old = getenv("PATH");
        saved_path_ = old != nullptr ? old : "";
        setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
    }
    ~ProgramDir() {
        setenv("PATH", saved_path_.c_str(), 1);
        std::string command = "rm -rf '" + dir_ + "'";
        (void)!system(command.c_str());
    }
    ProgramDir(const ProgramDir &) = delete;
    ProgramDir &operator=(const ProgramDir &) = delete;

    // Writes the executable shell script `name` with `body` after "#!/bin/sh".
    void add(const std::string &name, const std::string &body) const {
        std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        std::string text = "#!/bin/sh\n" + body + "\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::string saved_path_;
};

// Number of open descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n - 3; // ".", ".." and the directory's own descriptor
}

// Reads from `fd` until its end, each wait bounded by `timeout_ms`. Returns
// true at the end of the stream, false on a time-out or an error; the bytes
// read are appended to `out` when given.
inline bool read_to_end(int fd, std::string *out = nullptr, int timeout_ms = 20000) {
    for (int i = 0; i < 1000000; i++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        if (out != nullptr) out->append(buffer, (size_t)n);
    }
    return false;
}

// True when this process has no child left to reap (every child it forked
// has been waited for).
inline bool no_child_left() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}
