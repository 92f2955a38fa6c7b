/*
 * Gives forked children a lock-free way to log, prepares them for exec, and hands the reaping of a
 * child to a detached thread. Child logging formats the message into a local buffer, wraps it with
 * log_format_line and writes it with one platform log call; wex_child_fatal then ends the child
 * with _exit(127). In the parent, wex_harvest_child passes a heap record of pid and fd to
 * reap_child on a detached thread, while wex_wait_child and wex_child_failed serve callers that
 * wait for a child themselves.
 */
#include "wex_child.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "android_log.h"
#include "wex_utils.h"
#include "zoro_log.h"

static void child_log_v(const char *file, const char *function, int line, const char *format,
                        va_list args) __attribute__((format(printf, 4, 0)));
static void child_log_v(const char *file, const char *function, int line, const char *format,
                        va_list args) {
    // errno is saved first because formatting and the log write may change it; the saved value
    // goes to log_format_line and is put back at the end, so the caller still sees the error it
    // was reporting.
    int err = errno;
    char message[1024];
    // Longer messages are cut to 1023 bytes, and the text is then passed as a "%s" argument, so a
    // '%' inside it is never read as a format.
    vsnprintf(message, sizeof(message), format, args);
    char text[ZORO_LOG_LINE_MAX];
    (void)log_format_line(text, sizeof(text), file, function, line, true, err, "%s", message);
    __android_log_print(ANDROID_LOG_ERROR, "wex_debug", "%s", text);
    errno = err;
}

void wex_child_log(const char *file, const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    child_log_v(file, function, line, format, args);
    va_end(args);
}

void wex_child_fatal(const char *file, const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    child_log_v(file, function, line, format, args);
    va_end(args);
    // _exit keeps the forked copy from running exit handlers or flushing stdio buffers inherited
    // from the parent.
    _exit(127);
}

void wex_child_prepare() {
    signal(SIGPIPE, SIG_DFL);
}

int wex_child_keep_fd(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    // Only FD_CLOEXEC is cleared; the other flags read by F_GETFD are written back unchanged.
    return fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

int wex_harvest_child(pid_t pid, int fd, const char *alloc_message, const char *thread_message) {
    reap_child_record *record =
        static_cast<reap_child_record *>(calloc(1, sizeof(reap_child_record)));
    if (record == nullptr) {
        if (alloc_message != nullptr) LOG_ERROR("%s", alloc_message);
        return -1;
    }
    record->pid = pid;
    record->fd = fd;
    pthread_attr_t attributes;
    pthread_t thread;
    int r = pthread_attr_init(&attributes);
    if (r == 0) {
        // Detached, so nobody has to join the thread; the attribute object may be destroyed right
        // after pthread_create.
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        r = pthread_create(&thread, &attributes, reap_child, record);
        pthread_attr_destroy(&attributes);
    }
    if (r != 0) {
        free(record);
        // pthread functions return their error instead of setting errno, so it is copied into
        // errno for the log line; the record is freed only here, since no thread received it.
        errno = r;
        if (thread_message != nullptr) LOG_ERROR("%s", thread_message);
        return -1;
    }
    return 0;
}

int wex_wait_child(pid_t pid) {
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        // Only EINTR is retried; any other failure, such as ECHILD for a child already reaped,
        // gives -1.
        if (errno != EINTR) return -1;
    }
}

bool wex_child_failed(int status) {
    // Example: a normal exit with status 0 gives false; exit status 127 from wex_child_fatal,
    // death by a signal or the -1 of a failed wait give true.
    return status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}
