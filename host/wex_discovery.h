// Finding phones on the local network: the host's side of the discovery
// protocol. A search ("M-SEARCH" for "_zodevice._tcp") goes to port 5454 of
// every broadcast address of this machine's interfaces; phones answer it
// directly, announce themselves with alive notices every interval and say bye
// when they stop. A phone is known by the address it sends from.
//
// Every datagram is hostile: it is parsed within its received length, and
// only a whole message of the protocol with a readable body counts.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

enum {
    WEX_DISCOVERY_PORT = 5454,
    WEX_PHONE_TEXT_MAX = 127, // DEVICE-NAME and DEVICE-ID, longer ones are refused
};

enum wex_discovery_event {
    WEX_PHONE_FOUND = 1, // a phone was heard for the first time, or its record changed
    WEX_PHONE_GONE = 2,  // it said bye, or went silent and answered no search
};

struct wex_phone {
    char address[INET_ADDRSTRLEN]; // where it sent from
    uint16_t port;                 // its SERVICE-PORT, where wex -t connects
    char name[WEX_PHONE_TEXT_MAX + 1];
    char id[WEX_PHONE_TEXT_MAX + 1];
    int interval_s; // its MX: seconds between alive notices
    bool answered;  // it answered one of our searches (not only an alive notice)
};

struct wex_discovery;

// Opens the two sockets: one on port 5454 of all addresses for notices
// (shared with other listeners), one on a port of the system's choice for
// searches and their answers. Returns null after writing why to `err`.
[[nodiscard]] wex_discovery *wex_discovery_open(char *err, size_t errlen);
void wex_discovery_close(wex_discovery *d);

// Sends a search to port 5454 of every broadcast address of this machine's
// interfaces (loopback excluded). Returns the number sent.
int wex_discovery_search(wex_discovery *d);

// Waits until `deadline_ms` (host_util_now_ms's clock) for the next change
// among the phones: returns 1 with `*event` and `*phone` filled, 0 when the
// time ran out, -1 on a socket error (errno set).
[[nodiscard]] int wex_discovery_next(wex_discovery *d, int64_t deadline_ms, int *event,
                                     wex_phone *phone);

// Reads one datagram from `address`: returns WEX_PHONE_FOUND for an alive
// notice or a search answer of "_zodevice._tcp" (filling `*phone`),
// WEX_PHONE_GONE for its bye notice, 0 for anything else. Exposed for tests.
[[nodiscard]] int wex_discovery_parse(const uint8_t *data, size_t len, const char *address,
                                      wex_phone *phone);

// Searches for the phone announcing DEVICE-ID `id` for at most `timeout_ms`.
// Returns 0 with `*phone` filled, or -1 after writing why to `err`.
[[nodiscard]] int wex_discovery_find(const char *id, int timeout_ms, wex_phone *phone, char *err,
                                     size_t errlen);

// Turns the argument of `wex -t` into an address to connect to: an IP
// address or "localhost" (with or without a port) is left alone; anything
// else is first taken for a DEVICE-ID and searched for on the network for at
// most `timeout_ms`. Returns 1 with "IP:PORT" of the phone announcing it in
// `out` (`cap` bytes), or 0 when the argument is to be used as it is (an
// address, or a text no phone announces, to be resolved as a host name).
[[nodiscard]] int wex_discovery_resolve_target(const char *target, int timeout_ms, char *out,
                                               size_t cap);
