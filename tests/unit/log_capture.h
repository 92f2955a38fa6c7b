// Captures the daemon's log lines in a unit test: the platform log writes
// each line to standard error, which LogCapture sends to a private file for
// its lifetime.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

class LogCapture {
  public:
    LogCapture() {
        char path[] = "/tmp/zoro_log_capture.XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~LogCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged so far.
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        for (int i = 0; i < 4096; i++) { // bounded: the logs of a test stay far below 16 MiB
            ssize_t n = pread(fd_, buffer, sizeof(buffer), offset);
            if (n <= 0) break;
            out.append(buffer, (size_t)n);
            offset += n;
        }
        return out;
    }

    // Number of occurrences of `needle` so far.
    size_t count(const std::string &needle) const {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            n++;
        return n;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
};
