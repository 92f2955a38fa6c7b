/*
 * Installs update packages, switches between the phone's two systems and reads the updater's
 * settings file, each on a service thread that owns its stream. Installing forks a child that runs
 * ota_proc: it either execs the update tool with the write end of a pipe, or writes the recovery
 * command file and one progress line into that pipe. The parent relays the pipe's progress lines
 * to the host, then waits for the child and reports a failure. Every file path goes through
 * phone_path, which prefixes path_root so tests can redirect it.
 */
#include "wex_ota_updater_service.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wex_child.h"
#include "wex_utils.h"
#include "zoro_framework.h"
#include "zoro_log.h"

static const char CMDLINE_PATH[] = "/proc/cmdline";
static const char RECOVERY_DIR[] = "/cache/recovery";
static const char RECOVERY_COMMAND[] = "/cache/recovery/command";
static const char UPDATE_LOG[] = "/cache/ota_update.log";
static const char PREFS_PATH[] = "/data/data/com.android.updater/shared_prefs/update_params.xml";
static const char TOOL_NAME[] = "ota";
static const char REBOOT_COMMAND[] = "ota:REBOOT";

enum {
    CMDLINE_MAX = 1024, // first line of the kernel command line, terminator included
    PATH_MAX_LEN = 4096,
};

// Paths are taken under this directory; only tests change it.
static const char *path_root = "";

void ota_set_root_for_test(const char *root) {
    // Null restores the default prefix, so paths are again the phone's own.
    path_root = root != nullptr ? root : "";
}

// The path of the phone's `path` in `out` (PATH_MAX_LEN bytes).
static const char *phone_path(char *out, const char *path) {
    // Example: root "/tmp/t" and "/proc/cmdline" give "/tmp/t/proc/cmdline"; a result longer than
    // PATH_MAX_LEN - 1 bytes is cut by snprintf.
    snprintf(out, PATH_MAX_LEN, "%s%s", path_root, path);
    return out;
}

