// Device identity: the challenge a host must answer before it is served.
//
// At each host "CNXN" the daemon makes a fresh 128-byte identity, encrypts it
// raw (no padding) with the RSA public key installed on the device and sends
// the ciphertext in a "PERM" packet. Only a host holding the private key can
// return the identity in plain.
//
// The key in use and its version live in the data directory
// ("/data/system/wex_pub.key", "/data/system/wexversion"); the copies shipped
// with the system ("/system/etc/...") replace them when they carry a higher
// version or when a data copy is missing.
//
// Everything here runs on the main thread.
#pragma once

#include <stdint.h>

enum {
    PERMISSION_IDENTITY_SIZE = 128, // bytes; also the size of a 1024-bit key
};

// Allocates a 128-byte identity whose bytes 1..126 are random and whose first
// and last bytes are 0x01, and stores it in *identity; the caller releases it
// with free(). Returns a positive value on success. Returns -1 when memory
// runs out, or the random generator's result (0 or less) when it fails; in
// both cases *identity is null and the failure is logged.
[[nodiscard]] int generate_permission_identity(uint8_t **identity);

// Brings the key files up to date (check_key_files), then encrypts the 128
// bytes of `identity` with the data copy of the public key. Returns the
// ciphertext length (the key's size) and stores a newly allocated ciphertext
// in *cipher, which the caller releases with free(); or returns -1 with
// *cipher null after logging why. A key that is not 1024 bits long makes the
// encryption itself fail; that failure also writes out the log file.
[[nodiscard]] int encrypt_identity(const uint8_t *identity, uint8_t **cipher);

// Replaces the data copies of the key and version files with the system
// copies when a data copy is missing, or when both version files hold a
// number and the data version is the lower one. The new data copies belong to
// 1000:1000 with mode 0660. Returns 0 when the data copies may be used, -1
// when a refresh was needed and failed.
[[nodiscard]] int check_key_files(void);

// Test seam: takes the key files from `data_dir` and `system_dir` instead of
// "/data/system" and "/system/etc". A null argument restores that default.
// The strings are copied; paths longer than the internal buffer are refused
// and leave the setting unchanged.
void permission_set_roots(const char *data_dir, const char *system_dir);
