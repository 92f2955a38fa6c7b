// The wex commands for the phone's device services: screenshots, control
// programs, system updates and the system switch.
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
// ota PACKAGE: installs the update package PACKAGE (a path on the phone),
// showing its progress as a bar on standard error.
int wex_cmd_ota(const wex_cmd_env *env, int argc, char **argv);
// switch-system: makes the phone boot its other system and restart.
int wex_cmd_switch_system(const wex_cmd_env *env, int argc, char **argv);
// ota-prop NAME: prints the system updater's setting NAME (an empty line
// when it has none).
int wex_cmd_ota_prop(const wex_cmd_env *env, int argc, char **argv);
