// USB network sharing, the services that run commands and tests: switching
// sharing on and off and setting its addresses through the activity manager
// ("/system/bin/am" starting the framework's sharing service), and two
// reachability tests of an address on the shared network.
#pragma once

enum {
    USN_ADDRESS_FIELDS = 5, // host address, netmask, gateway, DNS 1, DNS 2
    USN_FIELD_MAX = 64,     // one field, terminator included
};

// The fields of a "setusnaddress:" argument, each at most USN_FIELD_MAX - 1
// characters (longer ones are cut), and the mask length of its netmask.
struct usn_address {
    char field[USN_ADDRESS_FIELDS][USN_FIELD_MAX];
    int masklen;
};

// Splits `argument` at each ':' into the five fields (missing ones empty,
// more than five: the rest ignored) and counts the mask length: the leading
// one bits of each of the netmask's four '.'-separated parts, each part a
// decimal number truncated to 16 bits and clamped to 0..255. Missing parts
// count as 0 and parts after the fourth are ignored. Any thread.
void usn_parse_address(const char *argument, usn_address *out);

// Inline services: each starts "/system/bin/am" with the sharing intent's
// arguments and a stream pair end it keeps, and a thread that reaps it.
// Return the stream's descriptor, which ends when am has exited, or -1 when
// the command cannot be started. `argument` stays the caller's. Main thread.
[[nodiscard]] int openusn_service();
[[nodiscard]] int closeusn_service();
[[nodiscard]] int setusnaddress_service(const char *argument);

// "check-usn-state:ADDRESS:PORT": one TCP connect from the phone; answers
// "_##WEX_FINISH##_" when it succeeds, else "_###WEX_BREAK##_". Frees
// `argument`, closes `fd`. Service thread.
void check_usn_state_service(int fd, void *argument);

// "check-connect:ADDRESS:PORT:SECONDS": the same test, the connect bounded
// by SECONDS. Service thread.
void check_connect_service(int fd, void *argument);

// Test seam: the activity manager program (null: "/system/bin/am").
void usn_set_am_for_test(const char *path);
