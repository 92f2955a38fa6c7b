// Fuzz target: packets as a link delivers them to the daemon. Each input is
// one connection: a flags byte, then packets (a 24-byte header and the
// payload its length names). Every packet goes through check_header and
// check_data as the reading thread does, then to handle_packet on a
// Transport whose link is a memory buffer. The flags choose whether the peer
// has passed the identity check at the start or after its first "CNXN",
// recovery mode, and whether the harness fixes the checksums so that the
// dispatcher sees more than the checksum test. Services are replaced by a
// recorder that hands out one end of a socket pair, so "OPEN" creates real
// streams and no shell, thread or connection is started. The extension's
// commands (any other command word) go to the extension as on a real link.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fdevent.h"
#include "fuzz_support.h"
#include "identity.h"
#include "permission.h"
#include "services.h"
#include "sockets.h"
#include "transport.h"
#include "wex.h"
#include "wexextend/wex_extend.h"
#include "wex_wireless_auth_client.h"

namespace {

enum : uint8_t {
    FLAG_AUTHORIZED = 0x01,        // streams are served from the start
    FLAG_AUTHORIZE_ON_CNXN = 0x02, // ... or from the first "CNXN" on
    FLAG_RECOVERY = 0x04,
    FLAG_SEAL = 0x08, // the harness computes each payload's checksum
};

Transport *transport;
std::string link_bytes; // what the daemon wrote to the link
int wake_fd = -1;       // written to make one loop pass return at once
fdevent wake_event;
fdevent queue_event; // the writing thread's end of the Transport's socket pair

// The memory link: every packet is taken at once.
int memory_try_write(apacket *p, Transport *) {
    uint8_t header[PACKET_HEADER_SIZE];
    amessage_encode(&p->msg, header);
    if (link_bytes.size() > (1u << 20)) link_bytes.clear();
    link_bytes.append(reinterpret_cast<char *>(header), sizeof(header));
    link_bytes.append(reinterpret_cast<char *>(p->data), p->msg.data_length);
    p->link_sent = PACKET_HEADER_SIZE + p->msg.data_length;
    return 1;
}

int no_data_port(Transport *) {
    return 0;
}

void record_data_port(Transport *t, int supported) {
    t->peer_data_port = supported;
}

// Packets queued for the writing thread (the "SYNC" echoes) are dropped, as
// a writing thread would after writing them.
void drain_queue(int fd, unsigned, void *) {
    for (;;) {
        apacket *p = nullptr;
        ssize_t n = recv(fd, &p, sizeof(p), MSG_DONTWAIT);
        if (n != (ssize_t)sizeof(p)) return;
        if (p != nullptr) {
            release_apacket(p);
            __atomic_sub_fetch(&transport->write_pending, 1, __ATOMIC_RELEASE);
        }
    }
}

// No reading thread writes to the main thread's end; the registration only
// gives the extension's pause a record to hold back.
void main_end_handler(int, unsigned, void *) {}

void wake_handler(int fd, unsigned, void *) {
    char buffer[64];
    while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

// Every service "opens": the stream gets one end of a socket pair whose
// other end is closed, so the stream ends on its first loop pass.
int record_service(const service_row *, const char *, Transport *) {
    int fds[2];
    fuzz_socketpair(fds);
    close(fds[1]);
    return fds[0];
}

// Runs loop passes until every stream is gone, then waits out a pause of
// the extension (its timer ends it within a second). Bounded.
void settle() {
    for (int pass = 0; pass < 64; pass++) {
        if (socket_list_count_for_test() == 0 && closing_list_count_for_test() == 0) break;
        char byte = 0;
        (void)!write(wake_fd, &byte, 1);
        fdevent_run_once();
    }
    for (int pass = 0; pass < 8 && extend_pauses_for_test() > 0; pass++)
        fdevent_run_once();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    static std::string scratch = fuzz_scratch_dir("packet");
    const char *dir = scratch.c_str();
    char err[256];
    if (identity_keygen(dir, err, sizeof(err)) != 0) {
        fprintf(stderr, "identity_keygen: %s\n", err);
        abort();
    }
    permission_set_roots(dir, dir);
    std::string keys = std::string(dir) + "/wireless_keys";
    wex_wireless_auth_set_key_file_for_test(strdup(keys.c_str()));
    services_set_recorder_for_test(record_service);
    sockets_init();
    fdevent_subproc_setup();

    transport = static_cast<Transport *>(calloc(1, sizeof(Transport)));
    int fds[2];
    fuzz_socketpair(fds);
    transport->pair_fd = fds[0];
    transport->thread_fd = fds[1];
    transport->serial = strdup("fuzz");
    transport->remote_try_write = memory_try_write;
    transport->data_port_available = no_data_port;
    transport->set_peer_data_port = record_data_port;
    transport->writer_active = 1;
    transport->ref_count = 2;
    transport->peer_data_port = -1;
    pthread_mutex_init(&transport->write_lock, nullptr);
    transport->disconnect_watches.next = &transport->disconnect_watches;
    transport->disconnect_watches.prev = &transport->disconnect_watches;
    fdevent_register(&transport->event, transport->pair_fd, main_end_handler, nullptr);
    fdevent_register(&queue_event, transport->thread_fd, drain_queue, nullptr);
    fdevent_add_interest(&queue_event, EV_READ);

    fuzz_socketpair(fds);
    wake_fd = fds[0];
    fdevent_register(&wake_event, fds[1], wake_handler, nullptr);
    fdevent_add_interest(&wake_event, EV_READ);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    uint8_t flags = in.byte();
    wex_recovery_mode = (flags & FLAG_RECOVERY) != 0;
    transport->connection_state = CS_OFFLINE;
    transport->authorized = (flags & FLAG_AUTHORIZED) != 0;
    transport->failed_auth_count = 0;

    while (in.size >= PACKET_HEADER_SIZE) {
        apacket *p = get_apacket();
        uint8_t header[PACKET_HEADER_SIZE];
        in.take(header, sizeof(header));
        amessage_decode(header, &p->msg);
        if (check_header(p) != 0 || in.size < p->msg.data_length) {
            // The reading thread stops at a bad header or a short payload.
            release_apacket(p);
            break;
        }
        in.take(p->data, p->msg.data_length);
        if (flags & FLAG_SEAL) p->msg.data_checksum = packet_checksum(p->data, p->msg.data_length);
        if (check_data(p) != 0) {
            release_apacket(p);
            break;
        }
        bool cnxn = p->msg.command == A_CNXN;
        handle_packet(p, transport);
        if (cnxn && (flags & FLAG_AUTHORIZE_ON_CNXN)) transport->authorized = 1;
    }

    // The link goes down: the reading thread's stop "SYNC".
    apacket *stop = get_apacket();
    stop->msg.command = A_SYNC;
    handle_packet(stop, transport);
    settle();
    drain_queue(transport->thread_fd, EV_READ, nullptr);
    link_bytes.clear();
    return 0;
}
