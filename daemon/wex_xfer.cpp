#include "wex_xfer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "android_log.h"
#include "wex_utils.h"
#include "zoro_framework.h"
#include "zoro_log.h"

static const char APP_TAG[] = "xfer";
static const char MSG_CONNECT[] = "msg-connect";
static const char EVENT_CONNECT[] = "event-connect";
static const char MSG_DISCONNECT[] = "msg-disconnect";
static const char EVENT_DISCONNECT[] = "event-disconnect";

enum {
    // A host that stops taking a pipe's data loses that pipe after this long,
    // instead of holding up the app's messages for every other pipe.
    HOST_SEND_TIMEOUT_S = 10,
    // Inside a host message longer than one buffer, each chunk must come
    // within this long (read_fully tolerates three such waits): the app link
    // is held for the whole message.
    HOST_CHUNK_TIMEOUT_S = 3,
};

// One pipe slot. `fd` is the host stream, -1 when the slot is free. While a
// reader thread runs for the slot (`reader`), that thread owns the
// descriptor's closing: freeing the slot only shuts the stream down.
struct pipe_slot {
    int fd;
    uint16_t generation;
    bool reader;
    uint32_t connection; // serial of the app connection the pipe was opened on
};

// Lock order: connection_lock and table_lock are never held together.
// connection_lock guards the app connection and every write to it;
// table_lock guards the slots, and is held across writes to a host stream so
// that the stream cannot be closed under the writer.
static pthread_mutex_t connection_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t connection_cond; // set up by init_once
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;

// Guarded by connection_lock.
static int companion_fd = -1;
static uint32_t companion_serial;
static bool app_starting; // an open is running `am` and waiting for the app

// Guarded by table_lock.
static pipe_slot slots[XFER_PIPE_MAX] = {
    {-1, 0, false, 0}, {-1, 0, false, 0}, {-1, 0, false, 0}, {-1, 0, false, 0},
    {-1, 0, false, 0}, {-1, 0, false, 0}, {-1, 0, false, 0}, {-1, 0, false, 0},
};
static uint32_t used_mask;
static int slots_handed_out;
static int event_pipe = -1;

static void init_once() {
    // Waits for the app are measured on the monotonic clock: a change of the
    // phone's time must not cut or stretch them.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&connection_cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

static int start_detached(void *(*main)(void *), void *context) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return -1;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int r = pthread_create(&thread, &attributes, main, context);
    pthread_attr_destroy(&attributes);
    return r == 0 ? 0 : -1;
}

