/*
 * Turns the phone's text answers into backup records, and writes and reads the manifest.
 * backup_parse_stat and backup_parse_listing read the answers of "backupstat:" and "backuplist:"
 * after checking for the phone's path markers; both take their numbers through read_number, which
 * accepts only blank-separated unsigned decimals. backup_manifest_text writes entries with
 * %XX-escaped paths and backup_parse_manifest reads them back, so the two must agree on field
 * order and on the escape set. Paths from a listing or a manifest must pass plain_relative_path,
 * which admits "." or relative paths with no empty, "." or ".." component.
 */
#include "backup_manifest.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace {

constexpr char MARKER_EACCES[] = "_##WEX_EACCES##_";
constexpr char MARKER_ENEST[] = "_##WEX_ENEST###_";
constexpr char MARKER_ESPIPE[] = "_##WEX_ESPIPE##_";
// Each marker is this many bytes without its NUL; the ESPIPE check compares exactly the listing's
// last MARKER_LEN bytes.
constexpr size_t MARKER_LEN = 16;

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The reason for an answer that is one of the phone's path markers, or "".
std::string marker_reason(const std::string &answer) {
    // Only a prefix is compared, so text after the marker does not matter; the ESPIPE marker gives
    // no reason here and is looked for at the end of a listing instead.
    if (starts_with(answer, MARKER_ENEST)) return "No such file or directory";
    if (starts_with(answer, MARKER_EACCES)) return "Permission denied";
    return "";
}

// Reads an unsigned decimal number at `*p`, skipping blanks first; moves `*p`
// past it. Returns false when there are no digits or it overflows.
bool read_number(const char **p, uint64_t *value) {
    const char *s = *p;
    // Only spaces are skipped, and a sign or any other character before the digits is refused, so
    // strtoull never gets a minus sign it would wrap into a huge value.
    while (*s == ' ')
        s++;
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    // errno is cleared before the call so that ERANGE from a value above 2^64-1 is not confused
    // with an older error.
    if (errno != 0) return false;
    *value = v;
    *p = end;
    return true;
}

// Whether `path` is "." or a relative path of plain components.
bool plain_relative_path(const std::string &path) {
    if (path == ".") return true;
    // For example "a/b" passes, while "a//b", "./a", "a/.." and "/a" fail.
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string join_relative(const std::string &dir, const std::string &name) {
    // Entries of the top directory keep a bare name: (".", "x") gives "x", and ("a", "x") gives
    // "a/x".
    return dir == "." ? name : dir + "/" + name;
}

} // namespace

int backup_parse_stat(const std::string &answer, backup_stat *out, std::string *err) {
    std::string reason = marker_reason(answer);
    if (!reason.empty()) {
        *err = reason;
        return -1;
    }
    // The time is printed unsigned; a time before 1970 comes back negative.
    uint64_t mode, uid, gid, total, mtime, directory;
    const char *p = answer.c_str();
    // Each ':' is consumed only after the number before it was read;
    // "33188:1023:1023:10:1400000000:0" yields mode 33188, owner and group 1023, total 10 and a
    // false directory flag.
    bool ok = read_number(&p, &mode) && *p++ == ':' && read_number(&p, &uid) && *p++ == ':' &&
              read_number(&p, &gid) && *p++ == ':' && read_number(&p, &total) && *p++ == ':' &&
              read_number(&p, &mtime) && *p++ == ':' && read_number(&p, &directory) && *p == '\0';
    // Values must fit the 32-bit fields and the directory flag must be exactly 0 or 1; an empty
    // answer gets its own message.
    if (!ok || mode > 0xFFFFFFFFu || uid > 0xFFFFFFFFu || gid > 0xFFFFFFFFu || directory > 1) {
        *err = answer.empty() ? "the phone could not count it" : "unexpected answer from the phone";
        return -1;
    }
    *out = {(uint32_t)mode, (uint32_t)uid, (uint32_t)gid, total, (int64_t)mtime, directory == 1};
    return 0;
}

