// The wex commands for the phone's device services: screenshots, control
// programs.
//
// Each takes its command line with argv[0] the command word, checks it, and
// only then connects through `env` (wex_cmd_sync.h). Each returns the exit
// status: 0 when the phone did what was asked, 1 after printing why.
#pragma once

#include "wex_cmd_sync.h"

// screenshot FILE.png: saves the phone's screen as a PNG file.
int wex_cmd_screenshot(const wex_cmd_env *env, int argc, char **argv);
// control PROGRAM: runs PROGRAM on the phone and returns when it has ended.
int wex_cmd_control(const wex_cmd_env *env, int argc, char **argv);
