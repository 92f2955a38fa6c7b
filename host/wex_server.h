// The wex host server: holds each phone's link once authenticated and
// relays the streams of any number of wex commands over it.
//
// One thread runs an event loop over the local socket, the commands'
// connections, the phones' links and the forwarded ports. Attaching to a
// phone and its handshake run on a helper thread per attempt, which hands
// the finished connection to the loop through a pipe. The local protocol is
// described in wex_server_proto.h.
//
// Packets keep their stream's one-packet window end to end: the server only
// renames stream ids (a command's own ids onto ids unique on the phone's
// link) and passes each packet on. A command that goes away has its streams
// closed on the phone; a phone that goes away turns offline, is attached
// again when its link comes back and is dropped when its USB link is gone.
#pragma once

struct wex_server_config {
    const char *socket_path;   // where to listen (wex_server_socket_path)
    const char *identity_path; // key for phones found without a command's key
    const char *wireless_path; // wireless key for TCP phones, or null
    const char *usb_dir;       // directory of USB links to watch, or null
    int timeout_ms;            // bound on each wait for a phone
};

// Runs the server until a "kill" request, SIGTERM or SIGINT, or until its
// socket is removed or replaced. Returns the process's exit status: 0, or 1
// after printing why it could not start (another server listens, the
// directory is not private, ...).
int wex_server_run(const wex_server_config *config);
