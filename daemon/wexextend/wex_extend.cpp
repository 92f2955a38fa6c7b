#include "wex_extend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fdevent.h"
#include "properties.h"
#include "transport.h"
#include "wex_extend_auth.h"
#include "wex_wireless_auth_client.h"
#include "zoro_log.h"

static const char USB_CONFIG_PROPERTY[] = "persist.sys.usb.config";
static const char *const BANNER_PROPERTIES[] = {"ro.product.name", "ro.product.model",
                                                "ro.product.device"};

typedef void (*send_token_fn)(Transport *t);

// A Transport whose next token is held back after too many failures. While
// it waits, the loop does not read the Transport's packets, so the host sees
// exactly what it would see if the daemon slept: the token comes a second
// late and everything it sent meanwhile is handled after it.
struct auth_pause {
    auth_pause *next;
    Transport *t;
    send_token_fn send_token;
    fdevent *timer;
    transport_watch watch; // ends the pause if the Transport goes away
};

// Pauses in progress; main thread.
static auth_pause *pauses;

static void end_pause(auth_pause *pause) {
    for (auth_pause **at = &pauses; *at != nullptr; at = &(*at)->next) {
        if (*at == pause) {
            *at = pause->next;
            break;
        }
    }
    remove_disconnect_watch(pause->t, &pause->watch);
    fdevent_destroy(pause->timer);
    free(pause);
}

static void pause_elapsed(int fd, unsigned events, void *context) {
    if (!(events & EV_READ)) return;
    uint64_t expirations;
    if (read(fd, &expirations, sizeof(expirations)) < 0) {
        // A spurious wake-up: the timer has not expired yet.
        return;
    }
    auth_pause *pause = static_cast<auth_pause *>(context);
    Transport *t = pause->t;
    send_token_fn send_token = pause->send_token;
    end_pause(pause);
    // The token goes out before any packet the host sent during the pause is
    // read.
    send_token(t);
    fdevent_add_interest(&t->event, EV_READ);
}

// Disconnect watch of a paused Transport. Going offline does not end the
// pause (the token still follows); removal does, since the record is about to
// be freed. A Transport being removed has already left the loop, which the
// removal marks by clearing pair_fd.
static void pause_transport_gone(void *context, Transport *t) {
    if (t->pair_fd < 0) end_pause(static_cast<auth_pause *>(context));
}

// Sends the next token after the pause. Should the timer not be available,
// the whole daemon waits instead, which throttles the host the same way.
static void send_token_later(Transport *t, send_token_fn send_token) {
    auth_pause *pause = static_cast<auth_pause *>(calloc(1, sizeof(auth_pause)));
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec when = {};
    when.it_value.tv_sec = EXTEND_PAUSE_SECONDS;
    if (pause == nullptr || fd < 0 || timerfd_settime(fd, 0, &when, nullptr) != 0 ||
        (pause->timer = fdevent_create(fd, pause_elapsed, pause)) == nullptr) {
        LOG_ERROR("cannot hold back the token of %s alone", t->serial);
        if (fd >= 0) close(fd);
        free(pause);
        sleep(EXTEND_PAUSE_SECONDS);
        send_token(t);
        return;
    }
    LOG_DEBUG("%s: %u consecutive failed signatures, next token in %d s", t->serial,
              t->failed_auth_count, EXTEND_PAUSE_SECONDS);
    pause->t = t;
    pause->send_token = send_token;
    pause->watch.callback = pause_transport_gone;
    pause->watch.context = pause;
    add_disconnect_watch(t, &pause->watch);
    pause->next = pauses;
    pauses = pause;
    fdevent_add_interest(pause->timer, EV_READ);
    fdevent_remove_interest(&t->event, EV_READ);
}

// A signature did not verify: count it and send a new token, a second late
// from the twelfth consecutive failure on.
static void signature_failed(Transport *t, send_token_fn send_token) {
    uint32_t before = t->failed_auth_count++;
    if (before >= EXTEND_FAILURES_BEFORE_PAUSE)
        send_token_later(t, send_token);
    else
        send_token(t);
}

// Switches the platform's own debug function on by adding it to the USB
// configuration, unless the configuration is empty or names it already.
static void enable_usb_debug_function() {
    char value[PROPERTY_VALUE_MAX];
    property_get(USB_CONFIG_PROPERTY, value, "");
    if (value[0] == 0 || strstr(value, "adb") != nullptr) return;
    char updated[PROPERTY_VALUE_MAX + 8];
    snprintf(updated, sizeof(updated), "%s,adb", value);
    if (property_set(USB_CONFIG_PROPERTY, updated) != 0)
        LOG_ERROR("cannot set %s to %s", USB_CONFIG_PROPERTY, updated);
}

