#include "zoro_framework.h"

#include "wex_utils.h"
#include "zoro_log.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// No framework channel yet: the daemon behaves as one whose framework never
// connected. Every command fails the way a missing client fails.

int zoro_socket_init() {
    return -1;
}

int send_command_to_framework(int remote_fd, const char *command, int len) {
    (void)command;
    (void)len;
    LOG_ERROR("Client not connected\n");
    if (remote_fd > 0) {
        send_msg(remote_fd, "FAIL, send msg to framework failed");
        close(remote_fd);
    }
    return -1;
}

void send_to_framework(int fd, void *command) {
    char *text = static_cast<char *>(command);
    if (send_command_to_framework(fd, text, (int)strlen(text)) < 0) LOG_ERROR(" send command '%s' error", text);
    free(text);
}
