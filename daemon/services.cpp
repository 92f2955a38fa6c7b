#include "services.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "android_log.h"
#include "android_reboot.h"
#include "fd_passing.h"
#include "fdevent.h"
#include "file_sync_service.h"
#include "properties.h"
#include "transport.h"
#include "wex_backuplist_service.h"
#include "wex_backupstat_service.h"
#include "wex.h"
#include "wex_control_service.h"
#include "wex_ota_updater_service.h"
#include "wex_property_service.h"
#include "wex_remote_ctrl_stub.h"
#include "wex_screenshot_service.h"
#include "wex_usb_sharenet.h"
#include "wex_usn_service.h"
#include "wex_restorestat_service.h"
#include "wex_utils.h"
#include "wex_wipedata_service.h"
#include "wex_xfer.h"
#include "zoro_framework.h"
#include "zoro_log.h"
#include "zoro_logger.h"

static const char SHELL_PATH[] = "/system/bin/sh";
// The program create_subprocess runs; only tests change it.
static const char *shell_path = SHELL_PATH;
static const char VDC_PATH[] = "/system/bin/vdc";
// When set, service_to_fd hands the matched row to it, which decides whether
// the row runs (services_set_recorder_for_test); only tests and fuzz targets
// set it.
static service_recorder_fn service_recorder;
static const char RESERVED_SOCKET_DIR[] = "/dev/socket/";

enum {
    REPLY_MAX = 100, // the mode services' replies and the reboot failure text
    RECOVER_CHUNK = 4096,
    // Connects waiting for their peers at once; later ones wait their turn,
    // and beyond a bound are refused.
    CONNECTS_RUNNING_MAX = 64,
    CONNECTS_WAITING_MAX = 1024,
};

// ---------------------------------------------------------------------------
// Connections

