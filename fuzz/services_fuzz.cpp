// Fuzz target: service names and their arguments through the service table
// (service_to_fd). The input is a flags byte (bit 0: recovery mode) and the
// name. Rows that start processes, restart or reboot the daemon, or run the
// sync protocol (a target of its own) are taken by a recorder; the
// connections and a list of thread services run for real, and the thread
// services' answers are read to the stream's end. The process runs in
// the jail of fuzz_jail.h and in a network namespace of its own, so the
// paths and addresses a name carries reach nothing outside.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "file_sync_service.h"
#include "fuzz_jail.h"
#include "fuzz_support.h"
#include "services.h"
#include "wex.h"
#include "wex_xfer.h"

namespace {

const char *recorded_name;
bool thread_service; // the row that ran answers on its stream

// Shells, the restarts and reboots, update reception, starting the
// companion app, sync and every service that starts a program (the control
// programs, screenshots, the activity manager's commands, the updater) are
// recorded; the connections and the listed thread services run.
int record_or_run(const service_row *row, const char *argument, Transport *) {
    // The argument is the rest of the name after the row's prefix.
    size_t length = strlen(row->prefix);
    if (strncmp(recorded_name, row->prefix, length) != 0 || argument != recorded_name + length)
        abort();
    if (row->recovery_only && !wex_recovery_mode) abort();
    bool runs = row->kind == SERVICE_CONNECTION;
    if (row->kind == SERVICE_THREAD) {
        for (const char *safe :
             {"getproperty:", "setproperty:", "getversion:", "xfer-close:", "filemove:", "filerm:",
              "mkdir:", "send_to_framework:", "remote_ctrl:"})
            if (strcmp(row->prefix, safe) == 0) runs = true;
    }
    thread_service = runs && row->kind == SERVICE_THREAD;
    return runs ? SERVICE_RECORDER_RUN : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    fuzz_enter_jail();
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        abort();
    }
    (void)fuzz_scratch_dir("services");
    services_set_recorder_for_test(record_or_run);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    wex_recovery_mode = (in.byte() & 1) != 0;
    // A stream's name ends at its payload's last byte.
    std::string name(reinterpret_cast<const char *>(in.data), in.size);
    name = name.c_str();
    recorded_name = name.c_str();
    thread_service = false;
    int fd = service_to_fd(name.c_str(), nullptr);
    if (fd >= 0) {
        // A thread service answers and closes its end; a connection or a
        // device has nothing to say and is closed here.
        if (thread_service) fuzz_drain(fd, 5000);
        close(fd);
    }
    return 0;
}
