/*
 * Runs the phone's file-sync protocol over wex streams. Several sync streams share one carrier
 * (wex_sync_conn), and whichever waiting thread finds no other reader receives packets for all of
 * them and files each payload in its stream's inbox under the carrier lock. Writes gather bytes
 * into one "WRTE" and send it only after the previous one was acknowledged. Reads take payloads
 * from the inbox and acknowledge each as it is taken. On top of this sit stat, list, push and
 * pull. File contents travel either as "DATA" records in the stream or through a data port, chosen
 * once per carrier by a probe. The order is: wex_sync_conn_new, then wex_sync_open for each
 * stream, then requests, then wex_sync_close or wex_sync_abort; the carrier is freed last, since
 * every stream points into it.
 */
#include "wex_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host_util.h"
#include "packet_format.h"
#include "usb_link.h"

namespace {

// Packs four letters little-endian, so the value written with put_le32 puts them on the wire in
// reading order: for "LIST", 'L' goes in the low byte and 'T' in the high byte. The uint8_t cast
// keeps a byte above 127 from sign-extending into the higher bytes.
constexpr uint32_t id_of(const char (&text)[5]) {
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 |
           (uint32_t)(uint8_t)text[2] << 16 | (uint32_t)(uint8_t)text[3] << 24;
}

// These values are compared with get_le32 of a record's first four bytes and written with
// put_record.
enum : uint32_t {
    ID_LIST = id_of("LIST"),
    ID_STAT = id_of("STAT"),
    ID_NEST = id_of("NEST"),
    ID_SEND = id_of("SEND"),
    ID_RECV = id_of("RECV"),
    ID_QUIT = id_of("QUIT"),
    ID_DENT = id_of("DENT"),
    ID_DONE = id_of("DONE"),
    ID_DATA = id_of("DATA"),
    ID_OKAY = id_of("OKAY"),
    ID_FAIL = id_of("FAIL"),
};

// Checked against the path, or the whole "path,mode[,size]" request; longer ones are refused
// locally with 1 before anything is sent.
constexpr size_t PATH_LIMIT = 1024;                          // longest path in a request
constexpr size_t DATA_LIMIT = 65536;                         // largest "DATA" payload
constexpr size_t RECORD_SIZE = 8;                            // id and length
constexpr uint64_t DATA_PORT_LIMIT = WEX_SYNC_DATA_PORT_MAX; // the phone's transfers take an int
// Latency with which a thread that is not the reader notices its extra descriptor.
constexpr int SLICE_MS = 20; // how often a waiting thread looks around
// Interval between progress reports during a data-port transfer.
constexpr int PROGRESS_MS = 100;

// Accepts a null `err` or a zero `errlen` and does nothing then; longer texts are cut by snprintf.
void set_error(char *err, size_t errlen, const std::string &text) {
    if (err != nullptr && errlen > 0) snprintf(err, errlen, "%s", text.c_str());
}

// One stream as the carrier sees it; guarded by the carrier's lock.
struct stream_state {
    // Taken from the carrier's next_id, which is never reused, so a late packet for a forgotten
    // stream cannot reach a new one.
    uint32_t local_id = 0;
    // The phone's id, taken from arg0 of the "OKAY" that accepts the "OPEN".
    uint32_t remote_id = 0;
    bool open = false;                      // the phone accepted the "OPEN"
    bool closed = false;                    // the phone closed it (or refused it)
    // Cleared by any "OKAY" after the stream opened; set by send_out before its "WRTE".
    bool awaiting_ack = false;              // a "WRTE" waits for its "OKAY"
    // Copies of the phone's payloads; they stay readable after "CLSE" or after the carrier dies.
    std::deque<std::vector<uint8_t>> inbox; // payloads not taken yet
};

} // namespace

// The carrier: one wex connection shared by every sync stream opened on it, with the receiving
// done by whichever thread is waiting.
struct wex_sync_conn {
    wex_conn *c = nullptr;
    int timeout_ms = 0;

    std::mutex lock; // guards everything below but the two other locks
    // Notified after each receive attempt, so waiters recheck their conditions and one of them can
    // take over reading.
    std::condition_variable changed;
    bool receiving = false; // a thread is reading packets for everyone
    // Sticky: once set, every wait that is not already satisfied fails with EPIPE, and failure()
    // reports why_dead.
    bool dead = false;
    std::string why_dead;
    // Maps local ids to stream_state objects owned by their wex_sync; an entry must be erased
    // before its owner is freed.
    std::map<uint32_t, stream_state *> streams;
    uint32_t next_id = 1;
    int data_port = -1; // learnt by the first stream: 1, 0, or -1 unknown

    // Separate from `lock`, so sending never waits for the thread blocked in receiving.
    std::mutex send_lock;     // a packet's two transfers stay together
    std::mutex dataport_lock; // one whole-file transfer at a time
    // Only the thread that set `receiving` touches it, and it is read back under `lock` in
    // dispatch.
    wex_packet packet;        // the receiving thread's buffer
};