int current_system_id() {
    char path[PATH_MAX_LEN];
    FILE *file = fopen(phone_path(path, CMDLINE_PATH), "re");
    if (file == nullptr) {
        LOG_ERROR("open file /proc/cmdline error");
        return 0;
    }
    char line[CMDLINE_MAX];
    // Only the first line, up to CMDLINE_MAX - 1 bytes, is searched; a "syspart=" beyond that is
    // not seen and the result is 0.
    char *read = fgets(line, sizeof(line), file);
    fclose(file);
    if (read == nullptr) {
        LOG_ERROR("read file /proc/cmdline error");
        return 0;
    }
    const char *at = strstr(line, "syspart=");
    if (at == nullptr) return 0;
    // 15 is the length of "syspart=system1"; another value after "syspart=", such as
    // "syspart=system0", gives 0.
    return strncmp(at, "syspart=system1", 15) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Install

// Writes the recovery command file for `package` and the fixed progress
// line. Returns 0 or -1 (logged).
static int prepare_recovery(const char *package, int fd) {
    char dir[PATH_MAX_LEN], command_path[PATH_MAX_LEN];
    phone_path(dir, RECOVERY_DIR);
    phone_path(command_path, RECOVERY_COMMAND);
    struct stat st;
    if (stat(dir, &st) == 0) {
        // A command file that is already gone is no error; another unlink failure is only logged,
        // since O_TRUNC below replaces the contents anyway.
        if (unlink(command_path) != 0 && errno != ENOENT)
            CHILD_LOG("ota_proc, delete file %s failed.", RECOVERY_COMMAND);
    } else if (mkdir(dir, 0770) != 0) {
        CHILD_LOG("ota_proc, create directory %s failed.", RECOVERY_DIR);
        return -1;
    }
    char text[OTA_COMMAND_MAX];
    // Example: package "/sdcard/u.zip" gives the two lines "--update_package=/sdcard/u.zip" and
    // "--locale=en_US", with no newline at the end.
    int length = snprintf(text, sizeof(text), "--update_package=%s\n--locale=en_US", package);
    if (length < 0 || length >= (int)sizeof(text)) {
        // A cut path would send recovery to another file.
        errno = ENAMETOOLONG;
        CHILD_LOG("ota_proc, package path too long: %s", package);
        return -1;
    }
    int file = open(command_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) {
        CHILD_LOG(" create file %s failed.", RECOVERY_COMMAND);
        return -1;
    }
    int written = write_fully(file, text, length);
    // close is checked as well as the write, since a failed close can mean the text never reached
    // the file.
    if (close(file) != 0 || written != 0) {
        CHILD_LOG(" create file %s failed.", RECOVERY_COMMAND);
        return -1;
    }
    char progress[64];
    // The line has the tool's own "progress FRACTION SECONDS" form, so relay_progress turns it
    // into the answer "0.100000:7"; its write result is ignored because the command file is
    // already in place.
    int n = snprintf(progress, sizeof(progress), "progress %f %d \n", 0.1, 7);
    (void)!write_fully(fd, progress, n);
    return 0;
}

int ota_proc(const char *package, int fd, const char *tool, int other_id) {
    // Without a tool path the recovery route is taken instead of exec.
    if (tool == nullptr) return prepare_recovery(package, fd);
    char id[16], descriptor[16];
    snprintf(id, sizeof(id), "%d", other_id);
    snprintf(descriptor, sizeof(descriptor), "%d", fd);
    (void)wex_child_keep_fd(fd);
    // Example: other_id 1 and fd 5 run "ota -i /sdcard/u.zip /cache/ota_update.log 1 5"; argv[0]
    // is TOOL_NAME whatever the tool's full path.
    execl(tool, TOOL_NAME, "-i", package, UPDATE_LOG, id, descriptor, (char *)nullptr);
    CHILD_FATAL("exec '%s' error", TOOL_NAME);
}

// Relays the installer's progress lines from `lines` to `fd` as
// "FRACTION:SECONDS" answers. Returns 0 at the end of the lines, -1 after a
// failed write.
static int relay_progress(FILE *lines, int fd) {
    char line[OTA_LINE_MAX];
    while (fgets(line, sizeof(line), lines) != nullptr) {
        char *save = nullptr;
        // Lines are split at spaces and newlines; only a line whose first word begins with
        // "progress" and has two more words is relayed, so "progress 0.25 30\n" becomes "0.25:30".
        const char *word = strtok_r(line, " \n", &save);
        if (word == nullptr || strncmp(word, "progress", 8) != 0) continue;
        const char *fraction = strtok_r(nullptr, " \n", &save);
        const char *seconds = strtok_r(nullptr, " \n", &save);
        if (fraction == nullptr || seconds == nullptr) continue;
        char answer[OTA_ANSWER_MAX];
        int n = snprintf(answer, sizeof(answer), "%s:%s", fraction, seconds);
        // A cut answer sends the OTA_ANSWER_MAX - 1 bytes actually in the buffer, without the
        // terminator.
        if (n >= (int)sizeof(answer)) n = (int)sizeof(answer) - 1;
        if (write_fully(fd, answer, n) != 0) {
            LOG_ERROR("write progress '%s' error", answer);
            return -1;
        }
    }
    return 0;
}

void ota_updater_service(int fd, void *package_argument) {
    char *package = static_cast<char *>(package_argument);
    // Looked up before the fork: the child only runs the installer.
    char *tool = concat_path_file(TOOL_NAME);
    // current_system_id gives 0 or 1, so 0 becomes 1 and 1 becomes 0: the system not running now.
    int other_id = 1 - current_system_id();
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of children that other services fork meanwhile.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        LOG_ERROR("failed pipe fds");
        close(fd);
        free(tool);
        free(package);
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LOG_ERROR("failed fork child");
        close(fd);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        free(tool);
        free(package);
        return;
    }
    if (pid == 0) {
        wex_child_prepare();
        close(pipe_fds[0]);
        // ota_proc returns only on the recovery route; its 0 becomes exit status 0 and its -1
        // becomes 1.
        _exit(ota_proc(package, pipe_fds[1], tool, other_id) == 0 ? 0 : 1);
    }
    // The parent must drop its write end, or fgets in relay_progress would never reach end of file
    // once the child has exited.
    close(pipe_fds[1]);
    free(tool);

    FILE *lines = fdopen(pipe_fds[0], "r");
    if (lines == nullptr) {
        LOG_ERROR("fdopen error");
        close(pipe_fds[0]);
    } else {
        send_msg(fd, "0.6:10");
        // The closing "0.05:5" is sent only when the pipe ended without a failed write to the
        // host.
        if (relay_progress(lines, fd) == 0) send_msg(fd, "0.05:5");
        // Closed before the wait, so an installer still writing to a host
        // that has gone cannot block on a full pipe.
        fclose(lines);
    }
    int status = wex_wait_child(pid);
    // A child that exits non-zero, by a signal or from a failed exec (127) makes WEX_BREAK follow
    // any progress answers already sent.
    if (wex_child_failed(status)) {
        LOG_ERROR("%s: child process exit abnormal, status: %d", "ota_updater_service", status);
        send_msg(fd, WEX_BREAK);
    }
    close(fd);
    free(package);
}

// ---------------------------------------------------------------------------
// Switch

