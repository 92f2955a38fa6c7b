// The file sync service ("sync:") and the one-shot file services
// ("filemove:", "filerm:", "mkdir:").
//
// A sync stream carries a request/response protocol: the host lists
// directories, asks for the status of paths, pushes files and symbolic links
// and pulls files, until it sends "QUIT". Every number on the stream is a
// 32-bit little-endian word; record ids are four ASCII characters sent as one
// word whose first byte is the first character.
//
// When the Transport moves whole files itself (the USB data port), a push or
// pull exchanges only its control records on the stream; the file's bytes go
// through the Transport on a transfer thread of their own while the stream
// goes on reading requests.
//
// Pushes, moves, removals and directory creation are allowed only where
// check_storage_path allows them (anywhere in restore mode).
#pragma once

#include <stdint.h>

// A record id as it appears on the wire: the first character in the lowest
// byte of the little-endian word.
constexpr uint32_t sync_id(const char (&text)[5]) {
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 |
           (uint32_t)(uint8_t)text[2] << 16 | (uint32_t)(uint8_t)text[3] << 24;
}

enum : uint32_t {
    ID_LIST = sync_id("LIST"),
    ID_STAT = sync_id("STAT"),
    ID_NEST = sync_id("NEST"),
    ID_SEND = sync_id("SEND"),
    ID_RECV = sync_id("RECV"),
    ID_QUIT = sync_id("QUIT"),
    ID_DENT = sync_id("DENT"),
    ID_DONE = sync_id("DONE"),
    ID_DATA = sync_id("DATA"),
    ID_OKAY = sync_id("OKAY"),
    ID_FAIL = sync_id("FAIL"),
};

enum {
    SYNC_PATH_MAX = 1024,  // longest path in a request
    SYNC_DATA_MAX = 65536, // largest "DATA" payload
    SYNC_REQUEST_SIZE = 8, // id, length
    SYNC_STAT_SIZE = 16,   // id, mode, size, time
    SYNC_DENT_SIZE = 20,   // id, mode, size, time, name length
    SYNC_NAME_MAX = 256,   // longest entry name a listing reports
};

// Service-thread body of "sync:". `transport` is the Transport that carried
// the "OPEN" (or null); the service owns a reference to it, taken on the main
// thread when the stream opened, and drops it when it ends. Serves
// requests until "QUIT", an unknown id or a failure on the control records,
// waits for its own data-port transfer to end, then closes `fd`.
void file_sync_service(int fd, void *transport);

// One-shot services. Each answers exactly 4 bytes, "OKAY" or "FAIL", closes
// `fd` and frees its argument (a heap copy of the text after the prefix).
// "filemove:": the argument is SOURCE,TARGET (split at the first ',').
void file_move_service(int fd, void *argument);
// "filerm:": removes a file, or a directory with everything below it.
void file_rm_service(int fd, void *path);
// "mkdir:": creates every missing component of the path.
void file_mkdir_service(int fd, void *path);

// Logs the failure and writes a "FAIL" record carrying `text`. Returns 0, or
// -1 after logging when the record could not be written.
[[nodiscard]] int fail_message(int fd, const char *text);

// fail_message with strerror(errno).
[[nodiscard]] int fail_errno(int fd);

// Number of push or pull transfers running right now on all sync streams.
// Non-zero is the daemon's transfer-running flag. Any thread.
[[nodiscard]] int file_sync_transfers_running();

// Test seam: false makes pushes use named temporary files, as on a file
// system without unnamed files (O_TMPFILE). Set before any push starts.
void file_sync_use_unnamed_files_for_test(bool use);