// One sync stream. It is heap-allocated and never moved, since the carrier's map holds the address
// of `st`.
struct wex_sync {
    wex_sync_conn *m = nullptr;
    stream_state st;
    // Copied from the carrier when the stream opens, so every transfer on this stream uses one
    // mode.
    bool data_port = false;
    // Filled by wex_sync_write and sent as a "WRTE" when full, on flush, or before a read.
    uint8_t out[MAX_PAYLOAD]; // bytes gathered for the next "WRTE"
    size_t out_len = 0;
    std::vector<uint8_t> in; // the payload being read
    size_t in_pos = 0;
    // Sized in wex_sync_open to RECORD_SIZE + DATA_LIMIT, so a "DATA" header and a full payload
    // sit contiguously.
    std::vector<uint8_t> buffer; // a "DATA" record
};

namespace {

// Hands one packet to its stream. Carrier lock held.
void dispatch(wex_sync_conn *m, const wex_packet &p) {
    // arg1 of the phone's packets is the host's local id; packets for unknown or forgotten streams
    // are dropped.
    auto found = m->streams.find(p.msg.arg1);
    if (found == m->streams.end()) return;
    stream_state *st = found->second;
    switch (p.msg.command) {
    // The first "OKAY" accepts the "OPEN"; later ones acknowledge this stream's "WRTE".
    case A_OKAY:
        if (!st->open && !st->closed) {
            st->open = true;
            st->remote_id = p.msg.arg0;
        } else {
            st->awaiting_ack = false;
        }
        break;
    case A_WRTE:
        // Payloads that arrive before acceptance or after close are dropped. The "OKAY" for each
        // one is sent by wex_sync_read when it is taken, not here.
        if (st->open && !st->closed) st->inbox.emplace_back(p.data, p.data + p.msg.data_length);
        break;
    // Marks both a refusal (before any "OKAY") and the end of an open stream; queued payloads
    // stay.
    case A_CLSE:
        st->closed = true;
        break;
    default:
        break;
    }
}

enum wait_result { WAIT_DONE, WAIT_FD_READY, WAIT_FAILED };

// Waits until `ready()` holds, or `extra_fd` (when not -1) is readable,
// receiving packets for every stream meanwhile. The carrier lock is held on
// entry and on return. WAIT_FAILED sets errno: ETIMEDOUT after the
// carrier's timeout, EPIPE once the connection has gone.
template <typename Ready>
wait_result wait_until(wex_sync_conn *m, std::unique_lock<std::mutex> &g, Ready ready,
                       int extra_fd = -1) {
    // The deadline is fixed on entry, so packets for other streams do not extend it: with a 5000
    // ms timeout, the wait fails with ETIMEDOUT after 5 s however busy the link is.
    int64_t deadline = host_util_now_ms() + m->timeout_ms;
    for (;;) {
        // Checked before `dead`, so a condition already met still succeeds on a dead carrier and
        // queued data can be drained.
        if (ready()) return WAIT_DONE;
        if (m->dead) {
            errno = EPIPE;
            return WAIT_FAILED;
        }
        int64_t left = deadline - host_util_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return WAIT_FAILED;
        }
        // Only one thread receives at a time; the others sleep in SLICE_MS steps and check
        // `extra_fd` with a zero-timeout poll.
        if (m->receiving) {
            // Another thread reads packets; look at the extra descriptor now
            // and then.
            m->changed.wait_for(g, std::chrono::milliseconds(SLICE_MS));
            if (extra_fd >= 0) {
                pollfd p = {extra_fd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) return WAIT_FD_READY;
            }
            continue;
        }
        // The flag is set under the lock and the lock is then dropped, so other threads can take
        // inbox data and send while this one blocks in poll and wex_recv.
        m->receiving = true;
        g.unlock();
        pollfd fds[2] = {{wex_fd(m->c), POLLIN, 0}, {extra_fd, POLLIN, 0}};
        // Capped at one second so the deadline and `dead` are rechecked. With `extra_fd` at -1,
        // only the connection is polled.
        int n = poll(fds, extra_fd >= 0 ? 2 : 1, (int)std::min<int64_t>(left, 1000));
        // Stays -2 when the poll timed out or only the extra descriptor was ready; the carrier
        // state is then left alone.
        int r = -2; // nothing received
        int saved = 0;
        if (n > 0 && fds[0].revents != 0) {
            r = wex_recv(m->c, &m->packet, m->timeout_ms);
            // errno is saved before relocking, since lock and notify calls may change it.
            saved = errno;
        }
        g.lock();
        m->receiving = false;
        if (r == 1) {
            dispatch(m, m->packet);
        } else if (r == 0) {
            m->dead = true;
            m->why_dead = "the phone closed the connection";
        } else if (r == -1) {
            m->dead = true;
            m->why_dead = std::string("cannot receive from the phone: ") + strerror(saved);
        }
        m->changed.notify_all();
        // Reported after any packet was dispatched, without checking ready() again, so the caller
        // decides which event to serve.
        if (n > 0 && extra_fd >= 0 && fds[1].revents != 0) return WAIT_FD_READY;
    }
}

int send_packet(wex_sync_conn *m, uint32_t command, uint32_t arg0, uint32_t arg1, const void *data,
                size_t len) {
    // Keeps the header and payload transfers of one packet from interleaving with another thread's
    // packet.
    std::lock_guard<std::mutex> g(m->send_lock);
    return wex_send(m->c, command, arg0, arg1, data, len);
}