void switch_system_service(int fd, void *) {
    // Without the tool the switch step is skipped and only the reboot request is sent.
    char *tool = concat_path_file(TOOL_NAME);
    if (tool != nullptr) {
        char id[16];
        snprintf(id, sizeof(id), "%d", 1 - current_system_id());
        pid_t pid = fork();
        if (pid < 0) {
            LOG_ERROR("unable to fork for switch system");
            free(tool);
            send_msg(fd, WEX_BREAK);
            close(fd);
            return;
        }
        if (pid == 0) {
            wex_child_prepare();
            execl(tool, TOOL_NAME, "-s", id, (char *)nullptr);
            CHILD_FATAL("exec '%s' error", TOOL_NAME);
        }
        free(tool);
        // A failed switch is answered here and no reboot is requested.
        if (wex_child_failed(wex_wait_child(pid))) {
            send_msg(fd, WEX_BREAK);
            close(fd);
            return;
        }
    }
    // On failure the channel has answered the stream and closed it.
    if (send_command_to_framework(fd, REBOOT_COMMAND, (int)strlen(REBOOT_COMMAND)) < 0)
        LOG_ERROR("send '%s' command to framework failed!", REBOOT_COMMAND);
}

// ---------------------------------------------------------------------------
// Updater settings

int parse_line(const char *line, char *key, char *value) {
    // States: 0 waits for '<', 1 for "name", 2 for '=', 3 for the opening quote, 4 copies the key
    // up to the closing quote, 5 waits for '>', 6 skips spaces, 7 copies the value up to '<'.
    // Example: `<string name="url">abc</string>` gives key "url", value "abc" and
    // OTA_LINE_COMPLETE.
    int state = 0;
    int p = 0;
    bool key_cut = false, value_cut = false;
    key[0] = 0;
    value[0] = 0;
    for (const char *c = line; *c != 0 && *c != '\n';) {
        switch (state) {
        case 0:
            if (*c == '<') state = 1;
            break;
        case 1:
            // "name" may come anywhere after '<', so the tag name is passed over; on a match its
            // four characters are skipped without the step at the loop's end.
            if (strncmp(c, "name", 4) == 0) {
                c += 4;
                state = 2;
                continue;
            }
            break;
        case 2:
            if (*c == '=') state = 3;
            break;
        case 3:
            if (*c == '"') {
                p = 0;
                state = 4;
            }
            break;
        case 4:
            if (*c == '"') {
                key[p] = 0;
                state = 5;
            } else if (p < OTA_KEY_MAX - 1) {
                key[p++] = *c;
            } else if (!key_cut) {
                key_cut = true;
                LOG_ERROR("out bound in key, pos %d, key_len %d", (int)(c - line), OTA_KEY_MAX);
            }
            break;
        case 5:
            if (*c == '>') state = 6;
            break;
        case 6:
            if (*c != ' ') {
                value[0] = *c;
                p = 1;
                state = 7;
            }
            break;
        case 7:
            if (*c == '<') {
                value[p] = 0;
                state = OTA_LINE_COMPLETE;
            } else if (p < OTA_VALUE_MAX - 1) {
                value[p++] = *c;
            } else if (!value_cut) {
                value_cut = true;
                LOG_ERROR("out bound in value, pos %d, key_len %d", (int)(c - line), OTA_VALUE_MAX);
            }
            break;
        default:
            // Once complete, the next character returns at once, so text after the value's '<' is
            // never read.
            return state;
        }
        c++;
    }
    // A key or value the line ended in stays terminated.
    if (state == 4) key[p] = 0;
    // The state stays 4 or 7, so a line cut inside a key or value, as with a line longer than
    // OTA_LINE_MAX read in pieces, never counts as complete.
    if (state == 7) value[p] = 0;
    return state;
}

void parse_params(int fd, void *name_argument) {
    char *name = static_cast<char *>(name_argument);
    char path[PATH_MAX_LEN];
    FILE *file = fopen(phone_path(path, PREFS_PATH), "re");
    // The three buffers, 9216 bytes together, are on the heap; a failed allocation answers
    // WEX_BREAK.
    char *key = static_cast<char *>(malloc(OTA_KEY_MAX));
    char *value = static_cast<char *>(malloc(OTA_VALUE_MAX));
    char *line = static_cast<char *>(malloc(OTA_LINE_MAX));
    const char *answer = WEX_EMPTY;
    if (file == nullptr) {
        LOG_ERROR("open file %s error", PREFS_PATH);
        answer = WEX_BREAK;
    } else if (key == nullptr || value == nullptr || line == nullptr) {
        answer = WEX_BREAK;
    } else {
        while (fgets(line, OTA_LINE_MAX, file) != nullptr) {
            if (parse_line(line, key, value) == OTA_LINE_COMPLETE &&
                strncmp(name, key, strlen(key)) == 0) {
                answer = value;
                break;
            }
        }
    }
    send_msg(fd, answer);
    // A short pause lets the answer leave before the stream is closed.
    usleep(10);
    if (file != nullptr) fclose(file);
    free(line);
    free(value);
    free(key);
    close(fd);
    free(name);
}
