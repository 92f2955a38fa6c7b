// The backup lister: "backuplist:OPTIONS:PATH" lists a file or a directory
// tree of the phone with its own option letters, for a host that prepares a
// backup. Names are written in byte order; ".", ".." and "lost+found" are
// never listed.
//
// Every request keeps its own output: two hosts listing at once each get
// their own lines. The functions here run on the request's service thread.
#pragma once

#include <stddef.h>

// A growable list of owned strings, filled with copies, sorted by byte
// value. Create it zero-filled; string_list_free releases the copies and the
// array and leaves the list empty again.
struct string_list {
    char **items;
    size_t count;
    size_t capacity;
};

// Appends a copy of the first `len` bytes of `text` (a terminator is added).
// The array grows by a quarter plus 4 entries when full. Returns 0, or -1
// when memory runs out (the list is unchanged).
[[nodiscard]] int string_list_append(string_list *list, const char *text, size_t len);
// Sorts the strings by byte value (strcmp order).
void string_list_sort(string_list *list);
void string_list_free(string_list *list);

// Option bits of the lister.
enum : int {
    LS_LONG = 0x01,      // 'l' and 'n': mode, owner, group, size, time, name
    LS_ALL = 0x02,       // 'a': names beginning with '.' too
    LS_RECURSE = 0x04,   // 'R': subdirectories, each under a "\nPATH:\n" header
    LS_DIRECTORY = 0x08, // 'd': a directory itself, not its contents
    LS_SIZE = 0x10,      // 's': sizes in KiB, a "total" line per directory
    LS_FLAGS = 0x40,     // 'F': without 'l', the size format without line ends
};

// Results of the lister's functions.
enum : int {
    LS_OK = 0,
    LS_FAILED = -1,
    LS_REWIND_FAILED = -2, // a directory could neither be rewound nor reopened
    LS_BAD_OPTION = -3,    // an option letter outside the table; nothing was listed
};

enum {
    LS_PATH_MAX = 1024, // the lister's path buffers, terminator included
    LS_OUT_BUFFER = 16384,
};

// The output of one listing request: lines are gathered and written to `fd`
// in large writes. Create it zero-filled and set `fd`. Once a write has
// failed every later one fails at once, and the listing stops early.
struct ls_output {
    int fd;
    bool failed;
    size_t len;
    char buffer[LS_OUT_BUFFER];
};

// Writes out what `out` holds. Returns 0, or -1 (errno kept) now or after
// any earlier failed write.
[[nodiscard]] int ls_flush(ls_output *out);

// Lists each path argument of `argv` (argv[0] is the program name) to `out`
// with the or-ed option letters of the arguments that begin with '-'; with
// no path, ".". Returns LS_BAD_OPTION (after logging the letter) without
// listing anything when a letter is unknown, else the result of the last
// path: LS_OK, LS_FAILED or LS_REWIND_FAILED. Output may be left in `out`:
// the caller flushes it.
[[nodiscard]] int ls_main(ls_output *out, int argc, char **argv);

// Lists one path: a file or, with 'd', a directory as one entry; otherwise
// the directory's entries. A path that cannot be lstat'ed writes the
// "_##WEX_EACCES##_" or "_##WEX_ENEST###_" marker for EACCES and ENOENT.
// Returns LS_OK, LS_FAILED or LS_REWIND_FAILED.
[[nodiscard]] int listpath(ls_output *out, const char *path, int flags);

// Lists the entries of the directory `path` in byte order, then, with 'R',
// each subdirectory under its header. Returns the result of the last entry
// or subdirectory listed (LS_OK when there was none), LS_FAILED or
// LS_REWIND_FAILED.
[[nodiscard]] int listdir(ls_output *out, const char *path, int flags);

// Writes the line of one entry: `name` inside `dir`, or the path `name`
// itself when `dir` is null. In the long format only directories and regular
// files are written; other types are passed over with LS_OK. Returns LS_OK
// or LS_FAILED.
[[nodiscard]] int listfile(ls_output *out, const char *dir, const char *name, int flags);

// The "backuplist:" service: `argument` (a heap copy, freed here) is the
// option text, ':' and the path. Writes the listing, and the
// "_##WEX_ESPIPE##_" marker when a directory could not be rewound, then
// closes `fd`. An argument without ':' or with an unknown option letter is
// answered by closing the stream with no output. Service thread.
void backuplist_service(int fd, void *argument);