int backup_parse_listing(const std::string &listing, const std::string &root,
                         std::vector<backup_entry> *out, std::string *err) {
    std::string reason = marker_reason(listing);
    if (!reason.empty()) {
        *err = reason;
        return -1;
    }
    std::string text = listing;
    if (text.size() >= MARKER_LEN &&
        text.compare(text.size() - MARKER_LEN, MARKER_LEN, MARKER_ESPIPE) == 0) {
        *err = "the phone cut the listing short";
        return -1;
    }
    // Headers are the root followed by "/" and the subdirectory; the root "/"
    // itself is the one header that ends in '/'.
    const std::string base = root == "/" ? "" : root;
    std::string dir; // relative path of the directory being listed; "" before the first header
    bool after_blank = false;
    size_t line_number = 0;
    size_t start = 0;
    // Every line, the last one included, must end in '\n'; a line counts as a header only when it
    // follows an empty line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            *err = "the listing ends in the middle of a line";
            return -1;
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line_number++;
        if (line.empty()) {
            after_blank = true;
            continue;
        }
        bool blank_before = after_blank;
        after_blank = false;
        if (blank_before && line.back() == ':' && starts_with(line, base.c_str())) {
            // With root "/sdcard", the header "/sdcard/a/b:" leaves rest "/a/b" and dir "a/b", and
            // "/sdcard:" leaves rest empty and dir "."; with root "/" the header "/:" gives dir
            // ".".
            std::string rest = line.substr(base.size(), line.size() - 1 - base.size());
            if (rest.empty() || (base.empty() && rest == "/")) {
                dir = ".";
            } else if (rest[0] == '/' && plain_relative_path(rest.substr(1))) {
                dir = rest.substr(1);
            } else {
                *err = "unexpected directory in the listing: " + line;
                return -1;
            }
            continue;
        }
        uint64_t mode, uid, gid, size, mtime;
        const char *p = line.c_str();
        // Five numbers and then exactly one space; everything after that space is the name, so a
        // name containing spaces is kept whole.
        bool ok = read_number(&p, &mode) && read_number(&p, &uid) && read_number(&p, &gid) &&
                  read_number(&p, &size) && read_number(&p, &mtime) && *p == ' ';
        std::string name = ok ? std::string(p + 1) : std::string();
        // An empty dir means no header has been seen yet, so entry lines before the first header
        // are refused; only directories and regular files are accepted.
        if (!ok || dir.empty() || name.empty() || name == "." || name == ".." ||
            name.find('/') != std::string::npos || mode > 0xFFFFFFFFu || uid > 0xFFFFFFFFu ||
            gid > 0xFFFFFFFFu || (!S_ISDIR(mode) && !S_ISREG(mode))) {
            *err = "unexpected line " + std::to_string(line_number) + " in the listing: " + line;
            return -1;
        }
        out->push_back({S_ISDIR(mode) ? 'd' : 'f', (uint32_t)mode, (uint32_t)uid, (uint32_t)gid,
                        size, (int64_t)mtime, join_relative(dir, name)});
    }
    return 0;
}

std::string backup_escape_path(const std::string &path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // Control bytes, space, DEL and '%' itself become %XX, so "a b%" is written as "a%20b%25"
        // and every '%' in the output starts an escape.
        if (c <= 0x20 || c == 0x7f || c == '%') {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

bool backup_unescape_path(const std::string &text, std::string *path) {
    path->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            *path += text[i];
            continue;
        }
        // Two characters must follow the '%': in "x%4" i is 1 and i + 2 is 3, not below the size
        // 3, so it is refused.
        if (i + 2 >= text.size()) return false;
        int value = 0;
        for (size_t k = i + 1; k <= i + 2; k++) {
            char c = text[k];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
            if (digit < 0) return false;
            // Upper- and lower-case hex digits are both taken, so "%2f" and "%2F" give the same
            // byte.
            value = value * 16 + digit;
        }
        *path += (char)value;
        i += 2;
    }
    return true;
}

