#include "transport_usb.h"

#include "transport.h"
#include "usb_linux_client.h"
#include "zoro_log.h"

// A packet is two transfers: the 24-byte header, then the payload (if any).
static int remote_read(apacket *p, Transport *t) {
    uint8_t header[PACKET_HEADER_SIZE];
    if (usb_read(t->usb, header, sizeof(header)) != 0) {
        LOG_ERROR("remote usb: read terminated (message)");
        return -1;
    }
    amessage_decode(header, &p->msg);
    if (check_header(p) != 0) {
        LOG_ERROR("remote usb: check_header failed");
        return -1;
    }
    if (p->msg.data_length != 0 && usb_read(t->usb, p->data, (int)p->msg.data_length) != 0) {
        LOG_ERROR("remote usb: terminated (data)");
        return -1;
    }
    if (check_data(p) != 0) {
        LOG_ERROR("remote usb: check_data failed");
        return -1;
    }
    return 0;
}

// Writes what is left of `p`: the header as one transfer, then the payload
// (if any) as another, so `link_sent` is 0, the header's size or the whole
// packet. Unless `wait`, stops at the first transfer the device cannot take
// now. Returns 1 when the packet is written, 0 when it stopped, -1 after
// logging a failure.
static int write_transfers(apacket *p, Transport *t, bool wait) {
    auto transfer = [&](const void *data, int length) {
        if (!wait) return usb_try_write(t->usb, data, length);
        return usb_write(t->usb, data, length) == 0 ? 1 : -1;
    };
    if (p->link_sent < PACKET_HEADER_SIZE) {
        uint8_t header[PACKET_HEADER_SIZE];
        amessage_encode(&p->msg, header);
        int r = transfer(header, sizeof(header));
        if (r <= 0) {
            if (r < 0) LOG_ERROR("remote usb: 1 - write terminated");
            return r;
        }
        p->link_sent = PACKET_HEADER_SIZE;
    }
    if (p->msg.data_length != 0 && p->link_sent == PACKET_HEADER_SIZE) {
        int r = transfer(p->data, (int)p->msg.data_length);
        if (r <= 0) {
            if (r < 0) LOG_ERROR("remote usb: 2 - write terminated");
            return r;
        }
        p->link_sent += p->msg.data_length;
    }
    return 1;
}

static int remote_write(apacket *p, Transport *t) {
    return write_transfers(p, t, true) == 1 ? 0 : -1;
}

static int remote_try_write(apacket *p, Transport *t) {
    return write_transfers(p, t, false);
}

static int usb_data_port_available(Transport *t) {
    if (!t->peer_data_port) return 0;
    usb_handle *h = t->usb;
    pthread_mutex_lock(&h->lock);
    int available = h->data_port != 0;
    pthread_mutex_unlock(&h->lock);
    return available;
}

static void usb_set_peer_data_port(Transport *t, int supported) {
    t->peer_data_port = supported;
}

static int usb_send_file_to_remote(Transport *t, int fd, int length) {
    return usb_file_send(t->usb, fd, length);
}

static int usb_get_file_from_remote(Transport *t, int fd, int length) {
    return usb_file_recv(t->usb, fd, length);
}

// Both transport threads have ended: the device can be closed and reopened
// for the next connection. The handle itself lives on.
static void usb_close(Transport *t) {
    usb_release(t->usb);
    t->usb = nullptr;
}

static void usb_kick(Transport *t) {
    usb_stop(t->usb);
}

static int usb_transfer_control_op(Transport *t, int value) {
    return usb_transfer_control(t->usb, value);
}

void setup_usb_transport(Transport *t, usb_handle *h, int state) {
    t->remote_read = remote_read;
    t->remote_write = remote_write;
    t->remote_try_write = remote_try_write;
    t->data_port_available = usb_data_port_available;
    t->set_peer_data_port = usb_set_peer_data_port;
    t->send_file_to_remote = usb_send_file_to_remote;
    t->get_file_from_remote = usb_get_file_from_remote;
    t->close = usb_close;
    t->stop = usb_kick;
    t->transfer_control = usb_transfer_control_op;
    t->sync_token = 1;
    t->connection_state = state;
    t->is_network = 0;
    t->usb = h;
    t->peer_data_port = 0;
}
