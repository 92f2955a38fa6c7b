#include "wex_screenshot_service.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "wex_child.h"
#include "wex_utils.h"
#include "zoro_log.h"

void screenshot_service(int fd, void *) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        LOG_ERROR("failed pipe fds");
        close(fd);
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LOG_ERROR("failed fork child");
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        close(fd);
        return;
    }
    if (pid == 0) {
        wex_child_prepare();
        // dup2 clears close-on-exec on the copy; the originals go at exec.
        if (dup2(pipe_fds[1], STDOUT_FILENO) < 0) CHILD_FATAL("failed exec 'screencap' -p");
        execlp("screencap", "screencap", "-p", (char *)nullptr);
        CHILD_FATAL("failed exec 'screencap' -p");
    }
    close(pipe_fds[1]);

    char *buffer = static_cast<char *>(malloc(SCREENSHOT_RELAY_MAX));
    for (;;) {
        if (buffer == nullptr) break;
        int n = read_some(pipe_fds[0], buffer, SCREENSHOT_RELAY_MAX);
        if (n <= 0) break;
        if (write_some(fd, buffer, n) == -1) {
            LOG_ERROR("failed write screen shot data");
            break;
        }
    }
    free(buffer);
    // Closed before the wait: a program still writing a picture nobody reads
    // then fails at once instead of filling the pipe and waiting for ever.
    close(pipe_fds[0]);
    int status = wex_wait_child(pid);
    if (wex_child_failed(status)) LOG_DEBUG("%s child process exit abnormal", "screenshot_service");
    close(fd);
}
