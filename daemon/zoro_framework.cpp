#include "zoro_framework.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "fdevent.h"
#include "properties.h"
#include "wex_remote_ctrl_stub.h"
#include "wex_usb_sharenet.h"
#include "wex_utils.h"
#include "wex_wireless_client.h"
#include "wex_xfer.h"
#include "zoro_log.h"
#include "zoro_ui.h"

static const char SOCKET_NAME[] = "zoro";
static const char READY_PROPERTY[] = "zoro.framework_channel.ready";
static const char FAIL_TEXT[] = "FAIL, send msg to framework failed";
static const char RESTORE_FAIL_TEXT[] = "FAIL, restore mode can't send msg to framework";

enum {
    LISTEN_BACKLOG = 4,
    RELAY_CHUNK = 1024,
    // A framework that stops reading fails the command being written after
    // this long instead of holding every sender behind the writer lock.
    FRAMEWORK_SEND_TIMEOUT_S = 5,
    // A host that stops reading its stream gives up its answer after this
    // long instead of stalling the framework's other messages.
    STREAM_SEND_TIMEOUT_S = 10,
    MSG_REPLY = 0,
    MSG_LOCAL = 1,
    MSG_SHARENET = 2,
    LOCAL_RESTORE = 1,
    LOCAL_WIRELESS = 2,
    LOCAL_REMOTE_CTRL = 3,
};

// One host stream waiting for the framework's answer: `fd` is owned by the
// channel while the entry is in use (fd >= 0).
struct waiting_stream {
    int fd;
    uint16_t id;
    uint32_t connection; // serial of the framework connection the command went to
};

// Lock order: writer_lock, then channel_lock. channel_lock is never held
// across I/O on a peer's descriptor; writer_lock is held across the writes of
// one command (bounded by FRAMEWORK_SEND_TIMEOUT_S).
static pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t channel_lock = PTHREAD_MUTEX_INITIALIZER;

// Main thread only.
static int listen_fd = -1;
static fdevent listener_fde;

// Guarded by channel_lock.
static int framework_fd = -1;
static uint32_t framework_serial;
static uint16_t last_id;
static waiting_stream waiting[ZORO_FRAMEWORK_WAITING_MAX];
static bool waiting_ready; // entries' fds set to -1

static std::atomic<int> pending_clients;

// ---------------------------------------------------------------------------
// Waiting streams (callers hold channel_lock)

static void waiting_prepare() {
    if (waiting_ready) return;
    for (waiting_stream &w : waiting)
        w.fd = -1;
    waiting_ready = true;
}

