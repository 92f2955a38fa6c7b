// Fuzz target: the messages the framework sends on its channel, read by the
// reader thread's loop (zoro_framework_msg_proc). Before the input is read,
// one host stream waits for an answer; its request number replaces every
// "@@@@" in the input, so that replies and local messages can name it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fuzz_support.h"
#include "properties.h"
#include "wex_utils.h"
#include "zoro_display.h"
#include "zoro_framework.h"
#include "zoro_ui.h"

namespace {

// Whatever the daemon writes to the waiting stream is dropped until the
// channel closes it.
void drain_until_closed(int fd) {
    fuzz_drain(fd, 5000);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A restore confirmation starts the restore screen: it draws into
    // scratch files, and the phone's UI counts as stopped at once.
    static std::string dir = fuzz_scratch_dir("framework");
    static std::string framebuffer = dir + "/fb0", console = dir + "/tty0";
    static std::string backlight = dir + "/brightness";
    display_set_paths_for_test(framebuffer.c_str(), console.c_str(), dir.c_str());
    zoro_ui_set_backlight_for_test(backlight.c_str());
    if (property_set("init.svc.surfaceflinger", "stopped") != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A socket pair holds about 200 KiB; longer inputs are cut so that the
    // input can be written before the reader runs.
    if (size > 131072) size = 131072;
    // Every input starts outside restore mode, which a confirmation enters.
    set_restore_mode(0);
    int channel[2], stream[2];
    fuzz_socketpair(channel);
    fuzz_socketpair(stream);
    (void)zoro_framework_adopt_for_test(channel[0]);

    const char command[] = "fuzz";
    int sent = send_command_to_framework(stream[0], command, (int)strlen(command));
    std::string id = "0000";
    if (sent >= 0) {
        // The command as the framework reads it: id (4), length (4), text.
        char header[8];
        if (fuzz_read_exact(channel[1], header, sizeof(header)) == 0) id.assign(header, 4);
        char text[sizeof(command)];
        (void)fuzz_read_exact(channel[1], text, strlen(command));
    }
    // On failure the channel has answered and closed stream[0] itself.

    std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t at = input.find("@@@@"); at != std::string::npos; at = input.find("@@@@", at + 4))
        input.replace(at, 4, id);
    if (fuzz_write_all(channel[1], input.data(), input.size()) != 0) abort();
    shutdown(channel[1], SHUT_WR);

    std::thread reader(drain_until_closed, stream[1]);
    // Closes channel[0] and every stream still waiting on it.
    (void)zoro_framework_msg_proc(channel[0]);
    reader.join();
    if (zoro_framework_waiting_count() != 0) abort();
    close(stream[1]);
    close(channel[1]);
    return 0;
}
