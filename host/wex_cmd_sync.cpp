#include "wex_cmd_sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "wex_progress.h"
#include "wex_sync.h"

namespace {

int complain(const std::string &text) {
    fprintf(stderr, "wex: %s\n", text.c_str());
    return 1;
}

// ---------------------------------------------------------------------------
// Paths

std::string join(const std::string &dir, const std::string &name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string strip_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string base_name(const std::string &path) {
    std::string p = strip_slashes(path);
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The directory part of a remote path, with its trailing '/'; "" for none.
std::string parent_dir(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool has_dotdot(const std::string &path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// A connection with one sync stream

struct session {
    wex_conn *c = nullptr;
    wex_sync_conn *m = nullptr;
    wex_sync *s = nullptr;

    ~session() {
        if (s != nullptr) (void)wex_sync_close(s);
        wex_sync_conn_free(m);
        wex_close(c);
    }

    bool stream_only = false; // the phone moves files through the stream

    // Connects and, when `stream`, opens a sync stream. Returns 0, or 1
    // after printing why.
    int start(const wex_cmd_env *env, bool stream) {
        c = env->connect(env->context, stream_only);
        if (c == nullptr) return 1;
        m = wex_sync_conn_new(c, env->timeout_ms);
        if (m == nullptr) return complain("out of memory");
        return stream ? reopen() : 0;
    }

    // Replaces a stream that failed. Returns 0, or 1 after printing why.
    int reopen() {
        if (s != nullptr) wex_sync_abort(s);
        char err[512];
        s = wex_sync_open(m, err, sizeof(err));
        return s != nullptr ? 0 : complain(err);
    }

    // Connects again so that files go through the stream, for a file too
    // large for the data port. Returns 0, or 1 after printing why.
    int restart_stream_only(const wex_cmd_env *env) {
        if (s != nullptr) (void)wex_sync_close(s);
        s = nullptr;
        wex_sync_conn_free(m);
        m = nullptr;
        wex_close(c);
        c = nullptr;
        stream_only = true;
        return start(env, true);
    }

    // Whether a file of `size` bytes needs restart_stream_only first.
    bool too_large(uint64_t size) const {
        return !stream_only && s != nullptr && wex_sync_uses_data_port(s) &&
               size > WEX_SYNC_DATA_PORT_MAX;
    }

    // After a result of -1 the stream is of no use: a new one carries on.
    // Returns false when none can be had.
    bool recover(int result) { return result != -1 || reopen() == 0; }
};

// 1 when `path` is a directory on the phone (or a link to one), 0 when not
// (`*status` then describes it), -1 after printing why.
int remote_directory(session *ses, const std::string &path, wex_sync_status *status) {
    char err[512];
    int r = wex_sync_stat(ses->s, path.c_str(), status, err, sizeof(err));
    if (r != 0) {
        complain(path + " on the phone: " + err);
        return -1;
    }
    if (S_ISDIR(status->mode)) return 1;
    if (!status->exists || !S_ISLNK(status->mode)) return 0;
    wex_sync_status through;
    r = wex_sync_stat(ses->s, (strip_slashes(path) + "/").c_str(), &through, err, sizeof(err));
    if (r != 0) {
        complain(path + " on the phone: " + err);
        return -1;
    }
    return through.exists && S_ISDIR(through.mode) ? 1 : 0;
}

std::string mode_text(uint32_t mode) {
    char text[11];
    const char *types = "?pc?d?b?-?l?s???";
    text[0] = types[(mode >> 12) & 15];
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        text[1 + i] = (mode & (0400u >> i)) ? rwx[i] : '-';
    if (mode & S_ISUID) text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) text[9] = (mode & S_IXOTH) ? 't' : 'T';
    text[10] = 0;
    return text;
}

std::string time_text(uint32_t mtime, bool seconds) {
    time_t t = (time_t)mtime;
    tm local;
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof(text), seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &local);
    return text;
}

const char *type_name(uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "regular file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "symbolic link";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFIFO:
        return "fifo";
    case S_IFSOCK:
        return "socket";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------------------
// push

struct push_job {
    enum kind_t { DIRECTORY, FILE, LINK } kind;
    std::string local;
    std::string remote;
    uint64_t size;
    std::string target; // of a link
};

// Adds the jobs for `local` (a file, link or whole tree) going to `remote`.
// Returns 0, or 1 after printing what was skipped.
int collect_local(const std::string &local, const std::string &remote, std::vector<push_job> *jobs,
                  uint64_t *total) {
    struct stat st;
    if (lstat(local.c_str(), &st) != 0) return complain(local + " on the PC: " + strerror(errno));
    if (S_ISREG(st.st_mode)) {
        jobs->push_back({push_job::FILE, local, remote, (uint64_t)st.st_size, ""});
        *total += (uint64_t)st.st_size;
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(local.c_str(), target, sizeof(target) - 1);
        if (n < 0) return complain(local + " on the PC: " + strerror(errno));
        jobs->push_back({push_job::LINK, local, remote, 0, std::string(target, (size_t)n)});
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return complain("skipping " + local + ": not a file, directory or link");
    jobs->push_back({push_job::DIRECTORY, local, strip_slashes(remote), 0, ""});
    DIR *dir = opendir(local.c_str());
    if (dir == nullptr) return complain(local + " on the PC: " + strerror(errno));
    std::vector<std::string> names;
    for (dirent *e; (e = readdir(dir)) != nullptr;) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    int result = 0;
    for (const std::string &name : names)
        result |= collect_local(join(local, name), join(remote, name), jobs, total);
    return result;
}

// Creates `dir` on the phone unless done before. Returns 0, 1 when the phone
// refused, -1 when the connection failed (both printed).
int make_remote_dir(session *ses, std::set<std::string> *made, const std::string &dir) {
    std::string key = strip_slashes(dir) + "/";
    if (made->count(key) != 0) return 0;
    char err[512];
    int r = wex_sync_one_shot(ses->m, ("mkdir:" + key).c_str(), err, sizeof(err));
    if (r == 0) made->insert(key);
    if (r == 1)
        complain("the phone refused to make the directory " + key + " (outside its storage?)");
    if (r < 0) complain(key + ": " + err);
    return r;
}

} // namespace

int wex_cmd_push(const wex_cmd_env *env, int argc, char **argv) {
    if (argc < 3) return complain("usage: wex push LOCAL... REMOTE");
    std::string remote = argv[argc - 1];
    if (has_dotdot(remote)) return complain(remote + ": \"..\" is not allowed in a phone path");
    int sources = argc - 2;
    int failed = 0;
    for (int i = 1; i <= sources; i++) {
        struct stat st;
        if (lstat(argv[i], &st) != 0)
            return complain(std::string(argv[i]) + " on the PC: " + strerror(errno));
    }

    session ses;
    if (ses.start(env, true) != 0) return 1;
    wex_sync_status status;
    int is_dir = remote_directory(&ses, remote, &status);
    if (is_dir < 0) return 1;
    bool into_dir = is_dir == 1 || sources > 1 || remote.back() == '/';
    if (into_dir && is_dir == 0 && status.exists)
        return complain(remote + ": not a directory on the phone");

    std::vector<push_job> jobs;
    uint64_t total = 0;
    if (into_dir && is_dir == 0)
        jobs.push_back({push_job::DIRECTORY, "", strip_slashes(remote), 0, ""});
    for (int i = 1; i <= sources; i++) {
        std::string target = into_dir ? join(remote, base_name(argv[i])) : remote;
        failed |= collect_local(argv[i], target, &jobs, &total);
    }

    progress_bar bar(total);
    std::set<std::string> made;
    for (const push_job &job : jobs) {
        char err[512];
        if (job.kind == push_job::DIRECTORY) {
            int r = make_remote_dir(&ses, &made, job.remote);
            if (r < 0) return 1;
            failed |= r;
            continue;
        }
        std::string parent = parent_dir(job.remote);
        if (!parent.empty()) {
            int r = make_remote_dir(&ses, &made, parent);
            if (r < 0) return 1;
            if (r > 0) {
                failed = 1;
                continue;
            }
        }
        int r;
        if (job.kind == push_job::LINK) {
            r = wex_sync_push_link(ses.s, job.target.c_str(), job.remote.c_str(), err, sizeof(err));
        } else {
            int fd = open(job.local.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0) {
                failed |= complain(job.local + " on the PC: " + strerror(errno));
                if (fd >= 0) close(fd);
                continue;
            }
            // Past the data port's limit the file goes through the stream.
            if (ses.too_large((uint64_t)st.st_size) && ses.restart_stream_only(env) != 0) {
                close(fd);
                return 1;
            }
            bar.begin_file(job.local);
            r = wex_sync_push_file(ses.s, fd, (uint64_t)st.st_size, (uint32_t)st.st_mode,
                                   job.remote.c_str(), progress_bar::update, &bar, err,
                                   sizeof(err));
            close(fd);
            if (r == 0) bar.end_file((uint64_t)st.st_size);
        }
        if (r != 0) {
            failed = 1;
            complain("cannot push " + job.local + " to " + job.remote + ": " + err);
            if (!ses.recover(r)) break;
        }
    }
    bar.finish();
    bar.summary("pushed");
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// pull

namespace {

// Whether pull follows links to directories on the phone (-L), and whether
// it is below one it followed: links there are skipped, since the phone
// cannot say where a link leads and a loop of links would never end.
bool pull_follows_links = false;
bool pull_below_link = false;

void warn(const std::string &text);

struct pull_job {
    bool directory;
    std::string remote;
    std::string local;
    uint32_t mode;
};

struct listing {
    std::vector<std::pair<std::string, wex_sync_status>> entries;
};

int collect_entry(void *context, const char *name, const wex_sync_status *status) {
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        static_cast<listing *>(context)->entries.push_back({name, *status});
    return 0;
}

// Whether a name from a listing can be used as one component of a local
// path: not empty, no '/', and not "." or "..".
bool plain_entry_name(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Lists `path` on the phone, sorted by name, without "." and "..". Returns
// 0, 1 or -1 (printed).
int list_remote(session *ses, const std::string &path, listing *out) {
    char err[512];
    int r = wex_sync_list(ses->s, path.c_str(), collect_entry, out, err, sizeof(err));
    if (r != 0) complain(path + " on the phone: " + err);
    std::sort(out->entries.begin(), out->entries.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return r;
}

// Adds the jobs for the remote `path` (described by `status`) going to
// `local`. Returns 0, 1 (printed, the rest goes on) or -1.
int collect_remote(session *ses, const std::string &path, const wex_sync_status &status,
                   bool directory, const std::string &local, std::vector<pull_job> *jobs,
                   uint64_t *total) {
    if (!directory) {
        jobs->push_back({false, path, local, status.mode});
        *total += status.size;
        return 0;
    }
    jobs->push_back({true, path, local, status.mode});
    listing l;
    int r = list_remote(ses, path, &l);
    if (r != 0) return r;
    int result = 0;
    for (const auto &[name, entry] : l.entries) {
        // A name comes from the phone (or whatever sits on the link): one
        // that is not a plain file name would put the file elsewhere.
        if (!plain_entry_name(name)) {
            result |= complain("skipping \"" + name + "\" in " + path +
                               ": not a plain file name (from the phone)");
            continue;
        }
        std::string child = join(path, name);
        bool child_dir = S_ISDIR(entry.mode);
        if (S_ISLNK(entry.mode)) {
            wex_sync_status through;
            int d = remote_directory(ses, child, &through);
            if (d < 0) return -1;
            if (d == 1 && !pull_follows_links) {
                warn("skipping " + child + " on the phone: a link to a directory (-L follows it)");
                continue;
            }
            if (d == 1 && pull_below_link) {
                warn("skipping " + child + " on the phone: a link inside a followed link");
                continue;
            }
            if (d == 1) {
                pull_below_link = true;
                r = collect_remote(ses, child, through, true, join(local, name), jobs, total);
                pull_below_link = false;
                if (r < 0) return r;
                result |= r;
                continue;
            }
        } else if (!child_dir && !S_ISREG(entry.mode)) {
            result |= complain("skipping " + child + ": not a file, directory or link");
            continue;
        }
        r = collect_remote(ses, child, entry, child_dir, join(local, name), jobs, total);
        if (r < 0) return r;
        result |= r;
    }
    return result;
}

void warn(const std::string &text) {
    fprintf(stderr, "wex: warning: %s\n", text.c_str());
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

constexpr int PULL_TOO_LARGE = 2;

// Pulls one file into a temporary file beside `local`, which replaces
// `local` only once complete. Returns 0, 1 or -1 (printed), or
// PULL_TOO_LARGE (not printed) for a file the data port cannot take.
int pull_one(session *ses, const pull_job &job, progress_bar *bar) {
    std::string temp = job.local + ".wex-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return complain(job.local + " on the PC: " + strerror(errno));
    bar->begin_file(job.remote);
    char err[512];
    uint64_t size = 0;
    int r = wex_sync_pull_file(ses->s, job.remote.c_str(), fd, &size, progress_bar::update, bar,
                               err, sizeof(err));
    // A file keeps its mode, what a link leads to gets the usual one, both
    // under the user's file-creation mask.
    mode_t mode = (S_ISREG(job.mode) ? (mode_t)job.mode & 0777 : 0666) & ~current_umask();
    if (r == 0 && fchmod(fd, mode) != 0) {
        snprintf(err, sizeof(err), "%s", strerror(errno));
        r = 1;
    }
    if (close(fd) != 0 && r == 0) {
        snprintf(err, sizeof(err), "%s", strerror(errno));
        r = 1;
    }
    if (r == 0 && rename(temp.c_str(), job.local.c_str()) != 0) {
        snprintf(err, sizeof(err), "%s: %s", job.local.c_str(), strerror(errno));
        r = 1;
    }
    if (r != 0) {
        unlink(temp.c_str());
        // A file too large for the data port: the caller goes on through the
        // stream.
        if (r == 1 && !ses->stream_only && wex_sync_uses_data_port(ses->s) &&
            strcmp(err, strerror(EFBIG)) == 0)
            return PULL_TOO_LARGE;
        complain("cannot pull " + job.remote + " from the phone: " + err);
        return r;
    }
    bar->end_file(size);
    return 0;
}

} // namespace

int wex_cmd_pull(const wex_cmd_env *env, int argc, char **argv) {
    // -L follows links to directories; one REMOTE alone goes into the
    // current directory.
    std::vector<char *> args = {argv[0]};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-L") == 0)
            pull_follows_links = true;
        else
            args.push_back(argv[i]);
    }
    if (args.size() == 2) args.push_back(const_cast<char *>("."));
    argc = (int)args.size();
    argv = args.data();
    if (argc < 3) return complain("usage: wex pull [-L] REMOTE... [LOCAL]");
    std::string local = argv[argc - 1];
    int sources = argc - 2;
    struct stat st;
    bool local_dir = stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (sources > 1 && !local_dir) return complain(local + " on the PC: not a directory");

    session ses;
    if (ses.start(env, true) != 0) return 1;
    int failed = 0;
    std::vector<pull_job> jobs;
    uint64_t total = 0;
    for (int i = 1; i <= sources; i++) {
        std::string remote = argv[i];
        wex_sync_status status;
        int is_dir = remote_directory(&ses, remote, &status);
        if (is_dir < 0) return 1;
        if (!status.exists) {
            failed |= complain(remote + " on the phone: No such file or directory");
            continue;
        }
        std::string target = local_dir ? join(local, base_name(remote)) : local;
        int r = collect_remote(&ses, remote, status, is_dir == 1, target, &jobs, &total);
        if (r < 0) return 1;
        failed |= r;
    }

    progress_bar bar(total);
    std::vector<const pull_job *> directories;
    for (const pull_job &job : jobs) {
        if (job.directory) {
            if (mkdir(job.local.c_str(), 0700) != 0 && errno != EEXIST) {
                failed |= complain(job.local + " on the PC: " + strerror(errno));
                continue;
            }
            directories.push_back(&job);
            continue;
        }
        int r = pull_one(&ses, job, &bar);
        if (r == PULL_TOO_LARGE) {
            if (ses.restart_stream_only(env) != 0) return 1;
            r = pull_one(&ses, job, &bar);
        }
        failed |= r != 0;
        if (!ses.recover(r)) break;
    }
    // Directory modes last, deepest first, so that a read-only directory
    // has been filled before it becomes read-only.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        if (chmod((*it)->local.c_str(), (*it)->mode & 0777 & ~current_umask()) != 0)
            failed |= complain((*it)->local + " on the PC: " + strerror(errno));
    }
    bar.finish();
    bar.summary("pulled");
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// ls and stat

namespace {

void print_entry(const std::string &name, const wex_sync_status &s) {
    printf("%s %10u %s %s\n", mode_text(s.mode).c_str(), s.size, time_text(s.mtime, false).c_str(),
           name.c_str());
}

} // namespace

int wex_cmd_ls(const wex_cmd_env *env, int argc, char **argv) {
    if (argc < 2) return complain("usage: wex ls REMOTE...");
    session ses;
    if (ses.start(env, true) != 0) return 1;
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        std::string path = argv[i];
        wex_sync_status status;
        int is_dir = remote_directory(&ses, path, &status);
        if (is_dir < 0) return 1;
        if (!status.exists) {
            failed |= complain(path + " on the phone: No such file or directory");
            continue;
        }
        if (argc > 2) printf("%s%s:\n", i > 1 ? "\n" : "", path.c_str());
        if (is_dir == 0) {
            print_entry(path, status);
            continue;
        }
        listing l;
        int r = list_remote(&ses, path, &l);
        if (r < 0) return 1;
        failed |= r;
        for (const auto &[name, entry] : l.entries)
            print_entry(name, entry);
    }
    return fflush(stdout) == 0 && !failed ? 0 : 1;
}

int wex_cmd_stat(const wex_cmd_env *env, int argc, char **argv) {
    if (argc < 2) return complain("usage: wex stat REMOTE...");
    session ses;
    if (ses.start(env, true) != 0) return 1;
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        char err[512];
        wex_sync_status s;
        int r = wex_sync_stat(ses.s, argv[i], &s, err, sizeof(err));
        if (r < 0) return complain(std::string(argv[i]) + " on the phone: " + err);
        if (r > 0 || !s.exists) {
            failed |= complain(std::string(argv[i]) +
                               " on the phone: " + (r > 0 ? err : "No such file or directory"));
            continue;
        }
        printf("%s: %s, mode %04o, %u bytes, modified %s\n", argv[i], type_name(s.mode),
               s.mode & 07777, s.size, time_text(s.mtime, true).c_str());
    }
    return fflush(stdout) == 0 && !failed ? 0 : 1;
}

// ---------------------------------------------------------------------------
// mv, rm and mkdir

namespace {

// Runs "PREFIX" + argument for each argument. Returns the exit status.
int run_one_shots(const wex_cmd_env *env, const char *prefix, const char *what, int argc,
                  char **argv) {
    session ses;
    if (ses.start(env, false) != 0) return 1;
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        char err[512];
        int r = wex_sync_one_shot(ses.m, (std::string(prefix) + argv[i]).c_str(), err, sizeof(err));
        if (r < 0) return complain(std::string(argv[i]) + " on the phone: " + err);
        if (r > 0)
            failed |= complain(std::string("cannot ") + what + " " + argv[i] +
                               " (refused outside the phone's storage, or it failed)");
    }
    return failed;
}

} // namespace

int wex_cmd_mv(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 3) return complain("usage: wex mv SOURCE TARGET");
    // The phone splits its argument at the first comma.
    if (strchr(argv[1], ',') != nullptr)
        return complain(std::string(argv[1]) + ": a source path cannot contain ','");
    session ses;
    if (ses.start(env, false) != 0) return 1;
    char err[512];
    std::string argument = std::string("filemove:") + argv[1] + "," + argv[2];
    int r = wex_sync_one_shot(ses.m, argument.c_str(), err, sizeof(err));
    if (r < 0) return complain(std::string(argv[1]) + " on the phone: " + err);
    if (r > 0)
        return complain(std::string("cannot move ") + argv[1] + " to " + argv[2] +
                        " (refused outside the phone's storage, or it failed)");
    return 0;
}

int wex_cmd_rm(const wex_cmd_env *env, int argc, char **argv) {
    if (argc < 2) return complain("usage: wex rm REMOTE...");
    return run_one_shots(env, "filerm:", "remove", argc, argv);
}

int wex_cmd_mkdir(const wex_cmd_env *env, int argc, char **argv) {
    if (argc < 2) return complain("usage: wex mkdir REMOTE...");
    return run_one_shots(env, "mkdir:", "make the directory", argc, argv);
}
