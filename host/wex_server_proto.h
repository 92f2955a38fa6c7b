// The local protocol between wex commands and the wex host server.
//
// The server listens on a SOCK_SEQPACKET socket in a directory only its user
// can enter (wex_server_socket_path). Every connection starts with one
// request message from the command: text lines, the first the verb, the
// others "KEY=VALUE". The server answers with one message whose first line
// is "ok" or "fail", followed by the answer's text (for "fail", the reason).
//
//   open       a relayed connection to one phone. Keys: serial, usb, tcp,
//              identity, wireless, timeout (ms). After "ok" (keys serial,
//              state, banner, dataport, phone), every message in either
//              direction is one packet: its 24-byte header and its payload.
//              The command's stream ids are its own; the server maps them
//              onto the phone's link.
//   dataport   the phone's data port for one whole-file transfer (key phone).
//              "ok" comes once no other command holds it and carries the
//              data port's descriptor (SCM_RIGHTS); the command then sends
//              "done" (the data port is in step) or "broken" and closes.
//   devices    the phone list, one line each (key long=1 adds the banner).
//   connect    key tcp (and identity, wireless, timeout): adds a TCP phone.
//   disconnect key tcp or usb, none for every phone.
//   forward    keys local, remote and those of open: a forward kept in the
//              server. forward-list, forward-remove (key local),
//              forward-remove-all.
//   kill       ends the server.
//   ping       "ok" and the server's version.
#pragma once

#include <stddef.h>

#include <string>

enum {
    // Largest request or answer message.
    WEX_SERVER_MESSAGE_MAX = 64 * 1024,
    // How long a command waits for a starting server to listen.
    WEX_SERVER_START_MS = 5000,
};

// The socket's path: $WEX_SERVER_SOCKET when set, else
// $XDG_RUNTIME_DIR/wex/server.sock, else /tmp/wex-UID/server.sock. Returns 0,
// or -1 when it does not fit in `cap`.
[[nodiscard]] int wex_server_socket_path(char *out, size_t cap);

// Makes the directory of `socket_path` (mode 0700) when missing and checks
// that it is a directory of this user that nobody else may enter. Returns 0,
// or -1 with a reason.
[[nodiscard]] int wex_server_check_dir(const char *socket_path, char *err, size_t errlen);

// Connects to the server at `path`. Returns the socket (close-on-exec), or
// -1 with errno (ENOENT or ECONNREFUSED when no server listens there).
[[nodiscard]] int wex_server_dial(const char *path);

// Sends `request` as one message and waits at most `timeout_ms` (-1: no
// limit) for the answer. Returns 1 for "ok", 0 for "fail" (`*body` holds the
// text after the first line in both cases), or -1 with errno when the
// exchange failed. A descriptor riding on the answer goes to `*fd` (-1 when
// none; `fd` may be null, and such a descriptor is closed).
[[nodiscard]] int wex_server_exchange(int sock, const std::string &request, std::string *body,
                                      int *fd, int timeout_ms);

// The value of "KEY=VALUE" among the lines of `text`, or "" when absent.
std::string wex_server_field(const std::string &text, const char *key);
