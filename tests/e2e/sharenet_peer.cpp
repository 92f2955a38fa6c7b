// sharenet_peer: the PC-side server of the network-sharing tests and
// benchmark, run in the PC's namespace.
//
//   sharenet_peer serve ADDRESS PORT [--discard]
//
// Accepts one connection (waiting at most 60 s), reads an HTTP-like upload
// ("POST /upload HTTP/1.0", a Content-Length header, an empty line and that
// many bytes) and answers "HTTP/1.0 200 OK" with the SHA-256 of the body in
// hex (with --discard, the body is only counted and the digest is empty).
// Prints "listening" once it listens, then the body's size, its digest and
// the seconds from the connection's acceptance to the body's last byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

static int fail(const char *what) {
    fprintf(stderr, "sharenet_peer: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    bool discard = argc == 5 && strcmp(argv[4], "--discard") == 0;
    if ((argc != 4 && !discard) || strcmp(argv[1], "serve") != 0)
        return fail("usage: serve ADDRESS PORT [--discard]");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)atoi(argv[3]));
    if (inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) return fail("bad address");
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0)
        return fail("cannot listen");
    printf("listening\n");
    fflush(stdout);
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return fail("nobody connected");
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return fail("accept");
    timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);

    std::string head;
    char buffer[65536];
    size_t body_start = std::string::npos;
    while (body_start == std::string::npos && head.size() < 4096) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return fail("the request ended early");
        head.append(buffer, (size_t)n);
        body_start = head.find("\r\n\r\n");
    }
    if (body_start == std::string::npos || head.rfind("POST /upload HTTP/1.0\r\n", 0) != 0)
        return fail("not an upload");
    size_t length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos) return fail("no length");
    unsigned long long length = strtoull(head.c_str() + length_at + 16, nullptr, 10);
    body_start += 4;

    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    unsigned long long got = head.size() - body_start;
    if (got > length) return fail("more than announced");
    if (!discard) EVP_DigestUpdate(sha, head.data() + body_start, got);
    while (got < length) {
        size_t want = length - got < sizeof(buffer) ? length - got : sizeof(buffer);
        ssize_t n = read(fd, buffer, want);
        if (n <= 0) return fail("the body ended early");
        if (!discard) EVP_DigestUpdate(sha, buffer, (size_t)n);
        got += (unsigned long long)n;
    }
    clock_gettime(CLOCK_MONOTONIC, &stop);
    double seconds =
        (double)(stop.tv_sec - start.tv_sec) + (double)(stop.tv_nsec - start.tv_nsec) / 1e9;
    unsigned char digest[32];
    unsigned int digest_length = 0;
    EVP_DigestFinal_ex(sha, digest, &digest_length);
    EVP_MD_CTX_free(sha);
    char hex[65] = "";
    for (int i = 0; i < 32 && !discard; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(hex);
    if (write(fd, answer.data(), answer.size()) != (ssize_t)answer.size()) return fail("write");
    printf("%llu %s %.6f\n", got, discard ? "-" : hex, seconds);
    close(fd);
    close(listener);
    return 0;
}