static void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t get_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void set_timeout(int fd, int option, int seconds) {
    timeval tv = {seconds, 0};
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// ---------------------------------------------------------------------------
// Writing to the app

// Ends the app connection after a failed write; its reader thread then frees
// its pipes and closes the descriptor. Caller holds connection_lock.
static void drop_connection_locked() {
    if (companion_fd >= 0) shutdown(companion_fd, SHUT_RDWR);
}

// Writes `header` and then `length` bytes of `payload` to `fd` with as few
// system calls as the socket allows. Returns 0 or -1.
static int write_message(int fd, const uint8_t *header, const void *payload, uint32_t length) {
    iovec parts[2] = {{const_cast<uint8_t *>(header), XFER_HEADER_LEN},
                      {const_cast<void *>(payload), length}};
    int count = length > 0 ? 2 : 1;
    iovec *part = parts;
    while (count > 0) {
        ssize_t n = writev(fd, part, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        while (count > 0 && (size_t)n >= part->iov_len) {
            n -= (ssize_t)part->iov_len;
            part++;
            count--;
        }
        if (count > 0) {
            part->iov_base = static_cast<uint8_t *>(part->iov_base) + n;
            part->iov_len -= (size_t)n;
        }
    }
    return 0;
}

// Writes the header of a message for `slot` of generation `generation`
// followed by `length` bytes of `payload` to the app connection with serial
// `connection`, the one the pipe was opened on. Returns 0 or -1. When the app
// has reconnected since, nothing is written and the newer connection is left
// alone: it never heard of the pipe, and a failure of the old pipe must not
// end it.
static int send_message(int slot, uint16_t generation, uint32_t connection, uint32_t type,
                        const void *payload, uint32_t length) {
    uint8_t header[XFER_HEADER_LEN];
    put_be32(header, XFER_MAGIC);
    put_be32(header + 4, type);
    put_be32(header + 8, length);
    put_be32(header + 12, (uint32_t)(slot & 0xff) | (uint32_t)generation << 8);
    pthread_mutex_lock(&connection_lock);
    int result = -1;
    if (companion_serial != connection) {
        LOG_ERROR("pipe %d belongs to an app connection that has ended", slot);
    } else {
        if (companion_fd >= 0 && write_message(companion_fd, header, payload, length) == 0)
            result = 0;
        if (result != 0) {
            LOG_ERROR("send to tandrel error");
            drop_connection_locked();
        }
    }
    pthread_mutex_unlock(&connection_lock);
    return result;
}

int send_to_tandrel(int slot, uint32_t type, const void *payload, uint32_t length) {
    if (slot < 0 || slot >= XFER_PIPE_MAX) return -1;
    pthread_mutex_lock(&table_lock);
    uint16_t generation = slots[slot].generation;
    uint32_t connection = slots[slot].connection;
    pthread_mutex_unlock(&table_lock);
    return send_message(slot, generation, connection, type, payload, length);
}

// ---------------------------------------------------------------------------
// Freeing slots

// Frees `slot` if it still holds generation `generation` (any generation
// when `any`), first telling the app.
static void close_slot(int slot, uint16_t generation, bool any) {
    pthread_mutex_lock(&table_lock);
    pipe_slot *s = &slots[slot];
    bool open = s->fd >= 0 && (any || s->generation == generation);
    int fd = s->fd;
    generation = s->generation;
    uint32_t connection = s->connection;
    bool event = slot == event_pipe;
    if (open && event) event_pipe = -1;
    pthread_mutex_unlock(&table_lock);
    if (!open) return;

    const char *text = event ? EVENT_DISCONNECT : MSG_DISCONNECT;
    if (send_message(slot, generation, connection, XFER_TYPE_CONTROL, text,
                     (uint32_t)strlen(text)) != 0)
        LOG_ERROR("disconnect pipe %d (fd = %d) error", slot, fd);

    pthread_mutex_lock(&table_lock);
    if (s->fd >= 0 && s->generation == generation) {
        used_mask &= ~(1u << slot);
        if (s->reader)
            shutdown(s->fd, SHUT_RDWR);
        else
            close(s->fd);
        s->fd = -1;
        s->reader = false;
    }
    pthread_mutex_unlock(&table_lock);
}

void pipe_close(int slot) {
    if (slot < 0 || slot >= XFER_PIPE_MAX) return;
    close_slot(slot, 0, true);
}

// ---------------------------------------------------------------------------
// The pipe reader: host to app

struct pipe_reader {
    int slot;
    int fd;
    uint16_t generation;
    uint32_t connection; // serial of the app connection the pipe was opened on
};

// Sends one host message of `length` bytes, of which `fd` still holds all:
// the header with the full length, then the bytes in chunks through
// `buffer`, all under the connection lock so no other message comes between.
// Returns 0, 1 when the app connection failed (the message is lost), or -1
// when the host stream failed mid-message (the app connection is then
// dropped too, since the app waits for bytes that will not come).
static int stream_message(const pipe_reader *r, uint32_t length, uint8_t *buffer) {
    uint8_t header[XFER_HEADER_LEN];
    put_be32(header, XFER_MAGIC);
    put_be32(header + 4, XFER_TYPE_DATA);
    put_be32(header + 8, length);
    put_be32(header + 12, (uint32_t)r->slot | (uint32_t)r->generation << 8);
    set_timeout(r->fd, SO_RCVTIMEO, HOST_CHUNK_TIMEOUT_S);
    pthread_mutex_lock(&connection_lock);
    // Only the pipe's own app connection gets the message, and only that
    // one is dropped when the message cannot be completed.
    bool own = companion_serial == r->connection;
    bool app_ok =
        own && companion_fd >= 0 && write_fully(companion_fd, header, sizeof(header)) == 0;
    int result = 0;
    while (length > 0) {
        int chunk = length < XFER_BUFFER ? (int)length : XFER_BUFFER;
        if (read_fully(r->fd, buffer, chunk) != 0) {
            result = -1;
            break;
        }
        if (app_ok && write_fully(companion_fd, buffer, chunk) != 0) app_ok = false;
        length -= (uint32_t)chunk;
    }
    if (own && (!app_ok || result != 0)) {
        if (!app_ok) LOG_ERROR("send to tandrel error");
        drop_connection_locked();
    }
    pthread_mutex_unlock(&connection_lock);
    set_timeout(r->fd, SO_RCVTIMEO, 0);
    if (result != 0) return -1;
    return app_ok ? 0 : 1;
}

static void *pipe_thread_func(void *arg) {
    pipe_reader reader = *static_cast<pipe_reader *>(arg);
    free(arg);
    uint8_t *buffer = static_cast<uint8_t *>(malloc(XFER_BUFFER));
    if (buffer == nullptr) {
        LOG_ERROR("out of memory, pipe thread exit");
    } else {
        for (;;) {
            uint8_t field[4];
            if (read_fully(reader.fd, field, 4) != 0) {
                LOG_ERROR("read length of message error");
                break;
            }
            uint32_t length = get_be32(field);
            if (length > XFER_BUFFER) {
                // Streamed, so that no host makes the daemon hold more than
                // one buffer per pipe.
                int r = stream_message(&reader, length, buffer);
                if (r < 0) {
                    LOG_ERROR("read message from pipe %d error", reader.slot);
                    break;
                }
                if (r > 0) LOG_ERROR("send message to tandrel error");
                continue;
            }
            if (read_fully(reader.fd, buffer, (int)length) != 0) {
                LOG_ERROR("read message from pipe %d error", reader.slot);
                break;
            }
            if (send_message(reader.slot, reader.generation, reader.connection, XFER_TYPE_DATA,
                             buffer, length) != 0)
                LOG_ERROR("send message to tandrel error");
        }
        free(buffer);
    }
    close_slot(reader.slot, reader.generation, false);
    // The slot has let go of the stream (it only shut it down while this
    // thread ran), so the descriptor is closed here, exactly once.
    close(reader.fd);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The app reader: app to host

// A control message for `slot`: "msg-connect" or "event-connect" starts the
// pipe's reader and tells the host its slot number.
static void tandrel_ctrl_process(int slot, uint16_t generation, const uint8_t *text,
                                 uint32_t length) {
    bool event =
        length >= strlen(EVENT_CONNECT) && memcmp(text, EVENT_CONNECT, strlen(EVENT_CONNECT)) == 0;
    bool message =
        length >= strlen(MSG_CONNECT) && memcmp(text, MSG_CONNECT, strlen(MSG_CONNECT)) == 0;
    if (!event && !message) return;
    if (slot >= XFER_PIPE_MAX) return;
    pthread_mutex_lock(&table_lock);
    pipe_slot *s = &slots[slot];
    // A connect for a slot that has moved on, or a repeated one, starts
    // nothing: one reader per pipe.
    if (s->fd < 0 || s->generation != generation || s->reader) {
        pthread_mutex_unlock(&table_lock);
        LOG_ERROR("pipe %d is broken, drop the message", slot);
        return;
    }
    if (event) event_pipe = slot;
    pipe_reader *reader = static_cast<pipe_reader *>(malloc(sizeof(pipe_reader)));
    bool started = false;
    if (reader != nullptr) {
        *reader = {slot, s->fd, generation, s->connection};
        started = start_detached(pipe_thread_func, reader) == 0;
        if (!started) free(reader);
    }
    if (started) s->reader = true;
    char number[5];
    snprintf(number, sizeof(number), "%04x", slot);
    bool sent = started && write_fully(s->fd, number, 4) == 0;
    pthread_mutex_unlock(&table_lock);
    if (!started) LOG_ERROR("out of memory, pipe thread exit");
    if (!sent) {
        LOG_ERROR("send pipe id to PC error");
        close_slot(slot, generation, false);
    }
}

// A chunk of a data message for `slot`: written to the pipe's host stream
// when the slot still holds that generation.
static void tandrel_xmsg_process(int slot, uint16_t generation, const uint8_t *data,
                                 uint32_t length) {
    pthread_mutex_lock(&table_lock);
    bool live = slot < XFER_PIPE_MAX && slots[slot].fd >= 0 && slots[slot].generation == generation;
    bool failed = live && write_fully(slots[slot].fd, data, (int)length) != 0;
    pthread_mutex_unlock(&table_lock);
    if (!live) {
        LOG_ERROR("pipe %d is broken, drop the message", slot);
    } else if (failed) {
        LOG_ERROR("write message to pipe %d error", slot);
        close_slot(slot, generation, false);
    }
}

struct app_reader {
    int fd;
    uint32_t serial;
};

static void *tandrel_thread_func(void *arg) {
    app_reader app = *static_cast<app_reader *>(arg);
    free(arg);
    uint8_t *buffer = static_cast<uint8_t *>(malloc(XFER_BUFFER));
    if (buffer == nullptr) {
        LOG_ERROR("out of memory, tandrel thread exit");
        exit(1);
    }
    for (bool running = true; running;) {
        uint8_t header[XFER_HEADER_LEN];
        if (read_fully(app.fd, header, sizeof(header)) != 0) {
            LOG_ERROR("read xfer packet head error");
            break;
        }
        if (get_be32(header) != XFER_MAGIC) {
            LOG_ERROR("protocol fault, close tandrel socket");
            break;
        }
        uint32_t type = get_be32(header + 4);
        uint32_t length = get_be32(header + 8);
        uint32_t word = get_be32(header + 12);
        int slot = (int)(word & 0xff);
        uint16_t generation = (uint16_t)(word >> 8);
        // Processed chunk by chunk: a long message needs no long buffer. A
        // control text is taken from its first chunk.
        bool first = true;
        do {
            uint32_t chunk = length < (uint32_t)XFER_BUFFER ? length : (uint32_t)XFER_BUFFER;
            if (read_fully(app.fd, buffer, (int)chunk) != 0) {
                LOG_ERROR("read xfer packet payload error");
                running = false;
                break;
            }
            if (type == XFER_TYPE_CONTROL) {
                if (first) tandrel_ctrl_process(slot, generation, buffer, chunk);
            } else if (type == XFER_TYPE_DATA) {
                if (chunk > 0 || first) tandrel_xmsg_process(slot, generation, buffer, chunk);
            } else if (first) {
                LOG_ERROR("unsupported protocol type");
            }
            first = false;
            length -= chunk;
        } while (length > 0);
    }
    free(buffer);

    pthread_mutex_lock(&connection_lock);
    if (companion_fd == app.fd) companion_fd = -1;
    close(app.fd);
    pthread_mutex_unlock(&connection_lock);
    // The pipes opened on this connection end with it; pipes of a newer
    // connection stay.
    for (int slot = 0; slot < XFER_PIPE_MAX; slot++) {
        pthread_mutex_lock(&table_lock);
        bool mine = slots[slot].fd >= 0 && slots[slot].connection == app.serial;
        uint16_t generation = slots[slot].generation;
        pthread_mutex_unlock(&table_lock);
        if (mine) close_slot(slot, generation, false);
    }
    return nullptr;
}

// Reads exactly `len` bytes from `fd` within `wait_ms` in all. Returns 0 or
// -1.
static int read_within(int fd, char *buf, int len, int wait_ms) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int got = 0;
    while (got < len) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= wait_ms) return -1;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)(wait_ms - elapsed));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t n = read(fd, buf + got, (size_t)(len - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        got += (int)n;
    }
    return 0;
}

