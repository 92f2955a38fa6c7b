// Helpers for the services that run a platform program in a child process
// (screenshots, control programs, the activity manager, the update tool):
// logging from the forked child, preparing the child for exec, and the
// detached thread that reaps a child.
#pragma once

#include <sys/types.h>

// Logs one error-level line from a forked child, the call site named as the
// LOG_* macros name it. The log mutex and the log file's ring belong to the
// parent's threads (one of them may have held the mutex when the process
// forked), so the line is formatted without a lock and goes straight to the
// platform log in one write. errno is left as it was.
void wex_child_log(const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs like wex_child_log and ends the child with status 127, the shell's
// status for a program that could not be run: a failed exec is the child's
// fatal end. Never returns.
[[noreturn]] void wex_child_fatal(const char *file, const char *function, int line,
                                  const char *format, ...) __attribute__((format(printf, 4, 5)));

#define CHILD_LOG(...) wex_child_log(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define CHILD_FATAL(...) wex_child_fatal(__FILE__, __func__, __LINE__, __VA_ARGS__)

// In a forked child, before exec: gives back the default SIGPIPE action that
// the daemon ignores for itself (ignored actions survive exec), so that a
// program whose reader has gone ends as it would anywhere else.
void wex_child_prepare();

// In a forked child: clears close-on-exec on `fd` so that the program keeps
// it across exec. Returns 0 or -1.
int wex_child_keep_fd(int fd);

// Starts a detached thread running reap_child for `pid`, which closes `fd`
// (a descriptor the caller hands over, or -1) once the child has ended.
// `alloc_message` and `thread_message` are logged when the record cannot be
// allocated or the thread cannot start (null: nothing is logged); on such a
// failure `fd` is still the caller's and -1 is returned, else 0. Any thread.
[[nodiscard]] int wex_harvest_child(pid_t pid, int fd, const char *alloc_message,
                                    const char *thread_message);

// Waits for `pid`, retrying EINTR. Returns its wait status, or -1 when it
// cannot be waited for.
int wex_wait_child(pid_t pid);

// True when the wait status `status` says the child ended by a signal or
// with a non-zero exit status (or could not be waited for).
bool wex_child_failed(int status);
