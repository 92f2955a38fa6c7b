/*
 * Finds the server's socket path, makes sure its directory is private, connects to it and runs one
 * request-and-answer exchange of the local protocol, then reads "KEY=VALUE" fields out of an
 * answer's text. A command first gets the path, then dials it, then sends its request through
 * wex_server_exchange, whose body output is what wex_server_field searches.
 */
#include "wex_server_proto.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "fd_passing.h"
#include "host_util.h"

int wex_server_socket_path(char *out, size_t cap) {
    const char *named = getenv("WEX_SERVER_SOCKET");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    int n;
    if (named != nullptr && named[0] != 0)
        n = snprintf(out, cap, "%s", named);
    else if (runtime != nullptr && runtime[0] == '/')
        n = snprintf(out, cap, "%s/wex/server.sock", runtime);
    else
        n = snprintf(out, cap, "/tmp/wex-%u/server.sock", (unsigned)getuid());
    // snprintf returns the untruncated length, so n >= cap means the text was cut; the path must
    // also fit sun_path, because wex_server_dial copies it into a sockaddr_un.
    return n >= 0 && (size_t)n < cap && (size_t)n < sizeof(sockaddr_un::sun_path) ? 0 : -1;
}

int wex_server_check_dir(const char *socket_path, char *err, size_t errlen) {
    std::string dir(socket_path);
    size_t slash = dir.rfind('/');
    // For "/tmp/wex-5/server.sock" the directory is "/tmp/wex-5"; a bare "server.sock" gives "."
    // and "/server.sock" gives "/".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    // Only the last component is created, so a missing parent makes mkdir fail with ENOENT and the
    // call return -1.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        host_util_set_error(err, errlen, "cannot make the server's directory %s: %s", dir.c_str(),
                            strerror(errno));
        return -1;
    }
    struct stat st;
    // lstat rather than stat, so a symbolic link in place of the directory is seen as a link and
    // rejected by the S_ISDIR test.
    if (lstat(dir.c_str(), &st) != 0) {
        host_util_set_error(err, errlen, "%s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    // Another user's directory (or a link planted in /tmp) would let that
    // user reach the phones this server holds.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        host_util_set_error(err, errlen,
                            "the server's directory %s is not a directory that only this user "
                            "may enter",
                            dir.c_str());
        return -1;
    }
    return 0;
}

int wex_server_dial(const char *path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // errno is kept across close so the caller sees connect's reason, such as ECONNREFUSED.
        int saved = errno;
        close(sock);
        errno = saved;
        return -1;
    }
    return sock;
}

int wex_server_exchange(int sock, const std::string &request, std::string *body, int *fd,
                        int timeout_ms) {
    if (fd != nullptr) *fd = -1;
    if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    // The deadline is fixed once, so retries after EINTR do not lengthen the total wait.
    int64_t deadline = timeout_ms < 0 ? -1 : host_util_now_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - host_util_now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            wait = (int)left;
        }
        pollfd p = {sock, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n > 0) break;
    }
    std::vector<char> buffer(WEX_SERVER_MESSAGE_MAX);
    int passed = -1;
    // A SOCK_SEQPACKET receive returns one whole message, so a single call reads the entire
    // answer.
    ssize_t n = fd_passing_recv(sock, buffer.data(), buffer.size(), &passed, 0);
    if (n <= 0) {
        if (n == 0) errno = ECONNRESET;
        return -1;
    }
    if (fd != nullptr)
        *fd = passed;
    else if (passed >= 0)
        close(passed);
    std::string text(buffer.data(), (size_t)n);
    size_t end = text.find('\n');
    // For "ok\nserial=X\n" the first line is "ok" and the body "serial=X\n"; an answer without a
    // newline gets an empty body.
    std::string first = text.substr(0, end);
    *body = end == std::string::npos ? std::string() : text.substr(end + 1);
    if (first == "ok") return 1;
    if (first == "fail") return 0;
    // Any other first line is a protocol error, and a descriptor that came with it is closed
    // rather than handed back.
    if (fd != nullptr && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    errno = EPROTO;
    return -1;
}

std::string wex_server_field(const std::string &text, const char *key) {
    size_t klen = strlen(key);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // The length test keeps the '=' inside the line: with key "serial", "serial=ab" yields
        // "ab", "serialx=1" does not match, and the first matching line wins.
        if (end - at > klen && text.compare(at, klen, key) == 0 && text[at + klen] == '=')
            return text.substr(at + klen + 1, end - at - klen - 1);
        at = end + 1;
    }
    return std::string();
}
