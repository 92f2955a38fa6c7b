// Wireless key authentication: hosts that connect over TCP prove, after the
// identity check, that they hold a private key whose public half the device
// has stored in its wireless key file. A host whose key is not stored yet may
// hand it over; it is then stored and trusted from then on.
//
// The key file holds one public key per line: the base64 text of a 524-byte
// key record (rsa_key.h), optionally followed by a space or tab and a
// comment. Lines that do not decode to a usable key stay in the file but are
// skipped, with a log line, whenever it is loaded.
//
// Everything here runs on the main thread (start-up and packet dispatch); the
// key list needs no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Transport;

inline constexpr char WEX_WIRELESS_KEYS_PATH[] = "/data/system/wex_wireless_keys";

enum {
    // Keys the list holds at most; beyond it keys are refused (and logged),
    // from the file as from hosts.
    WIRELESS_KEYS_MAX = 1000,
};

// Sets up the key list and loads the key file. Called once by start-up
// before the event loop; later calls do nothing.
void wex_wireless_auth_init();

// Drops every key of the list and loads the key file again, when it exists.
void wex_wireless_auth_reload_keys();

// Adds the key of one key line (`text`, NUL-terminated; a line read from the
// file keeps its line end) to the end of the list, keeping a copy of the
// whole text. Returns 0, or -1 after logging why when the text is not a
// usable key or the list already holds WIRELESS_KEYS_MAX keys.
[[nodiscard]] int add_key_to_list(const char *text);

// Returns 1 when the `length`-byte `signature` over the 20-byte `token` is
// made by the private half of a listed key (tried in list order), else 0.
// Only 256-byte signatures are tried.
[[nodiscard]] int wex_wireless_auth_verify(const uint8_t *token, const uint8_t *signature,
                                           size_t length);

// Stores the public key line a host handed over in an EXT_WAUTH packet of
// type 3: the first `length` bytes of `text`, up to the first NUL. Only a
// text that decodes to a usable key whose text (without line end) and key
// are not listed yet is stored: appended with a line feed to the key file,
// and its key added to the list, while the list holds fewer than
// WIRELESS_KEYS_MAX keys and the file has room; anything else is refused with
// a log line. Nothing is sent to the host. A key from a host not recorded by
// wex_wireless_auth_start is dropped.
void write_public_key(const char *text, size_t length, Transport *t);

// Starts the wireless key authentication of `t`, whose host has just passed
// the identity check: records that it has (until `t` goes offline or away)
// and sends the first token with wex_wireless_send_auth_request. Only hosts
// recorded here can hand over keys and be accepted.
void wex_wireless_auth_start(Transport *t);

// Stores a new random token in t->token and sends it in an EXT_WAUTH packet
// of type 1: the first token, or the next one after a refused signature.
// When no token can be made, nothing is sent.
void wex_wireless_send_auth_request(Transport *t);

// 1 when the host of `t` has passed the identity check and owes the wireless
// authentication (recorded by wex_wireless_auth_start), else 0. Only then is
// a signature from it worth checking.
[[nodiscard]] int wex_wireless_auth_pending(const Transport *t);

// Accepts the host of `t` after a good signature: logs that it came online
// and sends the daemon's connect banner, which opens `t` for streams. Only a
// host recorded by wex_wireless_auth_start is accepted, once; for any other
// nothing is sent.
void wex_wireless_auth_accept(Transport *t);

// Test seams.

// Uses `path` instead of WEX_WIRELESS_KEYS_PATH (null restores it). Call
// before wex_wireless_auth_init or a reload.
void wex_wireless_auth_set_key_file_for_test(const char *path);

// Number of keys in the list.
size_t wex_wireless_auth_key_count_for_test();