// A peer that neither accepts nor refuses (a listener with a full backlog)
// keeps a connect waiting; after this long the attempt fails.
static void bound_connect_wait(int fd) {
    timeval limit = {};
    limit.tv_sec = SERVICE_CONNECT_TIMEOUT_MS / 1000;
    limit.tv_usec = (SERVICE_CONNECT_TIMEOUT_MS % 1000) * 1000;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Whether a connect made on this thread may wait for its peer (up to
// SERVICE_CONNECT_TIMEOUT_MS). The main thread first tries each connection
// without waiting, and hands it to a connector thread only when the peer
// does not answer at once.
static thread_local bool connect_may_wait = true;

// A socket of `domain` connected to `address`, close-on-exec. Returns it, or
// -1 with errno: EWOULDBLOCK when the connect would have to wait and may not.
static int connect_socket(int domain, const sockaddr *address, socklen_t length) {
    int type = SOCK_STREAM | SOCK_CLOEXEC | (connect_may_wait ? 0 : SOCK_NONBLOCK);
    int fd = socket(domain, type, 0);
    if (fd < 0) return -1;
    bound_connect_wait(fd);
    int r = connect(fd, address, length);
    if (r != 0 && errno == EINPROGRESS) {
        // A listening loopback peer has usually answered by now.
        pollfd p = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (poll(&p, 1, 0) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
            r = error == 0 ? 0 : -1;
            errno = error;
        } else {
            errno = EWOULDBLOCK;
        }
    }
    if (r != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

static int connect_tcp(const char *argument, Transport *) {
    if (strchr(argument, ':') != nullptr) return -1;
    int port = atoi(argument);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = connect_socket(AF_INET, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    if (fd < 0) return -1;
    int one = 1;
    // Stream packets are small and interactive; they go out at once.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Connects a local-domain stream socket to `name` behind `prefix` (a
// file-system path), or in the abstract namespace when `abstract` is set.
static int connect_local(const char *prefix, const char *name, bool abstract) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t prefix_length = strlen(prefix);
    size_t name_length = strlen(name);
    size_t lead = abstract ? 1 : 0; // the abstract namespace's leading NUL
    // The address must hold the name and its terminator.
    if (lead + prefix_length + name_length + 1 > sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path + lead, prefix, prefix_length);
    memcpy(address.sun_path + lead + prefix_length, name, name_length);
    socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + lead + prefix_length +
                                   name_length + (abstract ? 0 : 1));
    return connect_socket(AF_UNIX, reinterpret_cast<sockaddr *>(&address), length);
}

static int connect_reserved(const char *argument, Transport *) {
    return connect_local(RESERVED_SOCKET_DIR, argument, false);
}

static int connect_abstract(const char *argument, Transport *) {
    return connect_local("", argument, true);
}

static int connect_filesystem(const char *argument, Transport *) {
    return connect_local("", argument, false);
}

// Opened without waiting: a FIFO or a terminal could otherwise keep the
// main thread in open(); the stream uses the descriptor non-blocking anyway.
static int open_device(const char *argument, Transport *) {
    return open(argument, O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

// ---------------------------------------------------------------------------
// Inline services

static int open_control(const char *argument, Transport *) {
    return control_service(argument);
}

static int open_usn(const char *, Transport *) {
    return openusn_service();
}

static int close_usn(const char *, Transport *) {
    return closeusn_service();
}

static int set_usn_address(const char *argument, Transport *) {
    return setusnaddress_service(argument);
}

// ---------------------------------------------------------------------------
// The service table

// Matching is by prefix in this order and the first match wins, so no prefix
// may come before a longer one that it begins. Rows without a handler are
// services this daemon does not offer yet; they are refused like unknown
// names.
static constexpr service_row SERVICE_TABLE[] = {
    {"tcp:", SERVICE_SOCKET, SERVICE_ARG_NONE, false, connect_tcp, nullptr},
    {"local:", SERVICE_SOCKET, SERVICE_ARG_NONE, false, connect_reserved, nullptr},
    {"localreserved:", SERVICE_SOCKET, SERVICE_ARG_NONE, false, connect_reserved, nullptr},
    {"localabstract:", SERVICE_SOCKET, SERVICE_ARG_NONE, false, connect_abstract, nullptr},
    {"localfilesystem:", SERVICE_SOCKET, SERVICE_ARG_NONE, false, connect_filesystem, nullptr},
    {"dev:", SERVICE_CONNECTION, SERVICE_ARG_NONE, false, open_device, nullptr},
    {"recover:", SERVICE_THREAD, SERVICE_ARG_NUMBER, true, nullptr, recover_service},
    {"shell:", SERVICE_SHELL, SERVICE_ARG_NONE, false, nullptr, nullptr},
    {"sync:", SERVICE_THREAD, SERVICE_ARG_TRANSPORT, false, nullptr, file_sync_service},
    {"xfer-open:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, xfer_open_service},
    {"xfer-close:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, xfer_close_service},
    {"filemove:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, file_move_service},
    {"filerm:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, file_rm_service},
    {"mkdir:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, file_mkdir_service},
    {"reboot:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, reboot_service},
    {"root:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, root_service},
    {"backuplist:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, backuplist_service},
    {"backupstat:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, backupstat_service},
    {"enter-restore:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, enter_restore_service},
    {"exit-restore:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, exit_restore_service},
    {"create-directory:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr,
     create_directory_service},
    {"restorestat:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, restorestat_service},
    {"wipedata:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, wipedata_service},
    {"getproperty:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, getproperty_service},
    {"setproperty:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, setproperty_service},
    {"openusn:", SERVICE_INLINE, SERVICE_ARG_NONE, false, open_usn, nullptr},
    {"closeusn:", SERVICE_INLINE, SERVICE_ARG_NONE, false, close_usn, nullptr},
    {"setusnaddress:", SERVICE_INLINE, SERVICE_ARG_COPY, false, set_usn_address, nullptr},
    {"screenshot:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, screenshot_service},
    {"controlservice:", SERVICE_INLINE, SERVICE_ARG_COPY, false, open_control, nullptr},
    {"otaupdater:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, ota_updater_service},
    {"otaprop:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, parse_params},
    {"switchsystem:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, switch_system_service},
    {"getversion:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, getversion_service},
    {"check-usn-state:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, check_usn_state_service},
    {"check-connect:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, check_connect_service},
    {"partion-info:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, partion_info_service},
    {"tcpip:", SERVICE_THREAD, SERVICE_ARG_NUMBER, false, nullptr, tcpip_service},
    {"usb:", SERVICE_THREAD, SERVICE_ARG_NONE, false, nullptr, usb_service},
    {"send_to_framework:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, send_to_framework},
    {"usb_sharenet_transport:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr,
     usb_sharenet_transport_service},
    {"remote_ctrl:", SERVICE_THREAD, SERVICE_ARG_COPY, false, nullptr, remote_ctrl_service},
};

const service_row *service_table(size_t *count) {
    *count = sizeof(SERVICE_TABLE) / sizeof(SERVICE_TABLE[0]);
    return SERVICE_TABLE;
}

// Takes a reference to `t` for a thread service. It must be taken here, on
// the main thread, while the "OPEN" that names `t` is being handled: only the
// main thread frees a Transport, so `t` is alive now, whereas by the time the
// service thread runs its host may have gone and the record been freed.
// Returns 0 (null needs no reference), or -1 when both of the Transport's
// threads have ended already and its removal is on its way.
static int hold_transport_for_service(Transport *t) {
    if (t == nullptr) return 0;
    pthread_mutex_lock(&transport_list_lock);
    bool alive = t->ref_count > 0;
    if (alive) t->ref_count++;
    pthread_mutex_unlock(&transport_list_lock);
    return alive ? 0 : -1;
}

static void release_transport_for_service(Transport *t) {
    if (t == nullptr) return;
    pthread_mutex_lock(&transport_list_lock);
    transport_unref_locked(t);
    pthread_mutex_unlock(&transport_list_lock);
}

// Starts a thread service with the argument its row asks for. Returns the
// stream's descriptor or -1.
static int start_thread_service(const service_row *row, const char *argument, Transport *t) {
    void *value = nullptr;
    switch (row->argument) {
    case SERVICE_ARG_NONE:
        break;
    case SERVICE_ARG_COPY:
        value = strdup(argument);
        if (value == nullptr) return -1;
        break;
    case SERVICE_ARG_TRANSPORT:
        // The service owns this reference and drops it when it ends.
        if (hold_transport_for_service(t) != 0) return -1;
        value = t;
        break;
    case SERVICE_ARG_NUMBER:
        value = reinterpret_cast<void *>((intptr_t)atoi(argument));
        break;
    }
    int fd = create_service_thread(row->function, value);
    if (fd < 0 && row->argument == SERVICE_ARG_COPY) free(value);
    if (fd < 0 && row->argument == SERVICE_ARG_TRANSPORT) release_transport_for_service(t);
    return fd;
}

static int run_row(const service_row *row, const char *argument, Transport *t) {
    switch (row->kind) {
    case SERVICE_SOCKET:
    case SERVICE_CONNECTION:
    case SERVICE_INLINE:
        return row->open != nullptr ? row->open(argument, t) : -1;
    case SERVICE_SHELL:
        return create_subproc_thread(argument[0] != 0 ? argument : nullptr);
    case SERVICE_THREAD:
        return row->function != nullptr ? start_thread_service(row, argument, t) : -1;
    }
    return -1;
}

// The row that serves `name`, with the text after its prefix in
// `*argument`, or null.
static const service_row *find_row(const char *name, const char **argument) {
    for (const service_row &row : SERVICE_TABLE) {
        size_t length = strlen(row.prefix);
        if (strncmp(name, row.prefix, length) != 0) continue;
        if (row.recovery_only && !wex_recovery_mode) continue;
        *argument = name + length;
        return &row;
    }
    return nullptr;
}

int service_to_fd(const char *name, Transport *t) {
    LOG_DEBUG("zoro recive msg: %s", name);
    const char *argument = nullptr;
    const service_row *row = find_row(name, &argument);
    int fd = -1;
    if (row != nullptr) {
        fd = service_recorder != nullptr ? service_recorder(row, argument, t)
                                         : SERVICE_RECORDER_RUN;
        if (fd == SERVICE_RECORDER_RUN) fd = run_row(row, argument, t);
    }
    if (fd >= 0) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// ---------------------------------------------------------------------------
// Socket connections made off the main thread

static int start_detached(void *(*main)(void *), void *context);

// One attempt. A connector thread owns it while it runs; before that it
// waits in the queue below.
struct connect_record {
    connect_record *next; // in the queue
    service_open_fn open;
    int result_fd; // the thread's end of the result channel
    char argument[];
};

// Connector threads running; each lowers the count as it ends.
static int connects_running = 0;
// Attempts waiting for a connector, oldest first. Main thread only.
static connect_record *connects_waiting_first = nullptr;
static connect_record *connects_waiting_last = nullptr;
static int connects_waiting = 0;
// A connector that ends sends a byte here, so that the main thread starts
// the next waiting attempt.
static int connect_wake_fd = -1;
static fdevent connect_wake_event;

bool service_is_socket(const char *name) {
    const char *argument = nullptr;
    const service_row *row = find_row(name, &argument);
    return row != nullptr && row->kind == SERVICE_SOCKET;
}

// Connects, then sends the socket (or nothing, on failure) through the
// result channel. If the main thread has given up on the stream, its end of
// the channel is closed: the send fails, or the socket in flight is closed
// along with the channel; either way nothing leaks.
static void *connect_main(void *context) {
    connect_record *record = static_cast<connect_record *>(context);
    int fd = record->open(record->argument, nullptr);
    int err = fd < 0 ? errno : 0;
    uint8_t status = fd < 0 ? (uint8_t)(err > 0 && err < 256 ? err : EIO) : 0;
    if (fd >= 0) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)!fd_passing_send(record->result_fd, &status, 1, fd, MSG_DONTWAIT);
    if (fd >= 0) close(fd);
    close(record->result_fd);
    free(record);
    __atomic_sub_fetch(&connects_running, 1, __ATOMIC_SEQ_CST);
    // A full channel already holds a wake-up.
    const char byte = 1;
    (void)!send(connect_wake_fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    logger_flush();
    return nullptr;
}

// Runs `record` on a connector thread. Returns 0, or -1 after closing its
// end of the result channel and freeing it (the attempt has failed).
static int start_connector(connect_record *record) {
    __atomic_add_fetch(&connects_running, 1, __ATOMIC_SEQ_CST);
    if (start_detached(connect_main, record) == 0) return 0;
    __atomic_sub_fetch(&connects_running, 1, __ATOMIC_SEQ_CST);
    LOG_ERROR("cannot create connection thread");
    close(record->result_fd);
    free(record);
    return -1;
}

// Whether nobody waits for the attempt's result any more.
static bool connect_abandoned(const connect_record *record) {
    pollfd p = {record->result_fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Starts waiting attempts while connectors are free. Main thread.
static void start_waiting_connects() {
    while (connects_waiting_first != nullptr &&
           __atomic_load_n(&connects_running, __ATOMIC_SEQ_CST) < CONNECTS_RUNNING_MAX) {
        connect_record *record = connects_waiting_first;
        connects_waiting_first = record->next;
        if (connects_waiting_first == nullptr) connects_waiting_last = nullptr;
        connects_waiting--;
        if (connect_abandoned(record)) {
            close(record->result_fd);
            free(record);
            continue;
        }
        (void)start_connector(record);
    }
}

static void connect_wake_event_func(int fd, unsigned events, void *) {
    if (!(events & EV_READ)) return;
    char bytes[64];
    while (read(fd, bytes, sizeof(bytes)) > 0) {
    }
    start_waiting_connects();
}

int services_init() {
    if (connect_wake_fd >= 0) return 0;
    int fds[2];
    if (make_socket_pair(fds) != 0) return -1;
    connect_wake_fd = fds[1];
    fdevent_register(&connect_wake_event, fds[0], connect_wake_event_func, nullptr);
    fdevent_add_interest(&connect_wake_event, EV_READ);
    return 0;
}

connect_start service_connect_start(const char *name, int *fd_out) {
    LOG_DEBUG("zoro recive msg: %s", name);
    *fd_out = -1;
    const char *argument = nullptr;
    const service_row *row = find_row(name, &argument);
    if (row == nullptr || row->kind != SERVICE_SOCKET) {
        errno = EINVAL;
        return CONNECT_FAILED;
    }
    // Most peers answer at once; only one that does not needs a connector.
    connect_may_wait = false;
    int connected = row->open(argument, nullptr);
    int err = errno;
    connect_may_wait = true;
    if (connected >= 0) {
        *fd_out = connected;
        return CONNECT_DONE;
    }
    if (err != EWOULDBLOCK) {
        errno = err;
        return CONNECT_FAILED;
    }

    bool run_now = __atomic_load_n(&connects_running, __ATOMIC_SEQ_CST) < CONNECTS_RUNNING_MAX;
    if (!run_now && connects_waiting >= CONNECTS_WAITING_MAX) {
        errno = EAGAIN;
        LOG_ERROR("too many connections in progress, refusing %s", name);
        return CONNECT_FAILED;
    }
    size_t length = strlen(argument);
    connect_record *record =
        static_cast<connect_record *>(calloc(1, sizeof(connect_record) + length + 1));
    int fds[2] = {-1, -1};
    if (record == nullptr || services_init() != 0 || make_socket_pair(fds) != 0) {
        free(record);
        LOG_ERROR("cannot start connection to %s", name);
        return CONNECT_FAILED;
    }
    record->open = row->open;
    record->result_fd = fds[1];
    memcpy(record->argument, argument, length + 1);
    if (!run_now) {
        // Its turn comes when a connector ends.
        if (connects_waiting_last != nullptr)
            connects_waiting_last->next = record;
        else
            connects_waiting_first = record;
        connects_waiting_last = record;
        connects_waiting++;
    } else if (start_connector(record) != 0) {
        close(fds[0]);
        return CONNECT_FAILED;
    }
    *fd_out = fds[0];
    return CONNECT_PENDING;
}

int service_connect_finish(int fd) {
    uint8_t status = 0;
    int connected = -1;
    ssize_t n = fd_passing_recv(fd, &status, 1, &connected, MSG_DONTWAIT);
    if (n == 1 && status == 0 && connected >= 0) return connected;
    if (connected >= 0) close(connected);
    errno = n == 1 && status != 0 ? status : EIO;
    return -1;
}

// ---------------------------------------------------------------------------
// Service threads

struct service_thread_record {
    service_fn function;
    int fd;
    void *argument;
};

static void *service_thread_main(void *context) {
    service_thread_record *record = static_cast<service_thread_record *>(context);
    record->function(record->fd, record->argument);
    logger_flush();
    free(record);
    return nullptr;
}

// Starts `main` on a detached thread. Returns 0 or -1.
static int start_detached(void *(*main)(void *), void *context) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return -1;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int r = pthread_create(&thread, &attributes, main, context);
    pthread_attr_destroy(&attributes);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

int create_service_thread(service_fn function, void *argument) {
    int fds[2];
    if (make_socket_pair(fds) != 0) {
        LOG_ERROR("cannot create service socket pair");
        return -1;
    }
    service_thread_record *record =
        static_cast<service_thread_record *>(calloc(1, sizeof(service_thread_record)));
    if (record == nullptr) {
        close(fds[0]);
        close(fds[1]);
        LOG_ERROR("cannot allocate stinfo");
        return -1;
    }
    record->function = function;
    record->fd = fds[1];
    record->argument = argument;
    if (start_detached(service_thread_main, record) != 0) {
        free(record);
        close(fds[0]);
        close(fds[1]);
        LOG_ERROR("cannot create service thread");
        return -1;
    }
    return fds[0];
}

// ---------------------------------------------------------------------------
// The shell

// Logs one error line from a forked child. The log mutex and the log file's
// ring belong to the parent's threads: one of them may have held the mutex
// when the process forked, and the child's copy of the ring must never reach
// the file. So the line is formatted without a lock and goes straight to the
// platform log, which writes it to standard error in one write.
static void child_log_error(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void child_log_error(const char *function, int line, const char *format, ...) {
    int err = errno;
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    char text[ZORO_LOG_LINE_MAX];
    (void)log_format_line(text, sizeof(text), __FILE__, function, line, true, err, "%s", message);
    __android_log_print(ANDROID_LOG_ERROR, "wex_debug", "%s", text);
    errno = err;
}

// The child's lines name the function that forked it.
#define CHILD_LOG_ERROR(...) child_log_error("create_subprocess", __LINE__, __VA_ARGS__)

// The child's side of create_subprocess; never returns.
[[noreturn]] static void run_shell_child(int master, const char *slave_name, int ready,
                                         const char *arg0, const char *arg1) {
    // The daemon ignores SIGPIPE for itself; the shell and its commands get
    // the usual behaviour back.
    signal(SIGPIPE, SIG_DFL);
    setsid();

    int slave = open(slave_name, O_RDWR | O_CLOEXEC);
    if (slave < 0) {
        CHILD_LOG_ERROR("child failed to open pseudo-term slave: %s", slave_name);
        _exit(1);
    }
    // The terminal is ours: the parent may hand the master to the stream.
    close(ready);

    // Done while standard error is still the daemon's log, so that a failure
    // is logged rather than shown on the terminal.
    char oom_path[64];
    snprintf(oom_path, sizeof(oom_path), "/proc/%d/oom_adj", (int)getpid());
    int oom = open(oom_path, O_WRONLY | O_CLOEXEC);
    if (oom >= 0) {
        (void)!write(oom, "0", 1);
        close(oom);
    } else {
        CHILD_LOG_ERROR("unable to open %s", oom_path);
    }

    int log_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(slave);
    close(master);

    execl(shell_path, shell_path, arg0, arg1, (char *)nullptr);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    CHILD_LOG_ERROR("- exec '%s' failed ", shell_path);
    _exit(1);
}

void services_set_shell_for_test(const char *path) {
    shell_path = path != nullptr ? path : SHELL_PATH;
}

void services_set_recorder_for_test(service_recorder_fn recorder) {
    service_recorder = recorder;
}

int create_subprocess(const char *arg0, const char *arg1, pid_t *pid_out) {
    *pid_out = -1;
    int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        LOG_ERROR("cannot open /dev/ptmx - ");
        return -1;
    }
    char slave_name[64];
    if (unlockpt(master) != 0 || ptsname_r(master, slave_name, sizeof(slave_name)) != 0) {
        LOG_ERROR("trouble with /dev/ptmx - ");
        close(master);
        return -1;
    }

    // The stream must not see the terminal before the shell owns it: until
    // the child has opened the slave, reading the master fails (EIO, and
    // poll reports a hang-up) and the terminal has no session, either of
    // which would pass for the shell's end. The child closes its end of
    // `ready` once it holds the slave as its controlling terminal (or when
    // it exits); the parent waits for that, which takes no longer than the
    // fork itself.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        LOG_ERROR("trouble with /dev/ptmx - ");
        close(master);
        return -1;
    }

    pid_t pid = fork();
    *pid_out = pid;
    if (pid < 0) {
        LOG_ERROR("fork failed ");
        close(ready[0]);
        close(ready[1]);
        close(master);
        return -1;
    }
    if (pid == 0) {
        close(ready[0]);
        run_shell_child(master, slave_name, ready[1], arg0, arg1);
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return master;
}

struct subproc_wait_record {
    pid_t pid;
    int master;
};

// Waits for the shell, then tells the event loop which stream's child has
// gone; the loop lets that stream close once its output is read.
static void *subproc_wait_main(void *context) {
    subproc_wait_record *record = static_cast<subproc_wait_record *>(context);
    for (;;) {
        int status;
        pid_t r = waitpid(record->pid, &status, 0);
        if (r == record->pid) break;
        if (r < 0 && errno != EINTR) break; // not our child any more: nothing left to wait for
    }
    if (subproc_notify_fd != -1) {
        int32_t fd = record->master;
        (void)!write_fully(subproc_notify_fd, &fd, sizeof(fd));
    }
    logger_flush();
    free(record);
    return nullptr;
}

int create_subproc_thread(const char *command) {
    pid_t pid;
    int master = command != nullptr ? create_subprocess("-c", command, &pid)
                                    : create_subprocess("-", nullptr, &pid);
    if (master < 0) return -1;
    subproc_wait_record *record =
        static_cast<subproc_wait_record *>(calloc(1, sizeof(subproc_wait_record)));
    if (record == nullptr) {
        close(master);
        LOG_ERROR("cannot allocate stinfo");
        return -1;
    }
    record->pid = pid;
    record->master = master;
    if (start_detached(subproc_wait_main, record) != 0) {
        free(record);
        close(master);
        LOG_ERROR("cannot create service thread");
        return -1;
    }
    return master;
}

// ---------------------------------------------------------------------------
// Recovery, reboot and mode changes

void recover_service(int fd, void *size_argument) {
    unsigned size = (unsigned)(intptr_t)size_argument;
    int file = creat("/tmp/update", 0644);
    if (file < 0) {
        close(fd);
        return;
    }
    (void)fcntl(file, F_SETFD, FD_CLOEXEC);

    const char *status = "OKAY";
    char buffer[RECOVER_CHUNK];
    while (size != 0) {
        unsigned chunk = size < (unsigned)RECOVER_CHUNK ? size : (unsigned)RECOVER_CHUNK;
        if (read_fully(fd, buffer, (int)chunk) != 0 || write_fully(file, buffer, (int)chunk) != 0) {
            status = "FAIL";
            break;
        }
        size -= chunk;
    }
    (void)!write_fully(fd, status, 4);
    close(file);
    close(fd);

    int marker = creat("/tmp/update.begin", 0644);
    if (marker >= 0) close(marker);
}

// Runs vdc to unmount the external storage before the reboot and waits for
// it. The reboot goes on whatever happens here.
static void unmount_external_storage() {
    const char *storage = getenv("EXTERNAL_STORAGE");
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        execl(VDC_PATH, VDC_PATH, "volume", "unmount", storage != nullptr ? storage : "", "force",
              (char *)nullptr);
        _exit(1);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void reboot_service(int fd, void *reason_argument) {
    char *reason = static_cast<char *>(reason_argument);
    sync();
    unmount_external_storage();
    if (android_reboot_with_reason(reason) != 0) {
        char reply[REPLY_MAX];
        snprintf(reply, sizeof(reply), "reboot failed: %s\n", strerror(errno));
        (void)!write_fully(fd, reply, (int)strlen(reply));
    }
    free(reason);
    close(fd);
}

static void reply(int fd, const char *text) {
    (void)!write_fully(fd, text, (int)strlen(text));
}

// The restart is what matters; a property that cannot be set shows in the
// daemon's next start, not in the reply.
static void set_property(const char *key, const char *value) {
    (void)!property_set(key, value);
}

void tcpip_service(int fd, void *port_argument) {
    int port = (int)(intptr_t)port_argument;
    char text[REPLY_MAX];
    if (port > 0) {
        char value[16];
        snprintf(value, sizeof(value), "%d", port);
        set_property("service.wex.tcp.port", value);
        snprintf(text, sizeof(text), "restarting in TCP mode port: %d\n", port);
    } else {
        snprintf(text, sizeof(text), "invalid port\n");
    }
    reply(fd, text);
    close(fd);
}

void usb_service(int fd, void *) {
    set_property("service.adb.tcp.port", "0");
    char text[REPLY_MAX];
    snprintf(text, sizeof(text), "restarting in USB mode\n");
    reply(fd, text);
    close(fd);
}

void root_service(int fd, void *) {
    char text[REPLY_MAX];
    if (getuid() == 0) {
        snprintf(text, sizeof(text), "adbd is already running as root\n");
    } else {
        char debuggable[PROPERTY_VALUE_MAX];
        property_get("ro.debuggable", debuggable, "");
        if (strcmp(debuggable, "1") != 0) {
            snprintf(text, sizeof(text), "adbd cannot run as root in production builds\n");
        } else {
            set_property("service.wex.root", "1");
            snprintf(text, sizeof(text), "restarting adbd as root\n");
        }
    }
    reply(fd, text);
    close(fd);
}