void send_auth_request(Transport *t) {
    LOG_DEBUG("Calling send_auth_request\n");
    size_t ret = wex_extend_auth_generate_token(t->token, sizeof(t->token));
    if (ret != sizeof(t->token)) {
        LOG_ERROR("Error generating token ret=%d\n", (int)ret);
        return;
    }
    apacket *p = get_apacket();
    p->msg.command = EXT_AUTH;
    p->msg.arg0 = AUTH_TYPE_TOKEN;
    p->msg.arg1 = 0;
    memcpy(p->data, t->token, sizeof(t->token));
    p->msg.data_length = sizeof(t->token);
    send_packet(p, t);
}

void send_connect(Transport *t) {
    LOG_DEBUG("Calling send_connect \n");
    apacket *p = get_apacket();
    char *banner = reinterpret_cast<char *>(p->data);
    // Three properties of at most 91 characters and their names fit easily.
    size_t length = (size_t)snprintf(banner, MAX_PAYLOAD, "%s::", "device");
    for (const char *name : BANNER_PROPERTIES) {
        char value[PROPERTY_VALUE_MAX];
        property_get(name, value, "");
        length += (size_t)snprintf(banner + length, MAX_PAYLOAD - length, "%s=%s;", name, value);
    }
    p->msg.command = EXT_CNXN;
    p->msg.arg0 = EXT_CNXN_VERSION;
    p->msg.arg1 = EXT_CNXN_MAX_PAYLOAD;
    p->msg.data_length = (uint32_t)length + 1; // the NUL goes with it
    send_packet(p, t);
}

void handle_extend_online(Transport *t) {
    LOG_DEBUG("adb: online\n");
    send_connect(t);
}

void handle_extend_offline(Transport *t) {
    t->connection_state = CS_OFFLINE;
    t->authorized = 0;
    LOG_DEBUG("adb: offline\n");
    run_disconnect_watches(t);
}

static void handle_auth(const apacket *p, Transport *t) {
    if (p->msg.arg0 != AUTH_TYPE_SIGNATURE) return;
    if (!wex_extend_auth_verify(t->token, p->data, p->msg.data_length)) {
        signature_failed(t, send_auth_request);
        return;
    }
    handle_extend_online(t);
    t->failed_auth_count = 0;
    enable_usb_debug_function();
}

static void handle_wireless_auth(const apacket *p, Transport *t) {
    switch (p->msg.arg0) {
    case AUTH_TYPE_SIGNATURE:
        // Checked first: a peer that has not answered the identity challenge
        // has no token to sign, and must not make the main thread try its
        // signature against every stored key.
        if (!wex_wireless_auth_pending(t)) {
            LOG_DEBUG("wireless signature from a host without identity check dropped");
            return;
        }
        if (!wex_wireless_auth_verify(t->token, p->data, p->msg.data_length)) {
            signature_failed(t, wex_wireless_send_auth_request);
            return;
        }
        wex_wireless_auth_accept(t);
        t->failed_auth_count = 0;
        return;
    case AUTH_TYPE_PUBLIC_KEY:
        write_public_key(reinterpret_cast<const char *>(p->data), p->msg.data_length, t);
        return;
    default:
        return;
    }
}

void handle_extend_packet(apacket *p, Transport *t) {
    uint32_t command = p->msg.command;
    LOG_DEBUG("handle_extend_packet() %c%c%c%c\n", (int)(command & 0xFF),
              (int)((command >> 8) & 0xFF), (int)((command >> 16) & 0xFF), (int)(command >> 24));
    switch (command) {
    case EXT_SYNC:
        if (p->msg.arg0 == 0) handle_extend_offline(t);
        // The echo belongs to the Transport from here on.
        send_packet(p, t);
        return;
    case EXT_CNXN:
        if (t->connection_state != CS_OFFLINE) handle_extend_offline(t);
        // The host's banner is not read.
        send_auth_request(t);
        break;
    case EXT_AUTH:
        handle_auth(p, t);
        break;
    case EXT_WAUTH:
        handle_wireless_auth(p, t);
        break;
    default:
        LOG_DEBUG("handle_extend_packet: what is %08x?!\n", command);
        break;
    }
    release_apacket(p);
}

int extend_pauses_for_test() {
    int count = 0;
    for (auth_pause *pause = pauses; pause != nullptr; pause = pause->next)
        count++;
    return count;
}
