#include "zoro_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "zoro_log.h"

static_assert((ZORO_LOGGER_RING_SIZE & (ZORO_LOGGER_RING_SIZE - 1)) == 0,
              "the ring size must be a power of two");

// Everything below is guarded by logger_lock. The log formatter takes its own
// mutex before this one; nothing here logs while holding logger_lock.
static pthread_mutex_t logger_lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static char ring[ZORO_LOGGER_RING_SIZE];
static size_t ring_position; // next write offset in the ring
static bool ring_wrapped;    // a line reached the ring's end since the last flush
static int written_total;    // bytes written to the file since start or the last rewind
static bool history_mode;    // set at the first rewind; the marker is written from then on

// One write call per part: a short write or an error loses log text but must
// never hold up the caller, so neither is retried.
static void write_part(const char *data, size_t length) {
    if (length == 0) {
        return;
    }
    ssize_t n = write(log_fd, data, length);
    (void)n;
}

// Writes the ring to the file, oldest byte first, and empties it. A ring
// that has wrapped holds its oldest byte at the position.
static void flush_locked() {
    if (log_fd < 0) {
        return;
    }
    int amount;
    if (ring_wrapped) {
        write_part(ring + ring_position, ZORO_LOGGER_RING_SIZE - ring_position);
        write_part(ring, ring_position);
        amount = ZORO_LOGGER_RING_SIZE;
    } else {
        write_part(ring, ring_position);
        amount = (int)ring_position;
    }

    if (written_total < ZORO_LOGGER_WRAP_SIZE) {
        written_total += amount;
    } else {
        // The file has reached its size: the next output goes to offset 0,
        // over the oldest lines. The file is not truncated, so the previous
        // pass stays readable behind the marker.
        history_mode = true;
        (void)lseek(log_fd, 0, SEEK_SET);
        written_total = 0;
    }

    if (history_mode) {
        // The marker goes just after the newest output and the offset steps
        // back over it, so that the next flush overwrites it. Stepping back
        // by what was written keeps a failed write from eating newer lines.
        ssize_t n = write(log_fd, ZORO_LOGGER_HISTORY_MARKER, ZORO_LOGGER_HISTORY_MARKER_LEN);
        if (n > 0) {
            (void)lseek(log_fd, -(off_t)n, SEEK_CUR);
        }
    }

    (void)fsync(log_fd);
    ring_position = 0;
    ring_wrapped = false;
}

void logger_init() {
    (void)logger_init_at("/cache/zoro.log", "/cache/zoro_last.log");
}

int logger_init_at(const char *path, const char *last_path) {
    // There may be no previous log; an older last file is replaced.
    (void)rename(path, last_path);

    // Deliberately not close-on-exec: the daemon's child processes inherit
    // the log descriptor.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (fd < 0) {
        int err = errno;
        LOG_ERROR("open log path error");
        errno = err;
        return -1;
    }

    pthread_mutex_lock(&logger_lock);
    if (log_fd >= 0) {
        close(log_fd);
    }
    log_fd = fd;
    written_total = 0;
    pthread_mutex_unlock(&logger_lock);
    return 0;
}

void log_write(const char *text, size_t length) {
    int saved_errno = errno;
    pthread_mutex_lock(&logger_lock);

    if (length > ZORO_LOGGER_RING_SIZE) {
        text += length - ZORO_LOGGER_RING_SIZE;
        length = ZORO_LOGGER_RING_SIZE;
    }
    size_t room = ZORO_LOGGER_RING_SIZE - ring_position;
    size_t head = length < room ? length : room;
    memcpy(ring + ring_position, text, head);
    if (head < length) {
        // The rest goes over the oldest bytes at the ring's beginning.
        memcpy(ring, text + head, length - head);
    }
    // A line that ends exactly at the ring's end also fills the ring: without
    // a flush now the position would return to 0 and the next line would
    // overwrite those bytes unseen.
    if (length >= room) {
        ring_wrapped = true;
    }
    ring_position = (ring_position + length) & (ZORO_LOGGER_RING_SIZE - 1);
    if (ring_wrapped) {
        flush_locked();
    }

    pthread_mutex_unlock(&logger_lock);
    errno = saved_errno;
}

void logger_flush() {
    int saved_errno = errno;
    pthread_mutex_lock(&logger_lock);
    flush_locked();
    pthread_mutex_unlock(&logger_lock);
    errno = saved_errno;
}

void logger_reset_for_test() {
    pthread_mutex_lock(&logger_lock);
    if (log_fd >= 0) {
        close(log_fd);
        log_fd = -1;
    }
    memset(ring, 0, sizeof(ring));
    ring_position = 0;
    ring_wrapped = false;
    written_total = 0;
    history_mode = false;
    pthread_mutex_unlock(&logger_lock);
}
