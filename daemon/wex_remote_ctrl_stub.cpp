/*
 * Stands in for remote control on devices without it: each entry point logs a debug line and
 * reports no support, with -1 from the event and disable calls, 0 from the support query, and a
 * "FAIL" answer on the stream from the proc call.
 */
#include "wex_remote_ctrl_stub.h"

#include <stdlib.h>
#include <unistd.h>

#include "wex_utils.h"
#include "zoro_log.h"

void wex_remote_ctrl_init(char **) {
    LOG_DEBUG("this device does not support remote ctrl, call wex_remote_ctrl_init stub");
}

void wex_remote_ctrl_proc(int fd) {
    LOG_DEBUG("this device does not support remote ctrl, call wex_remote_ctrl_proc stub");
    send_msg(fd, "FAIL");
    close(fd);
}

int wex_remote_ctrl_event_proc(const void *, size_t) {
    LOG_DEBUG("this device does not support remote ctrl, call wex_remote_ctrl_event_proc stub");
    return -1;
}

int wex_remote_ctrl_disable() {
    LOG_DEBUG("this device does not support remote ctrl, call wex_remote_ctrl_disable stub");
    return -1;
}

int wex_remote_ctrl_support() {
    LOG_DEBUG("this device does not support remote ctrl, call wex_remote_ctrl_support stub");
    return 0;
}

void remote_ctrl_service(int fd, void *argument) {
    // The argument copy is freed first; wex_remote_ctrl_proc then answers and closes fd.
    free(argument);
    wex_remote_ctrl_proc(fd);
}
