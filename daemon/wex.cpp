#include "wex.h"

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fdevent.h"
#include "permission.h"
#include "properties.h"
#include "services.h"
#include "sockets.h"
#include "transport.h"
#include "usb_linux_client.h"
#include "wexextend/wex_extend.h"
#include "wexextend/wex_extend_auth.h"
#include "wex_wireless_auth_client.h"
#include "wex_usb_sharenet.h"
#include "zoro_framework.h"
#include "zoro_log.h"

const char *wex_banner_type = "device";
int wex_recovery_mode = 0;

static const char USB_GADGET_PATH[] = "/dev/android_wex";
static const char CDROM_LUN_PATH[] = "/sys/class/android_usb/android0/f_mass_storage/lun/file";

void wex_parse_args(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "recovery") == 0) {
        wex_banner_type = "recovery";
        wex_recovery_mode = 1;
    }
}

void wex_disable_cdrom() {
    char value[PROPERTY_VALUE_MAX];

    property_get("persist.service.cdrom.enable", value, "0");
    if (value[0] != '1') return;

    property_get("ro.product.locale.region", value, "CN");
    if (strncmp(value, "CN", 2) == 0 || strncmp(value, "TW", 2) == 0) return;

    int fd = open(CDROM_LUN_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // An empty medium name ejects the medium; the result does not matter,
    // the property below records that the step has run.
    const char empty = 0;
    if (write(fd, &empty, 1) < 0) {
    }
    close(fd);

    if (property_set("persist.service.cdrom.enable", "0") != 0) LOG_ERROR("disable cdrom error");
}

void wex_main() {
    // Files and directories the daemon creates get exactly the mode asked for.
    umask(0);
    // A peer that went away must give EPIPE, not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    // Before anything can create a Transport: a Transport that stops has its
    // streams closed by the socket module.
    sockets_init();
    // Connections whose peers are slow to answer wake the loop through it.
    if (services_init() != 0) LOG_ERROR("cannot create the connection wake-up channel");
    init_transport_registration();
    // The framework channel listens before the event loop runs; without it
    // every command to the framework fails, and the daemon serves on.
    zoro_socket_init();

    // The host keys of the extended commands, then the wireless keys; each
    // list is loaded once.
    wex_extend_auth_init();
    wex_wireless_auth_init();

    wex_disable_cdrom();
    // The network-sharing interface; a phone without TUN/TAP serves on.
    (void)wex_usb_sharnet_create();

    if (access(USB_GADGET_PATH, F_OK) == 0) {
        usb_init();
    } else {
        // Despite the wording the daemon keeps running: the TCP transport and
        // the framework channel stay available.
        LOG_ERROR("the %s not exist, exit", USB_GADGET_PATH);
    }

    fdevent_run();
    // The loop never returns; reaching this line is a broken invariant.
    abort();
}

enum {
    IDENTITY_ATTEMPTS = 5,
};

apacket *get_apacket() {
    apacket *p = static_cast<apacket *>(malloc(sizeof(apacket)));
    if (p == nullptr) LOG_FATAL("failed to allocate an apacket");
    // The payload is filled by whoever uses the packet.
    memset(p, 0, offsetof(apacket, data));
    return p;
}

void release_apacket(apacket *p) {
    free(p);
}

int check_header(const apacket *p) {
    if (!amessage_magic_ok(&p->msg)) {
        LOG_ERROR(" invalid magic");
        return -1;
    }
    if (p->msg.data_length > MAX_PAYLOAD) {
        LOG_ERROR("data length %d > MAX_PAYLOAD", (int)p->msg.data_length);
        return -1;
    }
    return 0;
}

int check_data(const apacket *p) {
    uint32_t length =
        p->msg.data_length <= (uint32_t)MAX_PAYLOAD ? p->msg.data_length : (uint32_t)MAX_PAYLOAD;
    return packet_checksum(p->data, length) == p->msg.data_checksum ? 0 : -1;
}

void send_connect_banner(Transport *t) {
    apacket *p = get_apacket();
    p->msg.command = A_CNXN;
    p->msg.arg0 = A_VERSION;
    p->msg.arg1 = MAX_PAYLOAD;
    int length =
        snprintf(reinterpret_cast<char *>(p->data), MAX_PAYLOAD, "%s::%s", wex_banner_type, "9");
    p->msg.data_length = (uint32_t)length + 1; // the NUL goes with it
    // The banner tells the host it has been accepted: from now on it may
    // open streams on this Transport.
    t->authorized = 1;
    send_packet(p, t);
}

void handle_online(Transport *) {
    LOG_DEBUG("wex: online");
}

void handle_offline(Transport *t) {
    LOG_DEBUG("wex: offline");
    t->authorized = 0;
    run_disconnect_watches(t);
}

void parse_connect_banner(const char *text, size_t length, Transport *t) {
    char banner[MAX_PAYLOAD + 1];
    if (length > MAX_PAYLOAD) length = MAX_PAYLOAD;
    length = strnlen(text, length);
    memcpy(banner, text, length);
    banner[length] = 0;

    connect_banner fields;
    connect_banner_parse(banner, &fields);

    t->set_peer_data_port(t, fields.version > 8 ? 1 : 0);

    if (t->product == nullptr || strcmp(t->product, fields.product) != 0) {
        char *product = strdup(fields.product);
        if (product == nullptr) LOG_FATAL("no memory");
        free(t->product);
        t->product = product;
    }

    if (strcmp(fields.type, "bootloader") == 0)
        t->connection_state = CS_BOOTLOADER;
    else if (strcmp(fields.type, "device") == 0)
        t->connection_state = CS_DEVICE;
    else if (strcmp(fields.type, "recovery") == 0)
        t->connection_state = CS_RECOVERY;
    else if (strcmp(fields.type, "sideload") == 0)
        t->connection_state = CS_SIDELOAD;
    else
        t->connection_state = CS_HOST;
}

// Makes a new identity, encrypts it with the device's public key and sends
// the ciphertext to the host in a "PERM" packet; up to five attempts. When all
// fail the host gets no answer. The identity is kept on `t`, so that hosts on
// other Transports that connect meanwhile cannot replace it.
static void send_identity_challenge(Transport *t) {
    for (int attempt = 0; attempt < IDENTITY_ATTEMPTS; attempt++) {
        free(t->pending_identity);
        t->pending_identity = nullptr;
        if (generate_permission_identity(&t->pending_identity) <= 0) {
            LOG_ERROR("generate identity failed");
            continue;
        }
        uint8_t *cipher = nullptr;
        int length = encrypt_identity(t->pending_identity, &cipher);
        // The NUL after the ciphertext must fit in the payload as well.
        if (length <= 0 || length >= MAX_PAYLOAD) {
            free(cipher);
            continue;
        }
        apacket *p = get_apacket();
        p->msg.command = A_PERM;
        p->msg.arg0 = A_VERSION;
        p->msg.arg1 = MAX_PAYLOAD;
        memset(p->data, 0, MAX_PAYLOAD);
        memcpy(p->data, cipher, (size_t)length);
        p->msg.data_length = (uint32_t)length + 1;
        free(cipher);
        send_packet(p, t);
        return;
    }
}

// The host's answer to the identity challenge, on any connection state.
static void handle_identity_answer(const apacket *p, Transport *t) {
    if (p->msg.data_length <= PERMISSION_IDENTITY_SIZE || t->pending_identity == nullptr) return;
    if (memcmp(p->data, t->pending_identity, PERMISSION_IDENTITY_SIZE) != 0) return;
    // An answer is good once: the identity travels in plain text, so a copy
    // replayed by someone who watched a network connection must not pass.
    free(t->pending_identity);
    t->pending_identity = nullptr;
    t->identified = 1;
    if (t->is_network) {
        // A network host goes on to the wireless key authentication, which
        // sends the banner itself.
        wex_wireless_auth_start(t);
        return;
    }
    send_connect_banner(t);
}

// Stream packets are served only on a Transport that is online and whose host
// has passed the identity check.
static bool serves_streams(const Transport *t) {
    return t->connection_state != CS_OFFLINE && t->authorized;
}

// The local socket of the stream with local id `id` on `t`, or null. Ids
// are sequential and shared by every Transport, so a stream of another
// Transport is treated exactly as an unknown id: one host can never reach
// another host's streams.
static Socket *find_stream(uint32_t id, const Transport *t) {
    Socket *s = find_socket(id);
    return s != nullptr && s->owner == t ? s : nullptr;
}

static void send_close(Transport *t, uint32_t local_id, uint32_t remote_id) {
    apacket *p = get_apacket();
    p->msg.command = A_CLSE;
    p->msg.arg0 = local_id;
    p->msg.arg1 = remote_id;
    send_packet(p, t);
}

static void send_okay(Transport *t, uint32_t local_id, uint32_t remote_id) {
    apacket *p = get_apacket();
    p->msg.command = A_OKAY;
    p->msg.arg0 = local_id;
    p->msg.arg1 = remote_id;
    send_packet(p, t);
}

// "OPEN": arg0 is the host's stream id, the payload names the service.
static void handle_open(apacket *p, Transport *t) {
    // The name ends at the last payload byte, whatever the host sent there.
    uint32_t end = p->msg.data_length != 0 ? p->msg.data_length - 1 : 0;
    p->data[end] = 0;
    uint32_t remote_id = p->msg.arg0;
    const char *name = reinterpret_cast<const char *>(p->data);

    // A socket connection is answered once its connect has ended.
    if (open_service_socket_later(name, t, remote_id)) return;
    answer_open(open_service_socket(name, t), remote_id, t);
}

void answer_open(Socket *local, uint32_t remote_id, Transport *t) {
    if (local == nullptr) {
        send_close(t, 0, remote_id);
        return;
    }
    Socket *remote = create_remote_socket(remote_id, t);
    if (remote == nullptr) {
        // The stream cannot be paired: the service's end goes, and the host
        // hears the stream was refused.
        local->ops->on_close(local);
        send_close(t, 0, remote_id);
        return;
    }
    local->peer = remote;
    remote->peer = local;
    send_okay(t, local->id, remote_id);
    local->ops->on_ready(local);
}

// "OKAY": arg0 is the host's id, arg1 the local id. The first one for a
// stream the daemon opened pairs it with the host's end.
static void handle_okay(const apacket *p, Transport *t) {
    Socket *s = find_stream(p->msg.arg1, t);
    if (s == nullptr) return;
    if (s->peer == nullptr) {
        Socket *remote = create_remote_socket(p->msg.arg0, t);
        if (remote == nullptr) return;
        s->peer = remote;
        remote->peer = s;
    }
    s->ops->on_ready(s);
}

// "WRTE": the packet goes to the local socket. Returns 1 when the socket
// took it, 0 when the caller still owns it.
static int handle_write(apacket *p, Transport *t) {
    Socket *s = find_stream(p->msg.arg1, t);
    if (s == nullptr) return 0;
    uint32_t remote_id = p->msg.arg0;
    p->fill_len = p->msg.data_length;
    // Written at once: acknowledged now. Otherwise the socket's peer sends
    // the "OKAY" once the data has drained.
    if (s->ops->deliver(s, p) == 0) send_okay(t, s->id, remote_id);
    return 1;
}

void handle_packet(apacket *p, Transport *t) {
    switch (p->msg.command) {
    case A_SYNC:
        // The reading thread's start or stop signal; echoed to the writing
        // thread, which takes it as its go-ahead or its end.
        if (p->msg.arg0 == 0) {
            t->connection_state = CS_OFFLINE;
            handle_offline(t);
        }
        send_packet(p, t);
        return;

    case A_CNXN:
        if (t->connection_state != CS_OFFLINE) {
            t->connection_state = CS_OFFLINE;
            handle_offline(t);
        }
        // A new connection must answer its own challenge.
        t->authorized = 0;
        parse_connect_banner(reinterpret_cast<const char *>(p->data), p->msg.data_length, t);
        handle_online(t);
        send_identity_challenge(t);
        break;

    case A_PERM:
        handle_identity_answer(p, t);
        break;

    case A_OPEN:
        if (serves_streams(t)) handle_open(p, t);
        break;

    case A_OKAY:
        if (serves_streams(t)) handle_okay(p, t);
        break;

    case A_WRTE:
        if (serves_streams(t) && handle_write(p, t)) return;
        break;

    case A_CLSE:
        if (serves_streams(t)) {
            Socket *s = find_stream(p->msg.arg1, t);
            if (s != nullptr) s->ops->on_close(s);
        }
        break;

    default:
        // The extended commands; the extension releases the packet or sends
        // it back.
        handle_extend_packet(p, t);
        return;
    }
    release_apacket(p);
}
