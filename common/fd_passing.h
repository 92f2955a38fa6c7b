// One message on a local socket with a descriptor riding along (SCM_RIGHTS),
// as the emulated USB link, the phone's gadget stand-in and the host-end
// client exchange them.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Receives one message of at most `cap` bytes, and the descriptor it carries
// (close-on-exec) into `*fd_out`, or -1 when it carries none. Extra
// descriptors are closed. `flags` go to recvmsg (e.g. MSG_DONTWAIT). Returns
// the message length, 0 at end of stream, or -1 with errno.
[[nodiscard]] ssize_t fd_passing_recv(int sock, void *buf, size_t cap, int *fd_out, int flags);

// Sends one message, with `fd` attached when it is not -1; never raises
// SIGPIPE. `flags` go to sendmsg (e.g. MSG_DONTWAIT). Returns 0 or -1 with
// errno.
[[nodiscard]] int fd_passing_send(int sock, const void *buf, size_t len, int fd, int flags);
