// The "controlservice:" service: starts a named program and keeps the host
// stream open for as long as it runs; the stream ends when the program has
// exited, which is how the host learns that it has finished.
#pragma once

// Inline service: starts `program` (looked up on the search path, no
// arguments beyond its own name) with one end of a new stream pair, which it
// keeps and never writes to, and a detached thread that reaps it. Returns the
// other end, the host stream's descriptor, owned by the caller; or -1 when
// the pair, the child or the reaping thread cannot be had. A program that
// does not exist is not refused: its child fails at once and the stream ends.
// `program` stays the caller's. Main thread.
[[nodiscard]] int control_service(const char *program);
