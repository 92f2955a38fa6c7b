// The local form of a phone backup, and the phone's answers it is built
// from.
//
// A backup directory holds `tree/`, a plain copy of the phone's files and
// directories, and `manifest`, a text file that records for every entry its
// type, permissions, owner, group, size and modification time, which a plain
// copy cannot keep:
//
//   # comment lines
//   source /sdcard
//   made 2026-12-13T06:00:00Z
//   d 0775 1023 1023 4096 1400000000 .
//   f 0644 1023 1023 10 1400000000 a/b.txt
//
// Fields: "d" (directory) or "f" (regular file), the permission bits in
// octal, owner, group, size in bytes, modification time in seconds since
// 1970 UTC, and the path inside the backup ("." for the top), in which bytes
// up to 0x20, 0x7f and '%' are written as %XX.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct backup_entry {
    char type;     // 'd' or 'f'
    uint32_t mode; // st_mode: type and permission bits
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    int64_t mtime;
    std::string path; // relative, '/'-separated; "." for the top
};

// The answer of "backupstat:": "MODE:UID:GID:TOTAL:MTIME:ISDIR".
struct backup_stat {
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t total;
    int64_t mtime;
    bool directory;
};

// Parses a "backupstat:" answer. Returns 0, or -1 with the reason in `*err`
// (the phone's marker for a missing or inaccessible path, or a malformed
// answer).
[[nodiscard]] int backup_parse_stat(const std::string &answer, backup_stat *out, std::string *err);

// Parses the output of "backuplist:-lRa:ROOT" (headers "\nPATH:\n" and long
// lines "MODE UID GID SIZE MTIME NAME"), appending one entry per directory
// and regular file below ROOT, in the order listed (every directory before
// what it holds). Headers must lie below ROOT and names must be plain; a
// listing cut short by the phone ("_##WEX_ESPIPE##_") or refused with a
// marker is an error. Returns 0, or -1 with the reason in `*err`.
[[nodiscard]] int backup_parse_listing(const std::string &listing, const std::string &root,
                                       std::vector<backup_entry> *out, std::string *err);

// %XX-escapes a path for the manifest, and back; unescape returns false for
// a malformed escape.
std::string backup_escape_path(const std::string &path);
[[nodiscard]] bool backup_unescape_path(const std::string &text, std::string *path);

// The manifest's text for `entries` taken from `source` at `made` (seconds
// since 1970).
std::string backup_manifest_text(const std::string &source, int64_t made,
                                 const std::vector<backup_entry> &entries);

// Parses a manifest. Returns 0, or -1 with the line and the reason in
// `*err`. Paths are checked to stay inside the backup.
[[nodiscard]] int backup_parse_manifest(const std::string &text, std::string *source,
                                        std::vector<backup_entry> *entries, std::string *err);
