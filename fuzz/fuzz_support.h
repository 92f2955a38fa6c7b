// Helpers shared by the fuzz targets: byte cursors over the fuzzer's input,
// socket pairs, and exact writes and draining reads on descriptors.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Takes bytes from the front of the input; what is asked for beyond its end
// reads as zero.
struct FuzzInput {
    const uint8_t *data;
    size_t size;

    uint8_t byte() {
        if (size == 0) return 0;
        uint8_t b = *data++;
        size--;
        return b;
    }
    uint32_t le32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)byte() << (8 * i);
        return v;
    }
    // Up to `max` bytes; returns how many were taken.
    size_t take(uint8_t *out, size_t max) {
        size_t n = size < max ? size : max;
        memcpy(out, data, n);
        data += n;
        size -= n;
        return n;
    }
};

// A close-on-exec stream socket pair; aborts when none can be made, since no
// input could be run then.
inline void fuzz_socketpair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
}

// Writes all of `data` to `fd`, waiting as needed. Returns 0, or -1 when the
// other end has gone.
inline int fuzz_write_all(int fd, const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

// Reads exactly `size` bytes. Returns 0, or -1 at the end of the stream.
inline int fuzz_read_exact(int fd, void *out, size_t size) {
    uint8_t *p = static_cast<uint8_t *>(out);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

// Reads and drops what `fd` holds until its end, or until nothing arrives
// for `wait_ms`. Returns the number of bytes dropped.
inline size_t fuzz_drain(int fd, int wait_ms) {
    size_t total = 0;
    char buffer[4096];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return total;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;
        total += (size_t)n;
    }
}

// Makes a scratch directory for one fuzzer process, named after `target`,
// and points the property store at a directory inside it, so that nothing
// the daemon's code sets reaches the machine's own. Returns its path.
inline std::string fuzz_scratch_dir(const char *target) {
    std::string pattern = std::string("/tmp/zoro_fuzz_") + target + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    std::string props = pattern + "/properties";
    if (mkdir(props.c_str(), 0700) != 0 || setenv("ZORO_PROPERTY_DIR", props.c_str(), 1) != 0)
        abort();
    return pattern;
}
