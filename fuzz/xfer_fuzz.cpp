// Fuzz target: the pipes between the host and the companion app. Each input
// opens one pipe and then feeds both sides at once: the companion app's
// messages (read by the app reader) and the host's pipe messages (read by
// the pipe's reader once the app has accepted the pipe).
//
// Input: argument length (1 byte), the "xfer-open:" argument, flags (1 byte;
// bit 0: the app accepts the pipe first with a "msg-connect", bit 1 with an
// "event-connect"), app byte count (2 bytes, little-endian), the app's
// bytes, then the host's bytes. In the app's bytes, "@@@@" becomes the pipe
// word of the opened pipe, so that messages can name it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fuzz_support.h"
#include "wex_xfer.h"

namespace {

// Threads of this process, from /proc/self/status.
int thread_count() {
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    const char *at = strstr(text, "Threads:");
    return at != nullptr ? atoi(at + 8) : -1;
}

std::string app_message(uint32_t type, uint32_t word, const std::string &payload) {
    uint32_t header[4] = {htonl(XFER_MAGIC), htonl(type), htonl((uint32_t)payload.size()),
                          htonl(word)};
    return std::string(reinterpret_cast<char *>(header), sizeof(header)) + payload;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    (void)fuzz_scratch_dir("xfer");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 100000) return 0; // must fit the socket buffers
    // The daemon's threads of an input end soon after its streams do; the
    // next input starts once they have, so that inputs stay independent and
    // the leak check sees no thread halfway through its exit.
    static const int idle_threads = thread_count();
    FuzzInput in{data, size};
    uint8_t argument_length = in.byte();
    std::string argument(argument_length, '\0');
    argument.resize(in.take(reinterpret_cast<uint8_t *>(argument.data()), argument_length));
    uint8_t flags = in.byte();
    size_t app_count = in.byte();
    app_count |= (size_t)in.byte() << 8;
    std::string app_bytes(app_count, '\0');
    app_bytes.resize(in.take(reinterpret_cast<uint8_t *>(app_bytes.data()), app_count));
    std::string host_bytes(reinterpret_cast<const char *>(in.data), in.size);

    // The app connects: its tag, then the app reader owns app[0].
    int app[2], host[2];
    fuzz_socketpair(app);
    fuzz_socketpair(host);
    if (fuzz_write_all(app[1], "xfer", 4) != 0 || xfer_is_tandrel_socket(app[0]) != 1) abort();

    // The host opens a pipe; the app hears of it in a control message.
    char *copy = strdup(argument.c_str());
    if (copy == nullptr) abort();
    xfer_open_service(host[0], copy);
    // The app hears of the pipe first: pipes of earlier inputs belong to
    // app connections that have ended, and never write to this one.
    uint32_t word = 0;
    uint8_t header[XFER_HEADER_LEN];
    if (fuzz_read_exact(app[1], header, sizeof(header)) == 0) {
        uint32_t type = ntohl(*reinterpret_cast<uint32_t *>(header + 4));
        uint32_t length = ntohl(*reinterpret_cast<uint32_t *>(header + 8));
        word = ntohl(*reinterpret_cast<uint32_t *>(header + 12));
        std::string payload(length <= XFER_BUFFER ? length : 0, '\0');
        if (type != XFER_TYPE_CONTROL || payload.size() != length ||
            fuzz_read_exact(app[1], payload.data(), length) != 0 || payload != argument.c_str())
            abort();
    }

    std::string to_app;
    if (flags & 1) to_app += app_message(XFER_TYPE_CONTROL, word, "msg-connect");
    if (flags & 2) to_app += app_message(XFER_TYPE_CONTROL, word, "event-connect");
    uint32_t word_be = htonl(word);
    for (size_t at = app_bytes.find("@@@@"); at != std::string::npos;
         at = app_bytes.find("@@@@", at + 4))
        app_bytes.replace(at, 4, reinterpret_cast<char *>(&word_be), 4);
    to_app += app_bytes;

    // Both peers read everything the daemon sends them until it closes its
    // end: the host stream when the pipe ends, the app connection when the
    // app reader ends.
    std::thread app_reader([&] { fuzz_drain(app[1], 5000); });
    std::thread host_reader([&] { fuzz_drain(host[1], 5000); });
    (void)fuzz_write_all(app[1], to_app.data(), to_app.size());
    (void)fuzz_write_all(host[1], host_bytes.data(), host_bytes.size());
    shutdown(host[1], SHUT_WR);
    if (flags & 3) {
        // An accepted pipe's reader takes the host's bytes to their end and
        // then ends the pipe; the app connection goes afterwards.
        host_reader.join();
        shutdown(app[1], SHUT_WR);
    } else {
        // Nobody reads the host's bytes: the pipe ends with the app
        // connection.
        shutdown(app[1], SHUT_WR);
        host_reader.join();
    }
    app_reader.join();
    close(app[1]);
    close(host[1]);
    for (int i = 0; i < 1000 && thread_count() > idle_threads; i++)
        usleep(1000); // bounded: 1 s
    return 0;
}
