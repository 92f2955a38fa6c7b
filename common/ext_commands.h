// Command codes of the extended commands with which a host holding a debug
// key (EXT_AUTH) or a wireless key (EXT_WAUTH) authenticates, and the packet
// types in arg0 of the authentication packets. Shared by the daemon and the
// host tool.
#pragma once

#include <stdint.h>

enum : uint32_t {
    // "SYN" 0xF3: connection check, echoed; arg0 0 takes the link offline.
    EXT_SYNC = 0xF34E5953,
    // "CNX" 0xFE: connect request from the host, connect banner from the device.
    EXT_CNXN = 0xFE584E43,
    // "AUT" 0xF8: debug-key authentication.
    EXT_AUTH = 0xF8545541,
    // "WtV" 0xFF: wireless-key authentication.
    EXT_WAUTH = 0xFF567457,
};

// arg0 of EXT_AUTH and EXT_WAUTH packets.
enum : uint32_t {
    AUTH_TYPE_TOKEN = 1,      // device to host: a 20-byte random token
    AUTH_TYPE_SIGNATURE = 2,  // host to device: the token signed with the host's key
    AUTH_TYPE_PUBLIC_KEY = 3, // host to device, EXT_WAUTH only: a public key line to store
};

enum {
    AUTH_TOKEN_SIZE = 20,
    // arg0 and arg1 of the device's EXT_CNXN banner.
    EXT_CNXN_VERSION = 0x01000000,
    EXT_CNXN_MAX_PAYLOAD = 4096,
};
