#include "wex_usb_sharenet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "wex_remote_ctrl_stub.h"
#include "wex_utils.h"
#include "zoro_framework.h"
#include "zoro_log.h"

static const char TUN_PATH[] = "/dev/tun";
static const char INTERFACE_NAME[] = "usbnet0";
static const char INTERFACE_ADDRESS[] = "10.0.2.15";
static const char INTERFACE_NETMASK[] = "255.255.255.0";

enum : unsigned {
    TAP_FLAGS = IFF_TAP | IFF_NO_PI, // 0x1002
};
static_assert(TAP_FLAGS == 0x1002);

// The bridge's descriptors. The interface and the from-host stream are read
// and replaced without a lock; the to-host stream only under to_host_lock,
// which every writer holds for one whole record, so that a record is never
// broken and no writer uses a descriptor that has been closed.
static std::atomic<int> interface_fd{-1};
static std::atomic<int> from_host_fd{-1};
static int to_host_fd = -1;
static pthread_mutex_t to_host_lock = PTHREAD_MUTEX_INITIALIZER;

int wex_usb_sharenet_interface_fd() {
    return interface_fd.load();
}

int wex_usb_sharenet_from_host_fd() {
    return from_host_fd.load();
}

int wex_usb_sharenet_to_host_fd() {
    pthread_mutex_lock(&to_host_lock);
    int fd = to_host_fd;
    pthread_mutex_unlock(&to_host_lock);
    return fd;
}

void wex_usb_sharenet_reset_for_test() {
    interface_fd = -1;
    from_host_fd = -1;
    pthread_mutex_lock(&to_host_lock);
    to_host_fd = -1;
    pthread_mutex_unlock(&to_host_lock);
}

