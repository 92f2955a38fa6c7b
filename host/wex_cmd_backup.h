// The backup and restore commands of wex, and the raw views of the phone's
// backup services.
//
// - backup REMOTE LOCALDIR: counts the tree ("backupstat:"), lists it
//   ("backuplist:-lRa:"), pulls every file into LOCALDIR/tree and writes
//   LOCALDIR/manifest with each entry's mode, owner, group, size and time
//   (backup_manifest.h).
// - restore LOCALDIR REMOTE [--wipe]: asks for restore mode
//   ("enter-restore:"), optionally removes what REMOTE holds ("wipedata:"),
//   pushes the files, creates the empty directories ("create-directory:"),
//   gives every path its mode, owner, group and time ("restorestat:") and
//   leaves restore mode ("exit-restore:").
// - backup-list OPTIONS PATH, du PATH, df PATH: the answers of
//   "backuplist:", "backupstat:" and "partion-info:".
//
// Each takes its command line with argv[0] the command word, checks it, and
// only then connects through `env`. Each returns the exit status: 0 when
// everything went through, 1 after printing what failed.
#pragma once

#include "wex_cmd_sync.h"

int wex_cmd_backup(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_restore(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_backup_list(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_du(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_df(const wex_cmd_env *env, int argc, char **argv);
// exit-restore: takes the phone out of restore mode, as a restore that was
// cut off (the link lost half-way) would have done.
int wex_cmd_exit_restore(const wex_cmd_env *env, int argc, char **argv);
