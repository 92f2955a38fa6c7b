// Small helpers shared by the host modules: the one-line failure reason that
// functions taking `err`/`errlen` fill in, the monotonic clock used for
// deadlines, and an exact write.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Formats a reason into `err`, cut to `errlen`; nothing when `err` is null or
// `errlen` is 0.
void host_util_set_error(char *err, size_t errlen, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Milliseconds on the monotonic clock.
int64_t host_util_now_ms();

// The path the environment variable `env_name` names when it is set and not
// empty, else $HOME/.wex/`file_name`. Returns 0, or -1 when there is no HOME
// or the path does not fit in `cap`.
[[nodiscard]] int host_util_default_path(const char *env_name, const char *file_name, char *out,
                                         size_t cap);

// Writes all `len` bytes of `data` to `fd`, retrying EINTR. Returns 0, or -1
// on any other error or a write of 0 bytes (errno kept).
[[nodiscard]] int host_util_write_all(int fd, const void *data, size_t len);