int xfer_is_tandrel_socket(int fd) {
    pthread_once(&once, init_once);
    char tag[4];
    if (read_within(fd, tag, 4, ZORO_FRAMEWORK_TAG_WAIT_MS) != 0) {
        LOG_ERROR("read type from socket error");
        return -1;
    }
    if (memcmp(tag, APP_TAG, 4) != 0) return 0;
    app_reader *app = static_cast<app_reader *>(malloc(sizeof(app_reader)));
    if (app == nullptr) {
        LOG_ERROR("out of memory for the companion app connection");
        close(fd);
        return 1;
    }
    pthread_mutex_lock(&connection_lock);
    // A newer app connection replaces the current one, whose reader then
    // ends and closes it.
    if (companion_fd >= 0) shutdown(companion_fd, SHUT_RDWR);
    companion_fd = fd;
    *app = {fd, ++companion_serial};
    if (start_detached(tandrel_thread_func, app) != 0) {
        LOG_ERROR("cannot start the companion app reader");
        companion_fd = -1;
        close(fd);
        free(app);
    }
    pthread_cond_broadcast(&connection_cond);
    pthread_mutex_unlock(&connection_lock);
    return 1;
}

// ---------------------------------------------------------------------------
// Starting the app

// The child side of starting the app: becomes `am`.
[[noreturn]] static void exec_command() {
    const char *argv[] = {"am", "startservice", "-n", "com.volmar.tandrel/.TandrelService",
                          nullptr};
    execvp(argv[0], const_cast<char **>(argv));
    // The log's mutex and file ring belong to the parent's threads: the line
    // is formatted without a lock and goes straight to the platform log.
    char text[ZORO_LOG_LINE_MAX];
    (void)log_format_line(text, sizeof(text), __FILE__, __func__, __LINE__, true, errno, "%s",
                          "command subprocess: never reach to here");
    __android_log_print(ANDROID_LOG_ERROR, "wex_debug", "%s", text);
    _exit(127);
}

