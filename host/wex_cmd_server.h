// The wex commands that go through the host server, and how a command
// reaches a phone through it: start-server, kill-server, server, devices,
// connect, disconnect and the server's forwards.
//
// Each command returns its exit status: 0, 1 after printing why, 2 for a
// usage error.
#pragma once

#include "wex_client.h"

// What a command knows about the phone it wants.
struct wex_server_target {
    const char *serial;        // -s / $WEX_SERIAL, or null
    const char *usb_path;      // -u / $WEX_USB, or null
    const char *tcp_address;   // -t / $WEX_TCP, or null
    const char *identity_path; // key to answer a phone the server does not hold yet
    const char *wireless_key_path;
    int timeout_ms;
    // A connection on which the phone moves files through the stream: the
    // server attaches to the phone again announcing no data port, once no
    // other command uses it, and back once this command has ended.
    bool stream_only;
};

// Connects to the phone through the host server, starting the server first
// when none listens. Returns the relayed connection, or null after printing
// why.
[[nodiscard]] wex_conn *wex_server_connect(const wex_server_target *target);

// Whether commands go through the server: not with --no-server (`no_server`)
// or $WEX_NO_SERVER set to anything but "" or "0".
bool wex_server_wanted(bool no_server);

int wex_cmd_start_server(const wex_server_target *target, int argc, char **argv);
int wex_cmd_kill_server(const wex_server_target *target, int argc, char **argv);
// Runs the server in the foreground (start-server runs this in the
// background).
int wex_cmd_server(const wex_server_target *target, int argc, char **argv);
int wex_cmd_devices(const wex_server_target *target, int argc, char **argv);
int wex_cmd_connect(const wex_server_target *target, int argc, char **argv);
int wex_cmd_disconnect(const wex_server_target *target, int argc, char **argv);
// forward tcp:LOCAL tcp:REMOTE, --list, --remove tcp:LOCAL, --remove-all.
int wex_cmd_server_forward(const wex_server_target *target, int argc, char **argv);
