// The pipe commands of wex: a pipe to the phone's companion app, carried by
// the "xfer-open:" stream, and the request to close one ("xfer-close:").
#pragma once

#include "wex_client.h"

// Opens a pipe with the open text `argument` and prints its slot number (4
// hexadecimal digits and a line feed) on standard output once the app has
// accepted it. Then standard input goes to the app as the pipe's messages (a
// 4-byte big-endian length and the bytes): one message per line, line feed
// included, or with `raw` one per read of up to 4096 bytes; what the app
// sends is copied to standard output as it comes. After the end of standard
// input, wex waits until the phone has been quiet for `linger_ms`, then
// closes the pipe. Returns 0 when the pipe ended that way or the phone closed
// it, or 1 after printing why (a refused pipe among others).
int wex_pipe_open(wex_conn *c, const char *argument, bool raw, int linger_ms, int timeout_ms);
