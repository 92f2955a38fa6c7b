// Fuzz target: a sync stream's requests, read by file_sync_service as a host
// sends them, with the data port off (no Transport). The process runs in a
// jail (fuzz_jail.h), so the paths of the requests land in a scratch tmpfs;
// the storage directories are emptied before each input.
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "file_sync_service.h"
#include "fuzz_jail.h"
#include "fuzz_support.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    (void)remove(path);
    return 0;
}

void empty_storage() {
    for (const char *dir : {"/sdcard", "/data", "/storage", "/storage_int"})
        (void)nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    fuzz_enter_jail();
    (void)fuzz_scratch_dir("sync");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    empty_storage();
    int fds[2];
    fuzz_socketpair(fds);
    // The host side: sends the input, then reads every reply until the
    // service closes the stream.
    std::thread host([&] {
        (void)fuzz_write_all(fds[1], data, size);
        shutdown(fds[1], SHUT_WR);
        fuzz_drain(fds[1], 10000);
    });
    file_sync_service(fds[0], nullptr);
    host.join();
    close(fds[1]);
    return 0;
}
