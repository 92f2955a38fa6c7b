#include "wex_control_service.h"

#include <fcntl.h>
#include <unistd.h>

#include "wex_child.h"
#include "wex_utils.h"
#include "zoro_log.h"

int control_service(const char *program) {
    int fds[2];
    if (make_socket_pair(fds) != 0) {
        LOG_ERROR("unable to create control service pipe");
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LOG_ERROR("unable to fork for %s service", program);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        wex_child_prepare();
        close(fds[0]);
        (void)wex_child_keep_fd(fds[1]);
        execlp(program, program, (char *)nullptr);
        CHILD_FATAL("Unable to exec '%s', bailing", program);
    }
    close(fds[1]);
    // The stream and the reaping thread each own a descriptor of the
    // daemon's end, so each is closed exactly once by its owner: the stream's
    // when the stream closes, the thread's once the child has exited, which
    // also ends the stream.
    int harvest_fd = fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    if (harvest_fd < 0) {
        LOG_ERROR("unable to malloc control_harvest_params");
        close(fds[0]);
        return -1;
    }
    if (wex_harvest_child(pid, harvest_fd, "unable to malloc control_harvest_params",
                          "unable to create wait subprocess thread") != 0) {
        close(harvest_fd);
        close(fds[0]);
        return -1;
    }
    return fds[0];
}
