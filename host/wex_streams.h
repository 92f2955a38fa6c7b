// Streams from the host's side, and the wex commands built on them: the
// shell, the services that answer with a text and then end (reboot and the
// mode changes), and TCP port forwarding.
//
// Each command owns the connection for its run and opens its streams with
// host-side ids from 1. Streams follow the one-packet-in-flight rule in both
// directions: a "WRTE" is sent only after the previous one was acknowledged,
// and every "WRTE" from the phone is acknowledged once it has been written
// out.
#pragma once

#include <stdint.h>

#include "wex_client.h"

// Opens the service `name` on stream `local_id`. Returns 1 with the phone's
// id in `*remote_id`, 0 when the phone refused the service ("CLSE"), or -1
// when the connection failed or stayed silent for `timeout_ms` (with a reason
// in `err`).
[[nodiscard]] int wex_open_stream(wex_conn *c, uint32_t local_id, const char *name,
                                  uint32_t *remote_id, int timeout_ms, char *err, size_t errlen);

// Runs COMMAND in the phone's shell (an interactive shell when it is empty)
// and copies its output to standard output until the phone closes the
// stream. Standard input goes to the shell; when it is a terminal, it is put
// in raw mode for the run and restored on every way out, signals included,
// and the phone's terminal gets its size and TERM; when it ends, the shell is
// sent an end-of-file character. `no_terminal` puts the phone's terminal in
// raw mode first, so that the output's line ends stay as written.
// Returns the exit status for wex: a command's own exit status (the phone
// prints it behind a marker of this run, which is taken out of the output),
// 255 when the stream ended before it; for an interactive shell 0, or 1
// after printing why.
int wex_shell(wex_conn *c, const char *command, bool no_terminal, int timeout_ms);

// Opens `name`, copies what the phone answers to standard output and waits
// for the stream (or, for services that restart the daemon, the link) to
// end. Returns 0, or 1 after printing why (a refused service among others).
int wex_service_reply(wex_conn *c, const char *name, int timeout_ms);

// Listens on 127.0.0.1 port `local_port` and carries each accepted
// connection over a stream to the phone's service `remote_name` (for
// instance "tcp:8080"). Runs until the link ends or the process is stopped;
// returns 1 after printing why.
int wex_forward(wex_conn *c, int local_port, const char *remote_name, int timeout_ms);