// Runs `am`. Returns 0 once it has run successfully, -1 after logging why
// not.
static int run_am() {
    pid_t pid = fork();
    if (pid == 0) exec_command();
    int status = 0;
    pid_t waited = -1;
    if (pid > 0) {
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    if (waited < 0) {
        LOG_ERROR("tandrel app not exist");
        return -1;
    }
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        LOG_ERROR("command subprocess error");
        LOG_ERROR("tandrel app not exist");
        return -1;
    }
    return 0;
}

// Makes sure the app is connected: starts it with `am` and waits up to
// XFER_APP_WAIT_MS for it. Opens that come while another one is starting the
// app wait for that start instead of starting a second app. Returns 0 once
// the app is connected, -1 after logging why not.
static int start_app() {
    pthread_mutex_lock(&connection_lock);
    if (companion_fd >= 0) {
        pthread_mutex_unlock(&connection_lock);
        return 0;
    }
    bool starter = !app_starting;
    app_starting = true;
    pthread_mutex_unlock(&connection_lock);
    if (starter && run_am() != 0) {
        pthread_mutex_lock(&connection_lock);
        app_starting = false;
        pthread_cond_broadcast(&connection_cond);
        pthread_mutex_unlock(&connection_lock);
        return -1;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += XFER_APP_WAIT_MS / 1000;
    pthread_mutex_lock(&connection_lock);
    int r = 0;
    while (companion_fd < 0 && r != ETIMEDOUT && (starter || app_starting))
        r = pthread_cond_timedwait(&connection_cond, &connection_lock, &deadline);
    bool connected = companion_fd >= 0;
    if (starter) {
        app_starting = false;
        pthread_cond_broadcast(&connection_cond);
    }
    pthread_mutex_unlock(&connection_lock);
    if (!connected) {
        LOG_ERROR("tandrel app not exist");
        return -1;
    }
    return 0;
}

void xfer_open_service(int fd, void *argument) {
    pthread_once(&once, init_once);
    char *text = static_cast<char *>(argument);
    if (start_app() != 0) {
        close(fd);
        free(text);
        return;
    }
    pthread_mutex_lock(&connection_lock);
    uint32_t serial = companion_serial;
    pthread_mutex_unlock(&connection_lock);

    pthread_mutex_lock(&table_lock);
    int slot = -1;
    if (slots_handed_out < XFER_PIPE_MAX) {
        slot = slots_handed_out++;
    } else {
        for (int i = 0; i < XFER_PIPE_MAX && slot < 0; i++)
            if ((used_mask & (1u << i)) == 0) slot = i;
    }
    if (slot < 0) {
        pthread_mutex_unlock(&table_lock);
        LOG_ERROR("number of pipes reach to the max");
        close(fd);
        free(text);
        return;
    }
    set_timeout(fd, SO_SNDTIMEO, HOST_SEND_TIMEOUT_S);
    pipe_slot *s = &slots[slot];
    s->fd = fd;
    s->reader = false;
    s->connection = serial;
    s->generation = (uint16_t)(s->generation + 1);
    used_mask |= 1u << slot;
    uint16_t generation = s->generation;
    pthread_mutex_unlock(&table_lock);

    if (send_message(slot, generation, serial, XFER_TYPE_CONTROL, text, (uint32_t)strlen(text)) !=
        0) {
        LOG_ERROR("send connect message to tandrel error");
        close_slot(slot, generation, false);
    }
    free(text);
}

void xfer_close_service(int fd, void *argument) {
    char *text = static_cast<char *>(argument);
    char *colon = strchr(text, ':');
    if (colon == nullptr) {
        LOG_ERROR("invalid argument, lack of pipe id");
    } else {
        // Exactly four hexadecimal digits name the slot.
        int slot = strlen(colon + 1) == 4 ? hex_value(colon + 1, 4) : -1;
        pthread_mutex_lock(&table_lock);
        bool open = slot >= 0 && slot < XFER_PIPE_MAX && slots[slot].fd >= 0;
        uint16_t generation = open ? slots[slot].generation : 0;
        uint32_t connection = open ? slots[slot].connection : 0;
        pthread_mutex_unlock(&table_lock);
        if (!open) {
            LOG_ERROR("invalid pipe id");
        } else if (send_message(slot, generation, connection, XFER_TYPE_CONTROL, text,
                                (uint32_t)(colon - text)) != 0) {
            LOG_ERROR("send disconnect message to tandrel error");
        }
    }
    close(fd);
    free(text);
}
