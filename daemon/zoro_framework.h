// The framework channel: the local stream socket on which the Android
// framework (and the companion app, told apart by its first four bytes)
// connects to the daemon. Commands go from host streams, or from the daemon
// itself, to the framework; the framework answers a waiting host stream,
// gives the daemon local instructions, or sends records for the USB
// network-sharing stream.
#pragma once

// Start-up step: takes over init's listening socket "zoro" (its descriptor is
// in ANDROID_SOCKET_zoro), listens on it and registers it with the event
// loop. Returns 0, or -1 when there is no such socket or it cannot listen;
// the channel is then absent and every command fails; start-up goes on
// either way. Main thread.
int zoro_socket_init();

// Sends `command` (`len` bytes, 1 to 1024) to the framework on behalf of the
// host stream `remote_fd` (its daemon-side descriptor; 0 when no stream
// waits). On success the stream now belongs to the channel: the framework's
// answer is written to it and it is closed then. On failure the stream has
// been answered with the failure text and closed (when `remote_fd` > 0).
// Returns a value >= 0 on success, -1 on failure. Any thread.
int send_command_to_framework(int remote_fd, const char *command, int len);

// The "send_to_framework:" service: sends the text after the prefix (a heap
// copy, freed here) as a command for the stream `fd`. Service thread.
void send_to_framework(int fd, void *command);