// The reason for the last failure of `s`.
std::string failure(wex_sync_conn *m, int error) {
    std::lock_guard<std::mutex> g(m->lock);
    // A dead carrier's reason takes precedence over the errno passed in.
    if (m->dead) return m->why_dead;
    if (error == ETIMEDOUT) return "no answer from the phone";
    if (error == EPIPE) return "the phone closed the stream";
    return strerror(error);
}

// Registers a stream and opens the service `name` on it. Returns 1 when the
// phone accepted, 0 when it refused, -1 on failure (errno).
int open_stream(wex_sync_conn *m, stream_state *st, const char *name) {
    {
        // Registered before the "OPEN" is sent, so a reply dispatched by another thread finds the
        // stream. It stays registered on every return, so callers call forget_stream.
        std::lock_guard<std::mutex> g(m->lock);
        st->local_id = m->next_id++;
        m->streams[st->local_id] = st;
    }
    // The name travels with its NUL: "sync:" becomes 6 bytes.
    std::string text = std::string(name) + '\0';
    if (text.size() > MAX_PAYLOAD) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (send_packet(m, A_OPEN, st->local_id, 0, text.data(), text.size()) != 0) return -1;
    std::unique_lock<std::mutex> g(m->lock);
    // Either an "OKAY" (accepted) or a "CLSE" (refused) ends the wait.
    if (wait_until(m, g, [&] { return st->open || st->closed; }) == WAIT_FAILED) return -1;
    return st->open ? 1 : 0;
}

void forget_stream(wex_sync_conn *m, stream_state *st) {
    // After this, packets for the id are dropped; it must come before the stream_state is freed.
    std::lock_guard<std::mutex> g(m->lock);
    m->streams.erase(st->local_id);
}

// Sends the gathered bytes as one "WRTE", after the previous one was
// acknowledged.
int send_out(wex_sync *s) {
    // With nothing gathered no packet goes out, so the flush before each read costs nothing.
    if (s->out_len == 0) return 0;
    wex_sync_conn *m = s->m;
    {
        std::unique_lock<std::mutex> g(m->lock);
        // Keeps one "WRTE" in flight: waits for the previous acknowledgment, or fails on a closed
        // stream.
        if (wait_until(m, g, [&] { return !s->st.awaiting_ack || s->st.closed; }) == WAIT_FAILED)
            return -1;
        if (s->st.closed) {
            errno = EPIPE;
            return -1;
        }
        // Set under the lock before sending. If it were set after, an acknowledgment dispatched in
        // between would be lost and the next send_out would wait until timeout.
        s->st.awaiting_ack = true;
    }
    size_t len = s->out_len;
    // Emptied before the send, so the gathered bytes are gone even when sending fails.
    s->out_len = 0;
    return send_packet(m, A_WRTE, s->st.local_id, s->st.remote_id, s->out, len);
}

void put_record(uint8_t *out, uint32_t id, uint32_t value) {
    put_le32(out, id);
    put_le32(out + 4, value);
}

int write_record(wex_sync *s, uint32_t id, uint32_t value) {
    uint8_t record[RECORD_SIZE];
    put_record(record, id, value);
    return wex_sync_write(s, record, sizeof(record));
}

// Gathers the record and then the path without its NUL: STAT of "/sdcard" gives "STAT", 7, then 7
// bytes. Nothing is sent until a flush or a read.
int write_request(wex_sync *s, uint32_t id, const std::string &path) {
    if (write_record(s, id, (uint32_t)path.size()) != 0) return -1;
    return wex_sync_write(s, path.data(), path.size());
}

// Reads one 8-byte record. Returns 0, or -1 (errno; EPIPE when the stream
// ended first).
int read_record(wex_sync *s, uint32_t *id, uint32_t *value) {
    uint8_t record[RECORD_SIZE];
    ssize_t n = wex_sync_read(s, record, sizeof(record));
    if (n < 0) return -1;
    // wex_sync_read returns fewer bytes only when the phone closed the stream.
    if (n != (ssize_t)sizeof(record)) {
        errno = EPIPE;
        return -1;
    }
    *id = get_le32(record);
    *value = get_le32(record + 4);
    return 0;
}

// Takes the text of a "FAIL" of `length` bytes into `err`. Returns 1, or -1
// when the stream failed.
int read_fail(wex_sync *s, uint32_t length, char *err, size_t errlen) {
    // Bounded before the allocation, so a corrupt length cannot make the host allocate gigabytes.
    if (length > DATA_LIMIT) {
        set_error(err, errlen, "the phone sent a malformed failure record");
        return -1;
    }
    std::string text(length, '\0');
    ssize_t n = wex_sync_read(s, text.data(), length);
    if (n != (ssize_t)length) {
        set_error(err, errlen, failure(s->m, n < 0 ? errno : EPIPE));
        return -1;
    }
    set_error(err, errlen, text);
    return 1;
}

