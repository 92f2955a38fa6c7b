// Debug-key authentication: the list of host public keys that may connect
// through the extended commands, loaded once from the key file "/adb_keys",
// and the check of a host's signature of its token against them.
//
// Threads: the list is built by start-up before the event loop runs and is
// only read afterwards, by the main thread; it takes no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Loads the key list the first time it is called; later calls do nothing.
// Called by start-up on the main thread, before the event loop.
void wex_extend_auth_init();

// Empties the key list and reads every key file that exists. Lines that are
// not keys are logged and skipped; the keys read so far stay in use when a
// file cannot be read to its end. Main thread.
void wex_extend_auth_reload_keys();

// Returns 1 when a listed key verifies `signature` (`length` bytes, which
// must be 256) as its signature over the 20-byte `token`, else 0. Keys are
// tried in file order. Main thread.
[[nodiscard]] int wex_extend_auth_verify(const uint8_t *token, const uint8_t *signature,
                                         size_t length);

// Fills `buffer` with `length` random bytes from "/dev/urandom". Returns
// `length`, or 0 when the device cannot be opened or gives fewer bytes. Any
// thread.
[[nodiscard]] size_t wex_extend_auth_generate_token(uint8_t *buffer, size_t length);