static void put_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t get_le32(const uint8_t *in) {
    return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

// Starts `main(argument)` on a detached thread. Returns 0 or -1 with errno.
static int start_detached(void *(*main)(void *), void *argument) {
    pthread_attr_t attributes;
    int r = pthread_attr_init(&attributes);
    if (r == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        r = pthread_create(&thread, &attributes, main, argument);
        pthread_attr_destroy(&attributes);
    }
    if (r != 0) errno = r;
    return r == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The to-host stream

// Replaces the to-host stream with `fd` (-1: none) and closes the one it
// replaces.
static void set_to_host(int fd) {
    pthread_mutex_lock(&to_host_lock);
    int old = to_host_fd;
    to_host_fd = fd;
    pthread_mutex_unlock(&to_host_lock);
    if (old >= 0 && old != fd) close(old);
}

// Writes one whole record to the to-host stream. A stream whose write fails
// has gone (its host closed it): it is closed and dropped, so that later
// records are not written into nothing. Returns 0, -1 after a failed write,
// or -2 when there is no to-host stream. `log_failure` logs a failed write.
static int write_record(const void *record, int length, void (*log_failure)(int fd, int length)) {
    pthread_mutex_lock(&to_host_lock);
    int fd = to_host_fd;
    if (fd < 0) {
        pthread_mutex_unlock(&to_host_lock);
        return -2;
    }
    int result = 0;
    if (write_some(fd, record, length) != length) {
        log_failure(fd, length);
        close(fd);
        to_host_fd = -1;
        result = -1;
    }
    pthread_mutex_unlock(&to_host_lock);
    return result;
}

static void log_frame_failure(int fd, int) {
    LOG_ERROR("write pkt to pc fail!, remote fd:%d", fd);
}

static void log_framework_failure(int fd, int length) {
    LOG_ERROR("write usb share net pkt to pc fail!, len:%d, remote fd:%d",
              length - 4 - SHARENET_HEADER_SIZE, fd);
}

int send_sharenet_msg(const char *payload, int length, int type) {
    if (wex_usb_sharenet_to_host_fd() < 0) {
        LOG_ERROR("wex usb share net channel is not ready!");
        return -1;
    }
    if (length < 0 || length > SHARENET_RECORD_MAX - SHARENET_HEADER_SIZE) {
        LOG_ERROR("usb share net record too long, len:%d", length);
        return -1;
    }
    int total = 4 + SHARENET_HEADER_SIZE + length;
    uint8_t *record = static_cast<uint8_t *>(malloc((size_t)total + 1));
    if (record == nullptr) {
        LOG_ERROR("unable to malloc usb share net record, len:%d", length);
        return -1;
    }
    snprintf(reinterpret_cast<char *>(record), 5, "%04x", length + SHARENET_HEADER_SIZE);
    put_le32(record + 4, SHARENET_MAGIC);
    put_le32(record + 8, 1);
    put_le32(record + 12, (uint32_t)type);
    put_le32(record + 16, 0);
    if (length > 0) memcpy(record + 4 + SHARENET_HEADER_SIZE, payload, (size_t)length);
    int r = write_record(record, total, log_framework_failure);
    free(record);
    if (r == -2) {
        LOG_ERROR("wex usb share net channel is not ready!");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The interface

void wex_send_to_pc(int interface) {
    // The record's length and the frame go out in one write.
    uint8_t record[4 + SHARENET_FRAME_MAX + 1];
    for (;;) {
        ssize_t n = read(interface, record + 4, SHARENET_FRAME_MAX);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_ERROR("read from usbnet failed!, close usbnet fd:%d", interface);
            int expected = interface;
            interface_fd.compare_exchange_strong(expected, -1);
            close(interface);
            return;
        }
        char length[8];
        snprintf(length, sizeof(length), "%04x", (unsigned)n);
        memcpy(record, length, 4);
        (void)write_record(record, (int)n + 4, log_frame_failure);
    }
}

static void *interface_reader_main(void *argument) {
    wex_send_to_pc((int)(intptr_t)argument);
    return nullptr;
}

int wex_usb_sharenet_adopt_interface(int fd) {
    interface_fd = fd;
    if (start_detached(interface_reader_main, reinterpret_cast<void *>((intptr_t)fd)) != 0) {
        LOG_ERROR("wex usb share net reader start failed, fd: %d", fd);
        interface_fd = -1;
        close(fd);
        return -1;
    }
    return 0;
}

// Sets one address of the interface (SIOCSIFADDR or SIOCSIFNETMASK).
static int set_address(int socket_fd, unsigned long request, const char *text) {
    ifreq request_data = {};
    strncpy(request_data.ifr_name, INTERFACE_NAME, IFNAMSIZ - 1);
    sockaddr_in *address = reinterpret_cast<sockaddr_in *>(&request_data.ifr_addr);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, text, &address->sin_addr);
    return ioctl(socket_fd, request, &request_data);
}

void wex_usb_sharnet_config(int fd) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOG_ERROR("wex_usb_sharnet_enable create socket failed");
        return;
    }
    if (set_address(s, SIOCSIFADDR, INTERFACE_ADDRESS) != 0)
        LOG_ERROR("wex_usb_sharnet_enable set ip failed, device fd = %d", fd);
    if (set_address(s, SIOCSIFNETMASK, INTERFACE_NETMASK) != 0)
        LOG_ERROR("wex_usb_sharnet_enable set ip mask failed, device fd = %d", fd);
    close(s);
}

int wex_usb_sharnet_create() {
    int fd = open(TUN_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("wex open tun device:%s fail!", TUN_PATH);
        return -1;
    }
    ifreq request = {};
    strncpy(request.ifr_name, INTERFACE_NAME, IFNAMSIZ - 1);
    request.ifr_flags = (short)TAP_FLAGS;
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        // A descriptor without an interface reads nothing: there is no bridge.
        LOG_ERROR("wex interface[%s] ioctl TUNSETIFF request failed, device fd = %d",
                  INTERFACE_NAME, fd);
        close(fd);
        return -1;
    }
    if (ioctl(fd, TUNSETPERSIST, 1) != 0)
        LOG_ERROR("wex interface[%s] ioctl TUNSETPERSIST request failed, device fd = %d",
                  INTERFACE_NAME, fd);
    if (wex_usb_sharenet_adopt_interface(fd) != 0) return -1;
    wex_usb_sharnet_config(fd);
    LOG_ERROR("wex usb share net create successed, fd: %d", fd);
    return 0;
}

// ---------------------------------------------------------------------------
// The from-host stream

// Acts on a control record of `length` bytes (at least the header).
static void control_record(const uint8_t *record, int length) {
    uint32_t type = get_le32(record + 8);
    const uint8_t *payload = record + SHARENET_HEADER_SIZE;
    int payload_length = length - SHARENET_HEADER_SIZE;
    switch (type) {
    case 1:
    case 2:
        (void)send_command_to_framework(0, reinterpret_cast<const char *>(payload), payload_length);
        break;
    case 3:
        (void)wex_remote_ctrl_event_proc(payload, (size_t)payload_length);
        break;
    default:
        break;
    }
}

