#include "wex_shell_status.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "host_util.h"

namespace {

// `text` as one word for the phone's shell.
std::string shell_quote(const std::string &text) {
    std::string quoted = "'";
    for (char ch : text) {
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    return quoted + "'";
}

constexpr size_t AFTER_MAX = 64; // the status and its line end, with room

} // namespace

std::string wex_shell_status_marker() {
    uint64_t random = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!read(fd, &random, sizeof(random));
        close(fd);
    }
    // Without /dev/urandom the time and the pid still differ between runs.
    random ^= (uint64_t)host_util_now_ms() * 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid();
    char text[48];
    snprintf(text, sizeof(text), "WEX-STATUS-%016llx:", (unsigned long long)random);
    return text;
}

std::string wex_shell_status_service(const std::string &command, const std::string &marker,
                                     bool raw) {
    // The command runs in a shell of its own, so that its own "exit" still
    // lets the status line follow.
    std::string text = "shell:";
    if (raw) text += "stty raw -echo 2>/dev/null; ";
    return text + "sh -c " + shell_quote(command) + "; printf '\\n" + marker + "%d\\n' $?";
}

wex_shell_status_filter::wex_shell_status_filter(const std::string &marker)
    : pattern_("\n" + marker) {}

void wex_shell_status_filter::feed(const uint8_t *data, size_t len, std::string *out) {
    const char *text = reinterpret_cast<const char *>(data);
    if (found_) {
        after_.append(text, std::min(len, AFTER_MAX - std::min(after_.size(), AFTER_MAX)));
        return;
    }
    held_.append(text, len);
    size_t at = held_.find(pattern_);
    if (at != std::string::npos) {
        found_ = true;
        // On a terminal the line feed before the marker came as "\r\n".
        size_t end = at > 0 && held_[at - 1] == '\r' ? at - 1 : at;
        out->append(held_, 0, end);
        after_ = held_.substr(at + pattern_.size(), AFTER_MAX);
        held_.clear();
        return;
    }
    size_t keep = 0;
    for (size_t k = std::min(held_.size(), pattern_.size() - 1); k > 0; k--) {
        if (held_.compare(held_.size() - k, k, pattern_, 0, k) == 0) {
            keep = k;
            break;
        }
    }
    if (held_.size() > keep && held_[held_.size() - keep - 1] == '\r') keep++;
    out->append(held_, 0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
}

int wex_shell_status_filter::finish(std::string *out) {
    if (!found_) {
        out->append(held_);
        held_.clear();
        return 255;
    }
    size_t digits = 0;
    while (digits < after_.size() && digits < 3 && isdigit((unsigned char)after_[digits]))
        digits++;
    if (digits == 0) return 255;
    int status = atoi(after_.substr(0, digits).c_str());
    return status <= 255 ? status : 255;
}
