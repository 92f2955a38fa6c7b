// The wex commands that work on the phone's files: push, pull, ls, stat,
// mv, rm and mkdir.
//
// Each takes its command line with argv[0] the command word, checks it, and
// only then connects through `env`. Each returns the exit status: 0 when
// everything went through, 1 after printing what failed (the path and the
// phone's reason).
#pragma once

#include "wex_client.h"

struct wex_cmd_env {
    // Connects to the phone; prints why and returns null when it cannot.
    // `stream_only`: for files the data port cannot take, a connection on
    // which the phone moves files through the stream.
    wex_conn *(*connect)(const void *context, bool stream_only);
    const void *context;
    int timeout_ms;
};

int wex_cmd_push(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_pull(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_ls(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_stat(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_mv(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_rm(const wex_cmd_env *env, int argc, char **argv);
int wex_cmd_mkdir(const wex_cmd_env *env, int argc, char **argv);