// True when the host has closed the other end of `fd`.
static bool stream_gone(int fd) {
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Closes the waiting streams whose host has already gone. Run only when the
// table is full, so a framework that never answers cannot keep descriptors
// of streams nobody waits on.
static void waiting_sweep() {
    for (waiting_stream &w : waiting) {
        if (w.fd >= 0 && stream_gone(w.fd)) {
            close(w.fd);
            w.fd = -1;
        }
    }
}

static bool id_in_use(uint16_t id) {
    for (const waiting_stream &w : waiting)
        if (w.fd >= 0 && w.id == id) return true;
    return false;
}

// Enters `fd` as waiting on `connection`. Returns its identifier, or 0 when
// the table is full.
static uint16_t waiting_add(int fd, uint32_t connection) {
    waiting_prepare();
    waiting_stream *slot = nullptr;
    for (int pass = 0; pass < 2 && slot == nullptr; pass++) {
        if (pass == 1) waiting_sweep();
        for (waiting_stream &w : waiting) {
            if (w.fd < 0) {
                slot = &w;
                break;
            }
        }
    }
    if (slot == nullptr) return 0;
    // At most WAITING_MAX numbers are in use, so this ends quickly.
    uint16_t id = last_id;
    do {
        id = (uint16_t)(id + 1);
    } while (id == 0 || id_in_use(id));
    last_id = id;
    slot->fd = fd;
    slot->id = id;
    slot->connection = connection;
    return id;
}

// Takes the stream waiting under `id` out of the table. Returns its
// descriptor, which the caller now owns, or -1 when none waits under `id`.
static int waiting_take(uint16_t id) {
    waiting_prepare();
    for (waiting_stream &w : waiting) {
        if (w.fd >= 0 && w.id == id) {
            int fd = w.fd;
            w.fd = -1;
            return fd;
        }
    }
    return -1;
}

// Closes every stream that waits on the framework connection `connection`.
static void waiting_close_connection(uint32_t connection) {
    waiting_prepare();
    for (waiting_stream &w : waiting) {
        if (w.fd >= 0 && w.connection == connection) {
            close(w.fd);
            w.fd = -1;
        }
    }
}

static int take_waiting_stream(int id) {
    if (id <= 0 || id > 0xffff) return -1;
    pthread_mutex_lock(&channel_lock);
    int fd = waiting_take((uint16_t)id);
    pthread_mutex_unlock(&channel_lock);
    return fd;
}

static void close_stream(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Bounds each blocking write to `fd`; a write that makes no progress for
// `seconds` fails with EAGAIN.
static void set_send_timeout(int fd, int seconds) {
    timeval tv = {seconds, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

static void set_ready(const char *value) {
    if (property_set(READY_PROPERTY, value) != 0) LOG_ERROR("cannot set %s", READY_PROPERTY);
}

// ---------------------------------------------------------------------------
// Start-up and accepting

int zoro_socket_init() {
    char name[64];
    snprintf(name, sizeof(name), "ANDROID_SOCKET_%.47s", SOCKET_NAME);
    const char *value = getenv(name);
    int fd = -1;
    if (value != nullptr && value[0] != 0) {
        char *end = nullptr;
        errno = 0;
        long parsed = strtol(value, &end, 10);
        if (errno == 0 && *end == 0 && parsed >= 0 && parsed <= FDEVENT_FD_MAX) fd = (int)parsed;
    }
    listen_fd = fd;
    if (fd < 0) {
        LOG_ERROR("Failed to get wexd socket return :%d", fd);
        return -1;
    }
    // init hands the socket over without close-on-exec; no child of the
    // daemon may keep it.
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        LOG_ERROR("Failed to listen on %d", fd);
        return -1;
    }
    fdevent_register(&listener_fde, fd, zoro_socket_listener, nullptr);
    fdevent_add_interest(&listener_fde, EV_READ);
    return 0;
}

// Records `fd` as the framework connection, replacing the current one, whose
// reader thread then ends and closes it. Returns the new serial.
static uint32_t adopt_connection(int fd) {
    pthread_mutex_lock(&channel_lock);
    if (framework_fd >= 0) shutdown(framework_fd, SHUT_RDWR);
    framework_fd = fd;
    uint32_t serial = ++framework_serial;
    set_ready("1");
    pthread_mutex_unlock(&channel_lock);
    return serial;
}

static void serve_connection(int fd, uint32_t serial);

// Thread of one new local client: reads its tag and either hands it to the
// companion-app side or serves it as the framework connection.
static void *client_thread(void *arg) {
    int fd = (int)(intptr_t)arg;
    int kind = xfer_is_tandrel_socket(fd);
    pending_clients--;
    if (kind > 0) return nullptr;
    if (kind < 0) {
        // No tag in time: the client is dropped and nothing else waited.
        close(fd);
        return nullptr;
    }
    set_send_timeout(fd, FRAMEWORK_SEND_TIMEOUT_S);
    uint32_t serial = adopt_connection(fd);
    LOG_DEBUG("connect wexd socket ,socket fd %d, client fd %d", listen_fd, fd);
    serve_connection(fd, serial);
    return nullptr;
}

void zoro_socket_listener(int fd, unsigned, void *) {
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            LOG_ERROR("Failed to accept:errno = %d", errno);
        return;
    }
    // Each waiting client holds a thread for at most the tag wait; beyond
    // this many at once, new ones are turned away.
    if (pending_clients.fetch_add(1) >= ZORO_FRAMEWORK_PENDING_MAX) {
        pending_clients--;
        LOG_ERROR("too many local clients without a tag, closing %d", client);
        close(client);
        return;
    }
    pthread_attr_t attributes;
    pthread_t thread;
    int r = pthread_attr_init(&attributes);
    if (r == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        r = pthread_create(&thread, &attributes, client_thread, (void *)(intptr_t)client);
        pthread_attr_destroy(&attributes);
    }
    if (r != 0) {
        pending_clients--;
        errno = r;
        LOG_ERROR("cannot start the thread of local client %d", client);
        close(client);
    }
}

// ---------------------------------------------------------------------------
// Reading messages

int read_int(int fd, char *buf, int len) {
    memset(buf, 0, (size_t)len + 1);
    if (fd < 0) {
        LOG_ERROR("Client not connected\n");
        return -1;
    }
    if (read_some(fd, buf, len) < 0) {
        LOG_ERROR("read data failed, len: %d", len);
        return -1;
    }
    // The value must fit a signed 32-bit number: an 8-digit field whose
    // first digit is 8 or more does not.
    int value = hex_value(buf, len);
    if (value >= 0 && len == 8 && hex_value(buf, 1) >= 8) value = -1;
    if (value < 0) {
        LOG_ERROR("decode data failed, buf: %s", buf);
        return -1;
    }
    return value;
}

static int get_remote_fd(int fd) {
    char buf[5];
    int value = read_int(fd, buf, 4);
    if (value < 0) LOG_ERROR("get framework msg id failed, buf: %s", buf);
    return value;
}

static int get_msg_type(int fd) {
    char buf[5];
    int value = read_int(fd, buf, 4);
    if (value < 0) LOG_ERROR("get msg type failed, buf %s", buf);
    return value;
}

static int get_msg_len(int fd) {
    char buf[9];
    int value = read_int(fd, buf, 8);
    if (value < 0) LOG_ERROR("get msg length failed, buf %s", buf);
    return value;
}

int send_to_pc_msg_proc(int remote_fd, int len, int fd) {
    char buf[RELAY_CHUNK + 1];
    memset(buf, 0, sizeof(buf));
    bool first = true;
    bool writing = remote_fd > 0;
    while (len > 0) {
        int want = len < RELAY_CHUNK ? len : RELAY_CHUNK;
        ssize_t n = read(fd, buf, (size_t)want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            LOG_ERROR("read send to pc msg error");
            return -1;
        }
        buf[n] = 0;
        if (first) LOG_DEBUG("send to pc msg, remote_fd: %d, buf: %s", remote_fd, buf);
        first = false;
        // A host stream that has gone only loses its own answer: the rest of
        // the body is still read, so the framework's next message is found.
        if (writing && write_some(remote_fd, buf, (int)n) != (int)n) {
            LOG_ERROR("write data to pc failed, buf: %s, remote_fd: %d", buf, remote_fd);
            writing = false;
        }
        len -= (int)n;
    }
    return 0;
}

// Reads the 4-digit subtype (or target) and the `len` - 4 bytes after it
// into a new buffer, NUL-terminated. Returns the buffer (the caller frees
// it), or null after logging why; `*code` receives the subtype.
static char *read_coded_body(int fd, int len, int *code, const char *code_error,
                             const char *body_error) {
    char *text = static_cast<char *>(malloc((size_t)(len - 4) + 1));
    if (text == nullptr) {
        LOG_ERROR("out of memory for a framework message of %d bytes", len);
        return nullptr;
    }
    char buf[5];
    *code = read_int(fd, buf, 4);
    if (*code < 0) {
        LOG_ERROR(code_error, buf);
        free(text);
        return nullptr;
    }
    if (read_fully(fd, text, len - 4) != 0) {
        LOG_ERROR("%s", body_error);
        free(text);
        return nullptr;
    }
    text[len - 4] = 0;
    return text;
}

// A local message. `stream` is the waiting stream its identifier named, or
// -1. Returns 0, or -1 when the message failed.
static int local_msg_proc(int fd, int len, int stream) {
    int subtype = 0;
    char *text = read_coded_body(fd, len, &subtype, "get framework local msg type failed, buf %s",
                                 " read framework local msg failed");
    if (text == nullptr) return -1;
    int result = 0;
    switch (subtype) {
    case LOCAL_RESTORE:
        (void)zoro_ui_init(text, len - 4, stream > 0 ? stream : 0);
        break;
    case LOCAL_WIRELESS:
        wex_wireless_discovery_start(text);
        break;
    case LOCAL_REMOTE_CTRL:
        if (strncmp(text, "DISABLE", 7) == 0 && wex_remote_ctrl_disable() < 0) result = -1;
        break;
    default:
        LOG_ERROR("unknow framework local msg type:%d", subtype);
        break;
    }
    free(text);
    return result;
}

// A share-net record. Never fails: a record that cannot be read is lost.
static void send_to_pc_sharenet_msg_proc(int fd, int len) {
    int target = 0;
    char *payload = read_coded_body(fd, len, &target, "get msg target failed, buf %s",
                                    "read share net msg failed");
    if (payload == nullptr) return;
    (void)send_sharenet_msg(payload, len - 4, target);
    free(payload);
}

// Reads and handles one message. Returns 0 to go on, -1 to end the
// connection.
static int handle_one_message(int fd) {
    int id = get_remote_fd(fd);
    if (id < 0) {
        LOG_ERROR("get framework message id faild!");
        return -1;
    }
    // From here on the named stream belongs to this thread, whatever happens
    // to the message: every message that names a stream ends that stream.
    int stream = take_waiting_stream(id);
    if (id > 0 && stream < 0) LOG_ERROR("no stream waits for framework msg id %04x, dropped", id);
    int type = get_msg_type(fd);
    if (type < 0) {
        LOG_ERROR("get framework message type failed!");
        close_stream(&stream);
        return -1;
    }
    int len = get_msg_len(fd);
    if (len < 0) {
        LOG_ERROR("get framework message length failed!");
        close_stream(&stream);
        return -1;
    }
    LOG_DEBUG("receive framework msg, remote_fd: %d, msg_tpye: %d, msg_len: %d", id, type, len);
    int result = 0;
    if ((type == MSG_LOCAL || type == MSG_SHARENET) &&
        (len < 4 || len - 4 > ZORO_FRAMEWORK_BODY_MAX)) {
        // Too short to hold its subtype, or larger than any such message.
        LOG_ERROR("framework msg length %d out of bounds for type %d", len, type);
        result = -1;
    } else if (type == MSG_REPLY) {
        result = send_to_pc_msg_proc(stream, len, fd);
    } else if (type == MSG_LOCAL) {
        result = local_msg_proc(fd, len, stream);
    } else if (type == MSG_SHARENET) {
        send_to_pc_sharenet_msg_proc(fd, len);
    } else {
        LOG_ERROR("unknow framework msg type (%d) !", type);
        result = -1;
    }
    if (result != 0) {
        LOG_ERROR("framework msg proc fail, remote_fd: %d, msg_tpye: %d, msg_len: %d", id, type,
                  len);
    }
    close_stream(&stream);
    return result;
}

// Reads and handles the messages of the framework connection `fd`, recorded
// with serial `serial` (0: none), until it fails or is replaced; then closes
// it and the streams still waiting on it.
static void serve_connection(int fd, uint32_t serial) {
    while (handle_one_message(fd) == 0) {
    }

    // Wakes a sender blocked on this connection, so the writer lock comes
    // free; the descriptor is closed only under both locks, when no sender
    // can be using it.
    shutdown(fd, SHUT_RDWR);
    pthread_mutex_lock(&writer_lock);
    pthread_mutex_lock(&channel_lock);
    if (framework_fd == fd) {
        framework_fd = -1;
        set_ready("0");
    }
    if (serial != 0) waiting_close_connection(serial);
    close(fd);
    pthread_mutex_unlock(&channel_lock);
    pthread_mutex_unlock(&writer_lock);
}

int zoro_framework_msg_proc(int fd) {
    if (fd < 0) {
        LOG_ERROR("zoro receive fd invalid, fd = %d", fd);
        return 0;
    }
    pthread_mutex_lock(&channel_lock);
    uint32_t serial = framework_fd == fd ? framework_serial : 0;
    pthread_mutex_unlock(&channel_lock);
    serve_connection(fd, serial);
    return 0;
}

// ---------------------------------------------------------------------------
// Sending commands

// Answers and closes the stream of a command that could not be sent.
static int refuse(int remote_fd, const char *text) {
    if (remote_fd > 0) {
        send_msg(remote_fd, text);
        close(remote_fd);
    }
    return -1;
}

int send_command_to_framework(int remote_fd, const char *command, int len) {
    if (is_restore_mode()) return refuse(remote_fd, RESTORE_FAIL_TEXT);
    int shown = len < 0 ? 0 : (len > ZORO_FRAMEWORK_COMMAND_MAX ? ZORO_FRAMEWORK_COMMAND_MAX : len);

    pthread_mutex_lock(&writer_lock);
    pthread_mutex_lock(&channel_lock);
    int fd = framework_fd;
    uint32_t serial = framework_serial;
    pthread_mutex_unlock(&channel_lock);
    LOG_DEBUG(" send command: %.*s, len: %d, remote_fd: %d, framework_fd: %d", shown, command, len,
              remote_fd, fd);
    if (len < 1 || len > ZORO_FRAMEWORK_COMMAND_MAX) {
        LOG_ERROR("command too long, len = %d", len);
        pthread_mutex_unlock(&writer_lock);
        return refuse(remote_fd, FAIL_TEXT);
    }
    if (fd < 0) {
        LOG_ERROR("Client not connected\n");
        pthread_mutex_unlock(&writer_lock);
        return refuse(remote_fd, FAIL_TEXT);
    }
    uint16_t id = 0;
    if (remote_fd > 0) {
        // The stream is entered before the command goes out, so an answer
        // that comes at once finds it.
        set_send_timeout(remote_fd, STREAM_SEND_TIMEOUT_S);
        pthread_mutex_lock(&channel_lock);
        id = waiting_add(remote_fd, serial);
        pthread_mutex_unlock(&channel_lock);
        if (id == 0) {
            LOG_ERROR("too many streams wait for the framework, remote_fd = %d", remote_fd);
            pthread_mutex_unlock(&writer_lock);
            return refuse(remote_fd, FAIL_TEXT);
        }
    }

    // The three fields of one command go out contiguously under the writer
    // lock; the framework reads them as one request.
    char field[9];
    snprintf(field, sizeof(field), "%04x", id);
    bool written = false;
    if (write_fully(fd, field, 4) != 0) {
        LOG_ERROR("write message id err, remote_fd = %d", remote_fd);
    } else {
        snprintf(field, sizeof(field), "%04x", len);
        if (write_fully(fd, field, 4) != 0)
            LOG_ERROR("write command len err, len = %d", len);
        else if (write_fully(fd, command, len) != 0)
            LOG_ERROR("write command len err");
        else
            written = true;
    }
    if (written) {
        pthread_mutex_unlock(&writer_lock);
        return fd;
    }
    // Part of a command may have gone out: the framework would read the next
    // one out of step, so the connection ends and the framework reconnects.
    shutdown(fd, SHUT_RDWR);
    int stream = remote_fd;
    if (id != 0) {
        // A hostile framework may already have answered with a guessed
        // number; then the stream is no longer this thread's to answer.
        pthread_mutex_lock(&channel_lock);
        stream = waiting_take(id);
        pthread_mutex_unlock(&channel_lock);
    }
    pthread_mutex_unlock(&writer_lock);
    return stream > 0 ? refuse(stream, FAIL_TEXT) : -1;
}

void send_to_framework(int fd, void *command) {
    char *text = static_cast<char *>(command);
    if (send_command_to_framework(fd, text, (int)strlen(text)) < 0)
        LOG_ERROR(" send command '%s' error", text);
    free(text);
}

// ---------------------------------------------------------------------------
// Test seams

uint32_t zoro_framework_adopt_for_test(int fd) {
    return adopt_connection(fd);
}

int zoro_framework_waiting_count() {
    pthread_mutex_lock(&channel_lock);
    waiting_prepare();
    int count = 0;
    for (const waiting_stream &w : waiting)
        count += w.fd >= 0 ? 1 : 0;
    pthread_mutex_unlock(&channel_lock);
    return count;
}
