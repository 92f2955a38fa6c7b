// Restore mode and the services a host uses to write a backup back:
// "enter-restore:" asks the framework for restore mode, "exit-restore:"
// leaves it, "restorestat:" gives a path its mode, owner, group and
// modification time (creating a missing directory), and "create-directory:"
// makes directories. Every answer is one or more 16-character status
// markers. Each service runs on its own service thread and closes its stream.
#pragma once

enum {
    RESTORESTAT_PATH_MAX = 4096, // path buffer of "restorestat:", terminator included
    STORAGE_INT_OWNER = 1023,    // owner and group of directories made below /storage_int
};

// Sends "restore:START" to the framework for this stream. The stream is the
// framework channel's from then on: the restore screen answers it once the
// framework has confirmed, or the channel answers its failure and closes it.
void enter_restore_service(int fd, void *unused);

// Leaves restore mode and answers "_##WEX_FINISH##_".
void exit_restore_service(int fd, void *unused);

// `argument` (a heap copy, freed here) is "MODE:UID:GID:MTIME:PATH" with
// decimal numbers; the path may hold ':'. Within the storage prefixes, or
// anywhere in restore mode: creates the directory when MODE is a directory's
// and it is missing, then chown, chmod (after chown, which would clear the
// set-ID bits) and utime (access time 0). Answers
// "_##WEX_FINISH##_" and "_###WEX_BREAK##_" on success, "_###WEX_BREAK##_"
// alone on a refusal or failure, "_##WEX_ENOSPC##_" (or nothing) when the
// directory cannot be made.
void restorestat_service(int fd, void *argument);

// `path` (a heap copy, freed here): creates its parent directories, or all
// of it when it ends in '/'; below "/storage_int" it is given owner and
// group 1023. Answers "_##WEX_FINISH##_" or "_###WEX_BREAK##_".
void create_directory_service(int fd, void *path);