// Reads the answer to a push or a one-record reply: 0 for "OKAY" (its
// value in `*value`), 1 for "FAIL", -1 otherwise.
int read_status(wex_sync *s, uint32_t *value, char *err, size_t errlen) {
    uint32_t id, v;
    if (read_record(s, &id, &v) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    if (id == ID_OKAY) {
        if (value != nullptr) *value = v;
        return 0;
    }
    // Yields 1 with the phone's text, or -1 when the text could not be read.
    if (id == ID_FAIL) return read_fail(s, v, err, errlen);
    set_error(err, errlen, "unexpected answer from the phone");
    return -1;
}

// A "FAIL" that the phone gave because it read a refused push's records as
// requests: the push itself got no answer.
int explain_refusal(int result, char *err, size_t errlen) {
    // Only these two texts are rewritten; any other "FAIL" text passes through unchanged.
    if (result == 1 && err != nullptr &&
        (strcmp(err, "unknown command") == 0 || strcmp(err, "invalid namelen") == 0))
        set_error(err, errlen, "refused by the phone (outside its storage?)");
    return result;
}

// Reports the position of a file that another part of the program moves
// bytes into or out of, while a data-port transfer runs.
class progress_ticker {
  public:
    // Starts no thread when there is no callback or the descriptor cannot seek (a pipe, for
    // instance), so such transfers get no intermediate reports.
    progress_ticker(int fd, wex_sync_progress_fn progress, void *context)
        : fd_(fd), progress_(progress), context_(context) {
        if (progress_ == nullptr) return;
        // Positions are reported relative to this offset, so a file written from offset 100
        // reports 0 at the start.
        start_ = lseek(fd_, 0, SEEK_CUR);
        if (start_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    // Joins the thread, so no callback runs after the destructor returns and before the caller
    // reports the final size.
    ~progress_ticker() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    progress_ticker(const progress_ticker &) = delete;
    progress_ticker &operator=(const progress_ticker &) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> g(lock_);
        // The predicate form returns true only once stop_ is set, so each timeout gives one report
        // every PROGRESS_MS.
        while (
            !wake_.wait_for(g, std::chrono::milliseconds(PROGRESS_MS), [this] { return stop_; })) {
            off_t at = lseek(fd_, 0, SEEK_CUR);
            // Skips a tick when lseek fails or the position is below the start.
            if (at >= start_) progress_(context_, (uint64_t)(at - start_));
        }
    }
    int fd_;
    wex_sync_progress_fn progress_;
    void *context_;
    off_t start_ = -1;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The data port for one transfer: the process's threads take it one at a
// time, and through the host server it is borrowed from the server.
class dataport_lease {
  public:
    // Locks dataport_lock for the lease's whole life. Members are destroyed in reverse order, so
    // the link is released in the destructor body before the lock is dropped.
    explicit dataport_lease(wex_sync_conn *m) : m_(m), hold_(m->dataport_lock) {}
    // Called even when take() failed or never ran, with a null link.
    ~dataport_lease() { wex_dataport_release(m_->c, link_); }
    dataport_lease(const dataport_lease &) = delete;
    dataport_lease &operator=(const dataport_lease &) = delete;
    // The link to use, or null with the reason in `err`.
    usb_link *take(char *err, size_t errlen) {
        link_ = wex_dataport_acquire(m_->c, m_->timeout_ms, err, errlen);
        return link_;
    }

  private:
    wex_sync_conn *m_;
    std::lock_guard<std::mutex> hold_;
    usb_link *link_ = nullptr;
};

// Learns whether the phone moves file contents through the data port: a
// pull of /dev/null answers "OKAY" with size 0 there and "DONE" in the
// stream. Returns 1, 0, or -1 on failure.
int probe_data_port(wex_sync *s, char *err, size_t errlen) {
    // The request is flushed here because the answer is read with read_record, whose wex_sync_read
    // would flush anyway; the explicit flush makes a send error surface as the write's failure.
    if (write_request(s, ID_RECV, "/dev/null") != 0 || wex_sync_flush(s) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    uint32_t id, value;
    if (read_record(s, &id, &value) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    // In data-port mode "OKAY" is the whole answer, since a size of 0 sends nothing through the
    // port.
    if (id == ID_OKAY) return 1;
    if (id == ID_DONE) return 0;
    if (id == ID_FAIL) {
        // No /dev/null to tell by; the stream is the safe guess.
        char text[256];
        // The text is read and dropped to keep the stream in step; stream mode is assumed.
        return read_fail(s, value, text, sizeof(text)) < 0 ? -1 : 0;
    }
    set_error(err, errlen, "unexpected answer from the phone");
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------

wex_sync_conn *wex_sync_conn_new(wex_conn *c, int timeout_ms) {
    // Returns null when allocation fails.
    wex_sync_conn *m = new (std::nothrow) wex_sync_conn;
    if (m == nullptr) return nullptr;
    m->c = c;
    m->timeout_ms = timeout_ms;
    return m;
}

// Must come after every stream on the carrier was closed or aborted, since each points into it.
void wex_sync_conn_free(wex_sync_conn *m) {
    delete m;
}

wex_sync *wex_sync_open(wex_sync_conn *m, char *err, size_t errlen) {
    wex_sync *s = new (std::nothrow) wex_sync;
    if (s == nullptr) {
        set_error(err, errlen, "out of memory");
        return nullptr;
    }
    s->m = m;
    s->buffer.resize(RECORD_SIZE + DATA_LIMIT);
    // The stream is registered even when opening fails, hence forget_stream before delete.
    int opened = open_stream(m, &s->st, "sync:");
    if (opened <= 0) {
        set_error(err, errlen,
                  opened == 0 ? "the phone refused the service sync:" : failure(m, errno));
        forget_stream(m, &s->st);
        delete s;
        return nullptr;
    }
    int known;
    {
        // The mode is learnt by the first stream and reused by later ones. When the link has no
        // data port the value stays -1 and the stream mode is used.
        std::lock_guard<std::mutex> g(m->lock);
        known = m->data_port;
    }
    if (known < 0 && wex_has_data_port(m->c)) {
        known = probe_data_port(s, err, errlen);
        if (known < 0) {
            // Closes the stream with "CLSE" and frees it.
            wex_sync_abort(s);
            return nullptr;
        }
        std::lock_guard<std::mutex> g(m->lock);
        m->data_port = known;
    }
    s->data_port = known > 0;
    return s;
}

bool wex_sync_uses_data_port(const wex_sync *s) {
    return s->data_port;
}

int wex_sync_close(wex_sync *s) {
    int result = 0;
    // "QUIT" is gathered and flushed, so it is sent before the draining reads.
    if (write_record(s, ID_QUIT, 0) != 0 || wex_sync_flush(s) != 0) result = -1;
    // Whatever the phone still sends is read, so that it can close.
    uint8_t sink[MAX_PAYLOAD];
    // Only a short read ends the drain, and that happens only once the phone closed the stream; a
    // full buffer means more may follow.
    while (result == 0) {
        ssize_t n = wex_sync_read(s, sink, sizeof(sink));
        if (n < 0) result = -1;
        if (n < (ssize_t)sizeof(sink)) break;
    }
    if (result != 0) {
        wex_sync_abort(s);
        return -1;
    }
    // Reached only after the phone closed the stream, so no "CLSE" is sent.
    forget_stream(s->m, &s->st);
    delete s;
    return 0;
}

void wex_sync_abort(wex_sync *s) {
    bool send_close;
    {
        std::lock_guard<std::mutex> g(s->m->lock);
        // "CLSE" is sent only to an open stream that the phone has not closed on a live carrier; a
        // send error is ignored.
        send_close = s->st.open && !s->st.closed && !s->m->dead;
    }
    if (send_close) (void)send_packet(s->m, A_CLSE, s->st.local_id, s->st.remote_id, nullptr, 0);
    forget_stream(s->m, &s->st);
    delete s;
}

int wex_sync_write(wex_sync *s, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // Writing MAX_PAYLOAD + 10 bytes into an empty buffer sends one full "WRTE" and keeps 10
        // bytes for later.
        size_t n = std::min(len, sizeof(s->out) - s->out_len);
        memcpy(s->out + s->out_len, p, n);
        s->out_len += n;
        p += n;
        len -= n;
        if (s->out_len == sizeof(s->out) && send_out(s) != 0) return -1;
    }
    return 0;
}

int wex_sync_flush(wex_sync *s) {
    return send_out(s);
}

ssize_t wex_sync_read(wex_sync *s, void *buf, size_t len) {
    // Flushing first makes sure a gathered request has left before its answer is awaited;
    // otherwise the wait would end in a timeout.
    if (wex_sync_flush(s) != 0) return -1;
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        // The rest of the current payload is used before another one is taken.
        if (s->in_pos < s->in.size()) {
            size_t n = std::min(len - got, s->in.size() - s->in_pos);
            memcpy(p + got, s->in.data() + s->in_pos, n);
            s->in_pos += n;
            got += n;
            continue;
        }
        wex_sync_conn *m = s->m;
        {
            std::unique_lock<std::mutex> g(m->lock);
            if (wait_until(m, g, [&] { return !s->st.inbox.empty() || s->st.closed; }) ==
                WAIT_FAILED)
                return -1;
            // The only short return: the stream is closed and nothing is queued. Callers treat a
            // short count as the end.
            if (s->st.inbox.empty()) return (ssize_t)got;
            s->in = std::move(s->st.inbox.front());
            s->st.inbox.pop_front();
            s->in_pos = 0;
        }
        // Acknowledged as soon as it is taken: the phone sends the next
        // packet while this one is copied.
        if (send_packet(m, A_OKAY, s->st.local_id, s->st.remote_id, nullptr, 0) != 0) return -1;
    }
    return (ssize_t)got;
}

bool wex_sync_ended(wex_sync *s) {
    std::lock_guard<std::mutex> g(s->m->lock);
    // Ended only when the phone closed the stream and every byte, queued or half-read, was taken.
    return s->st.closed && s->st.inbox.empty() && s->in_pos >= s->in.size();
}

// Returns 0 with the answer, 1 for a path refused locally or a "FAIL" from the phone, and -1 when
// the stream failed.
int wex_sync_stat(wex_sync *s, const char *path, wex_sync_status *out, char *err, size_t errlen) {
    *out = {};
    if (strlen(path) > PATH_LIMIT) {
        set_error(err, errlen, "path too long");
        return 1;
    }
    uint8_t reply[16];
    // The answer is 16 bytes: id, mode, size and mtime, each 32 bits little-endian.
    if (write_request(s, ID_STAT, path) != 0 || wex_sync_read(s, reply, 4) != 4) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    uint32_t id = get_le32(reply);
    if (id == ID_FAIL) {
        // A "FAIL" carries a text length where the fields would be, followed by the text.
        if (wex_sync_read(s, reply, 4) != 4) {
            set_error(err, errlen, failure(s->m, errno));
            return -1;
        }
        return read_fail(s, get_le32(reply), err, errlen);
    }
    if ((id != ID_STAT && id != ID_NEST) || wex_sync_read(s, reply + 4, 12) != 12) {
        set_error(err, errlen, "unexpected answer from the phone");
        return -1;
    }
    // A "NEST" answer sets `exists` to false, but its three fields are still copied.
    out->exists = id == ID_STAT;
    out->mode = get_le32(reply + 4);
    out->size = get_le32(reply + 8);
    out->mtime = get_le32(reply + 12);
    return 0;
}

// Returns 0 at "DONE", 1 for a path refused locally or a "FAIL" from the phone, and -1 otherwise.
int wex_sync_list(wex_sync *s, const char *path, wex_sync_entry_fn entry, void *context, char *err,
                  size_t errlen) {
    if (strlen(path) > PATH_LIMIT) {
        set_error(err, errlen, "path too long");
        return 1;
    }
    if (write_request(s, ID_LIST, path) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    bool stopped = false;
    for (;;) {
        // Each entry is 20 bytes (id, mode, size, mtime, name length) followed by the name. "DONE"
        // carries the same 16 bytes, which are read and ignored.
        uint8_t record[20];
        ssize_t n = wex_sync_read(s, record, 4);
        uint32_t id = n == 4 ? get_le32(record) : 0;
        if (n == 4 && id == ID_FAIL) {
            if (wex_sync_read(s, record, 4) != 4) break;
            return read_fail(s, get_le32(record), err, errlen);
        }
        if (n != 4 || (id != ID_DENT && id != ID_DONE) || wex_sync_read(s, record + 4, 16) != 16)
            break;
        if (id == ID_DONE) return 0;
        uint32_t name_length = get_le32(record + 16);
        // A name longer than 4096 bytes is treated as a malformed answer.
        if (name_length > 4096) break;
        std::string name(name_length, '\0');
        if (wex_sync_read(s, name.data(), name_length) != (ssize_t)name_length) break;
        wex_sync_status status = {true, get_le32(record + 4), get_le32(record + 8),
                                  get_le32(record + 12)};
        // After the callback asks to stop, entries are still read without being reported, to reach
        // "DONE" in step; the result is still 0.
        if (!stopped && entry(context, name.c_str(), &status) != 0) stopped = true;
    }
    // On a break, a closed stream is reported as the link's or the stream's end, and anything else
    // as a malformed answer.
    set_error(err, errlen,
              wex_sync_ended(s) ? failure(s->m, EPIPE)
                                : std::string("unexpected answer from the phone"));
    return -1;
}

namespace {

// Serves the phone's request for the file's bytes through the data port,
// then reads the push's answer.
int push_through_data_port(wex_sync *s, int fd, uint64_t size, const std::string &request,
                           wex_sync_progress_fn progress, void *context, char *err, size_t errlen) {
    wex_sync_conn *m = s->m;
    // The lease is taken before "SEND" goes out, so this thread owns the port when the phone asks
    // for the bytes.
    dataport_lease lease(m);
    usb_link *link = lease.take(err, errlen);
    if (link == nullptr) return -1;
    if (write_request(s, ID_SEND, request) != 0 || wex_sync_flush(s) != 0) {
        set_error(err, errlen, failure(m, errno));
        return -1;
    }
    int port = usb_link_dataport_fd(link);
    wait_result waited;
    {
        std::unique_lock<std::mutex> g(m->lock);
        // Either the phone answers in the stream first, or it asks for the bytes on the port.
        waited = wait_until(
            m, g, [&] { return !s->st.inbox.empty() || s->st.closed; }, port);
    }
    if (waited == WAIT_FAILED) {
        set_error(err, errlen, failure(m, errno));
        return -1;
    }
    int early = -2; // an answer that came before the request for the bytes
    if (waited == WAIT_DONE) {
        // A "FAIL" first: the phone could not make the file and still takes
        // the bytes, into nothing.
        early = read_status(s, nullptr, err, errlen);
        // An "OKAY" before any bytes is not a valid answer; only a "FAIL" goes on to serve the
        // port. If the port stays quiet for the timeout, 1 is returned with the phone's text.
        if (early == 0) set_error(err, errlen, "unexpected answer from the phone");
        if (early != 1) return -1;
        pollfd p = {port, POLLIN, 0};
        if (poll(&p, 1, m->timeout_ms) != 1) return 1;
    }
    int sent;
    int saved;
    {
        // After an early "FAIL" the bytes go nowhere, so no progress is reported.
        progress_ticker ticker(fd, early == -2 ? progress : nullptr, context);
        sent = usb_link_dataport_send(link, fd, size, m->timeout_ms);
        saved = errno;
    }
    // The early "FAIL" is the answer; no second status is read, whatever the send did.
    if (early == 1) return 1;
    // The status is read even after a failed send, so the phone's own text wins. An "OKAY" with a
    // failed send still gives -1 with the port's errno.
    int result = read_status(s, nullptr, err, errlen);
    if (result == 0 && sent != 0) {
        set_error(err, errlen, std::string("data port: ") + strerror(saved));
        return -1;
    }
    // Reports the full size, since the ticker may have stopped short of the end.
    if (result == 0 && progress != nullptr) progress(context, size);
    return result;
}

int push_through_stream(wex_sync *s, int fd, uint64_t size, const std::string &request,
                        wex_sync_progress_fn progress, void *context, char *err, size_t errlen) {
    // Gathered only; the "DATA" records follow at once, and the answer is read after "DONE".
    if (write_request(s, ID_SEND, request) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    uint64_t done = 0;
    // The payload goes after an 8-byte slot, so header and data leave in one write. With
    // DATA_LIMIT at 65536, 150000 bytes go as 65536, 65536 and 18928 when each read fills its
    // request.
    uint8_t *data = s->buffer.data() + RECORD_SIZE;
    while (done < size) {
        size_t want = (size_t)std::min<uint64_t>(size - done, DATA_LIMIT);
        ssize_t n = read(fd, data, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The phone must not keep a file cut short: drop the stream,
            // which makes it throw the partial file away.
            set_error(err, errlen,
                      n == 0 ? "the file ended early" : std::string("read: ") + strerror(errno));
            return -1;
        }
        put_record(s->buffer.data(), ID_DATA, (uint32_t)n);
        if (wex_sync_write(s, s->buffer.data(), RECORD_SIZE + (size_t)n) != 0) {
            set_error(err, errlen, failure(s->m, errno));
            return -1;
        }
        done += (uint64_t)n;
        if (progress != nullptr) progress(context, done);
    }
    // "DONE" carries the current time as its value, truncated to 32 bits.
    if (write_record(s, ID_DONE, (uint32_t)time(nullptr)) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    return explain_refusal(read_status(s, nullptr, err, errlen), err, errlen);
}

} // namespace

int wex_sync_push_file(wex_sync *s, int fd, uint64_t size, uint32_t mode, const char *remote,
                       wex_sync_progress_fn progress, void *context, char *err, size_t errlen) {
    // The mode is sent in decimal: mode 0100644 and size 12 in data-port mode give
    // "remote,33188,12".
    std::string request = std::string(remote) + "," + std::to_string(mode);
    if (s->data_port) request += "," + std::to_string(size);
    if (request.size() > PATH_LIMIT) {
        set_error(err, errlen, "path too long");
        return 1;
    }
    // Refused locally with 1 before anything is sent.
    if (s->data_port && size > DATA_PORT_LIMIT) {
        set_error(err, errlen, "too large for the data port (2 GiB at most)");
        return 1;
    }
    if (s->data_port)
        return push_through_data_port(s, fd, size, request, progress, context, err, errlen);
    return push_through_stream(s, fd, size, request, progress, context, err, errlen);
}

int wex_sync_push_link(wex_sync *s, const char *target, const char *remote, char *err,
                       size_t errlen) {
    // A link's target always travels in the stream, with its NUL.
    std::string request = std::string(remote) + "," + std::to_string(0120777);
    // In data-port mode a size of 0 is declared, because the target goes in the stream instead.
    if (s->data_port) request += ",0";
    size_t target_length = strlen(target) + 1;
    // The length counts the NUL, so the target itself may be at most DATA_LIMIT - 1 bytes.
    if (request.size() > PATH_LIMIT || target_length > DATA_LIMIT) {
        set_error(err, errlen, "path too long");
        return 1;
    }
    if (write_request(s, ID_SEND, request) != 0 ||
        write_record(s, ID_DATA, (uint32_t)target_length) != 0 ||
        wex_sync_write(s, target, target_length) != 0 || write_record(s, ID_DONE, 0) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    return explain_refusal(read_status(s, nullptr, err, errlen), err, errlen);
}

namespace {

int pull_through_data_port(wex_sync *s, const char *remote, int fd, uint64_t *size,
                           wex_sync_progress_fn progress, void *context, char *err, size_t errlen) {
    wex_sync_conn *m = s->m;
    // The lease is held until return, covering the request, the transfer and the status read after
    // a break.
    dataport_lease lease(m);
    usb_link *link = lease.take(err, errlen);
    if (link == nullptr) return -1;
    uint32_t length = 0;
    if (write_request(s, ID_RECV, remote) != 0) {
        set_error(err, errlen, failure(m, errno));
        return -1;
    }
    // "OKAY" carries the file's length; a "FAIL" returns 1 with the phone's text.
    int result = read_status(s, &length, err, errlen);
    if (result != 0) return result;
    // Nothing is sent through the port for an empty file, and *size stays 0.
    if (length == 0) return 0;
    int received;
    int saved;
    {
        progress_ticker ticker(fd, progress, context);
        received = usb_link_dataport_recv(link, fd, length, m->timeout_ms);
        saved = errno;
    }
    if (received == 0) {
        *size = length;
        if (progress != nullptr) progress(context, length);
        return 0;
    }
    // These errors mean the port transfer broke off, so the phone's answer in the stream is read.
    if (saved == EPIPE || saved == EPROTO || saved == EIO || saved == ETIMEDOUT) {
        // The transfer broke off: the phone says why.
        result = read_status(s, nullptr, err, errlen);
        if (result == 0) set_error(err, errlen, std::string("data port: ") + strerror(saved));
        return result == 0 ? -1 : result;
    }
    // The bytes came but the local file refused them.
    set_error(err, errlen, strerror(saved));
    return 1;
}

int pull_through_stream(wex_sync *s, const char *remote, int fd, uint64_t *size,
                        wex_sync_progress_fn progress, void *context, char *err, size_t errlen) {
    if (write_request(s, ID_RECV, remote) != 0) {
        set_error(err, errlen, failure(s->m, errno));
        return -1;
    }
    // Holds the first write error; later "DATA" is still read but no longer written.
    int local_error = 0;
    for (;;) {
        uint32_t id, length;
        if (read_record(s, &id, &length) != 0) {
            set_error(err, errlen, failure(s->m, errno));
            return -1;
        }
        if (id == ID_FAIL) return read_fail(s, length, err, errlen);
        if (id == ID_DONE) break;
        // The length is checked against DATA_LIMIT, so the payload fits in `buffer`.
        if (id != ID_DATA || length > DATA_LIMIT) {
            set_error(err, errlen, "unexpected answer from the phone");
            return -1;
        }
        uint8_t *data = s->buffer.data();
        if (wex_sync_read(s, data, length) != (ssize_t)length) {
            set_error(err, errlen, failure(s->m, errno));
            return -1;
        }
        // After a local failure the rest is still read, to stay in step.
        for (size_t at = 0; at < length && local_error == 0;) {
            ssize_t n = write(fd, data + at, length - at);
            if (n < 0 && errno == EINTR) continue;
            // A zero-byte write is recorded as EIO, so the loop cannot spin forever.
            if (n <= 0)
                local_error = n < 0 ? errno : EIO;
            else
                at += (size_t)n;
        }
        *size += length;
        if (progress != nullptr) progress(context, *size);
    }
    // The local error is reported only after "DONE", with the stream in step.
    if (local_error != 0) {
        set_error(err, errlen, strerror(local_error));
        return 1;
    }
    return 0;
}

} // namespace

int wex_sync_pull_file(wex_sync *s, const char *remote, int fd, uint64_t *size,
                       wex_sync_progress_fn progress, void *context, char *err, size_t errlen) {
    *size = 0;
    // Refused locally with 1 before any request is sent.
    if (strlen(remote) > PATH_LIMIT) {
        set_error(err, errlen, "path too long");
        return 1;
    }
    if (s->data_port)
        return pull_through_data_port(s, remote, fd, size, progress, context, err, errlen);
    return pull_through_stream(s, remote, fd, size, progress, context, err, errlen);
}

// Opens any named service as a plain stream for reading and writing. `*refused` is true only for
// the phone's refusal, not for a failure of the link.
wex_sync *wex_sync_open_service(wex_sync_conn *m, const char *name, bool *refused, char *err,
                                size_t errlen) {
    *refused = false;
    wex_sync *s = new (std::nothrow) wex_sync;
    if (s == nullptr) {
        set_error(err, errlen, "out of memory");
        return nullptr;
    }
    s->m = m;
    int opened = open_stream(m, &s->st, name);
    if (opened > 0) return s;
    *refused = opened == 0;
    set_error(err, errlen,
              opened == 0 ? std::string("the phone refused the service ") + name
                          : failure(m, errno));
    forget_stream(m, &s->st);
    delete s;
    return nullptr;
}

// Returns 0 for "OKAY", 1 for "FAIL" with the text "failed", and -1 otherwise, with the reason in
// `err`.
int wex_sync_one_shot(wex_sync_conn *m, const char *service, char *err, size_t errlen) {
    wex_sync *s = new (std::nothrow) wex_sync;
    if (s == nullptr) {
        set_error(err, errlen, "out of memory");
        return -1;
    }
    s->m = m;
    int result = -1;
    int opened = open_stream(m, &s->st, service);
    char answer[4];
    if (opened == 0) {
        set_error(err, errlen, std::string("the phone refused the service ") + service);
    } else if (opened < 0 || wex_sync_read(s, answer, 4) != 4) {
        set_error(err, errlen, failure(m, errno));
    } else if (memcmp(answer, "OKAY", 4) == 0 || memcmp(answer, "FAIL", 4) == 0) {
        // The first letter is enough, since memcmp has already matched one of the two words.
        result = answer[0] == 'O' ? 0 : 1;
        if (result == 1) set_error(err, errlen, "failed");
        // The service closes its stream after the answer.
        std::unique_lock<std::mutex> g(m->lock);
        (void)wait_until(m, g, [&] { return s->st.closed; });
    } else {
        set_error(err, errlen, "unexpected answer from the phone");
    }
    // Frees the stream on every path. "CLSE" is sent only when the phone has not closed the stream
    // itself.
    wex_sync_abort(s);
    return result;
}
