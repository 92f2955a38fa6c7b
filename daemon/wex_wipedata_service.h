// Data wipe: "wipedata:OPTIONS:PATH" removes a file, or with "-r" or "-R" a
// whole tree, within the storage prefixes (anywhere in restore mode).
#pragma once

// Removes the targets argv[1..] (argv[0] is the program name); when argv[1]
// is exactly "-r" or "-R" the targets start at argv[2] and each is removed
// with everything below it. Stops at the first failure. Returns 0, or -1
// with errno of the failure (after logging it, or the usage when there is no
// target).
[[nodiscard]] int rm_main(int argc, char **argv);

// `argument` (a heap copy, freed here) is the option text, ':' and the path;
// an option text other than "-r" and "-R" is one more target, removed first.
// Every target must pass the storage-path rule. Answers "_##WEX_FINISH##_"
// when everything went, or when the file system is read-only, otherwise
// "_###WEX_BREAK##_"; then closes `fd`. Service thread.
void wipedata_service(int fd, void *argument);