std::string backup_manifest_text(const std::string &source, int64_t made,
                                 const std::vector<backup_entry> &entries) {
    std::string text =
        "# wex backup: tree/ beside this file holds a plain copy of the phone's files.\n"
        "# Each entry: type (d directory, f file), permissions (octal), owner, group,\n"
        "# size in bytes, modification time (seconds since 1970, UTC) and the path\n"
        "# inside the backup (bytes up to 0x20, 0x7f and '%' written as %XX).\n";
    char when[32] = "";
    time_t t = (time_t)made;
    tm utc;
    // If the time cannot be converted, the "made" line is written with an empty stamp.
    if (gmtime_r(&t, &utc) != nullptr) strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
    text += "source " + backup_escape_path(source) + "\n";
    text += std::string("made ") + when + "\n";
    for (const backup_entry &e : entries) {
        char fields[128];
        // Only the permission bits are written; the file type travels as the 'd' or 'f' letter and
        // is restored from it when parsing.
        snprintf(fields, sizeof(fields), "%c %04o %u %u %llu %lld ", e.type, e.mode & 07777, e.uid,
                 e.gid, (unsigned long long)e.size, (long long)e.mtime);
        text += fields + backup_escape_path(e.path) + "\n";
    }
    return text;
}

int backup_parse_manifest(const std::string &text, std::string *source,
                          std::vector<backup_entry> *entries, std::string *err) {
    size_t start = 0;
    size_t line_number = 0;
    source->clear();
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Unlike a listing, a last line without '\n' is still read.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line_number++;
        // "made" lines are skipped, so the stamp is never read back.
        if (line.empty() || line[0] == '#' || starts_with(line, "made ")) continue;
        std::string where = "manifest line " + std::to_string(line_number);
        if (starts_with(line, "source ")) {
            // A later "source" line replaces an earlier one.
            if (!backup_unescape_path(line.substr(7), source)) {
                *err = where + ": malformed path";
                return -1;
            }
            continue;
        }
        backup_entry e = {};
        e.type = line[0];
        const char *p = line.c_str() + 1;
        char *end_mode = nullptr;
        // The mode is octal and must follow the type letter and one space; for "d 0775 ..."
        // strtoul starts at "0775". On a line too short, end_mode stays null and the check below
        // refuses the entry.
        unsigned long mode = line.size() > 2 && line[1] == ' ' ? strtoul(p + 1, &end_mode, 8) : 0;
        p = end_mode;
        uint64_t uid, gid, size;
        bool ok = (e.type == 'd' || e.type == 'f') && p != nullptr && *p == ' ' && mode <= 07777 &&
                  read_number(&p, &uid) && read_number(&p, &gid) && read_number(&p, &size) &&
                  uid <= 0xFFFFFFFFu && gid <= 0xFFFFFFFFu;
        // The time may be negative.
        long long mtime = 0;
        if (ok) {
            char *end_time = nullptr;
            errno = 0;
            mtime = strtoll(p, &end_time, 10);
            // The time must have at least one digit and be followed by a space that separates it
            // from the path.
            ok = errno == 0 && end_time != p && *end_time == ' ';
            p = end_time;
        }
        std::string path;
        // Paths are unescaped before the check, so "%2E%2E" is refused as "..".
        if (!ok || !backup_unescape_path(p + 1, &path) || !plain_relative_path(path)) {
            *err = where + ": malformed entry";
            return -1;
        }
        // The type bits come back from the letter, undoing the masking in backup_manifest_text.
        e.mode = (uint32_t)mode | (e.type == 'd' ? S_IFDIR : S_IFREG);
        e.uid = (uint32_t)uid;
        e.gid = (uint32_t)gid;
        e.size = size;
        e.mtime = mtime;
        e.path = path;
        entries->push_back(e);
    }
    // A manifest with entries but no source line is refused.
    if (source->empty()) {
        *err = "the manifest names no source";
        return -1;
    }
    return 0;
}