// The from-host stream read through a buffer: the host packs many small
// records (acknowledgements, mostly) into each of its packets, and one read
// takes them all.
struct stream_reader {
    int fd;
    size_t start, end;
    uint8_t data[2 * SHARENET_FRAME_MAX];
};

// Reads exactly `length` bytes into `out` (null: dropped). Returns 0, or -1
// when the stream ends or fails first.
static int reader_take(stream_reader *r, uint8_t *out, size_t length) {
    while (length > 0) {
        if (r->start == r->end) {
            ssize_t n = read(r->fd, r->data, sizeof(r->data));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            r->start = 0;
            r->end = (size_t)n;
        }
        size_t chunk = r->end - r->start < length ? r->end - r->start : length;
        if (out != nullptr) {
            memcpy(out, r->data + r->start, chunk);
            out += chunk;
        }
        r->start += chunk;
        length -= chunk;
    }
    return 0;
}

void wex_send_to_phone(int stream) {
    uint8_t record[SHARENET_FRAME_MAX];
    stream_reader *reader = static_cast<stream_reader *>(calloc(1, sizeof(stream_reader)));
    if (reader == nullptr)
        LOG_ERROR("read from pc data len failed, close remote fd:%d", stream);
    else
        reader->fd = stream;
    while (reader != nullptr) {
        char length_text[5] = {};
        if (reader_take(reader, reinterpret_cast<uint8_t *>(length_text), 4) != 0) {
            LOG_ERROR("read from pc data len failed, close remote fd:%d", stream);
            break;
        }
        int length = hex_value(length_text, 4);
        if (length <= 0) {
            LOG_ERROR("decode data lenth failed, original len str: %s, close remote fd:%d",
                      length_text, stream);
            break;
        }
        if (length > SHARENET_FRAME_MAX) {
            // More than the buffer holds: dropped whole, the bridge goes on.
            LOG_ERROR("share net record too long, len: %d, skipped, remote fd:%d", length, stream);
            if (reader_take(reader, nullptr, (size_t)length) != 0) {
                LOG_ERROR("read from pc data failed, close remote fd:%d, len: %d", stream, length);
                break;
            }
            continue;
        }
        if (reader_take(reader, record, (size_t)length) != 0) {
            LOG_ERROR("read from pc data failed, close remote fd:%d, len: %d", stream, length);
            break;
        }
        if (length >= 4 && get_le32(record) == SHARENET_MAGIC) {
            if (length >= SHARENET_HEADER_SIZE) control_record(record, length);
            continue;
        }
        int interface = interface_fd.load();
        // A frame is one write: the interface takes it whole or not at all.
        if (interface < 0 || write(interface, record, (size_t)length) != length)
            LOG_ERROR("write data to usb share net card failed, net card fd:%d, remote fd:%d, "
                      "len: %d",
                      interface, stream, length);
    }
    // The bridge ends with its from-host stream; a newer "from_pc" stream
    // (another session) and its to-host stream are left alone.
    free(reader);
    int expected = stream;
    if (from_host_fd.compare_exchange_strong(expected, -1)) set_to_host(-1);
    close(stream);
}

static void *from_host_reader_main(void *argument) {
    wex_send_to_phone((int)(intptr_t)argument);
    return nullptr;
}

void usb_sharenet_transport_service(int fd, void *argument) {
    char *direction = static_cast<char *>(argument);
    if (direction == nullptr) {
        close(fd);
        return;
    }
    if (interface_fd.load() < 0) (void)wex_usb_sharnet_create();
    if (strncmp(direction, "from_pc", 7) == 0) {
        // Answered first: the reader owns the stream once it runs.
        send_msg(fd, "OK");
        from_host_fd = fd;
        if (start_detached(from_host_reader_main, reinterpret_cast<void *>((intptr_t)fd)) != 0) {
            LOG_ERROR("wex usb share net reader start failed, fd: %d", fd);
            int expected = fd;
            from_host_fd.compare_exchange_strong(expected, -1);
            close(fd);
        }
    } else if (strncmp(direction, "to_pc", 5) == 0) {
        // Answered before the stream is published: afterwards only whole
        // records go to it.
        send_msg(fd, "OK");
        set_to_host(fd);
    } else {
        send_msg(fd, "NO");
        close(fd);
    }
    free(direction);
}
