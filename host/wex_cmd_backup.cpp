/*
 * Implements wex's backup, restore and inspection commands over a sync connection to the phone.
 * Each command builds a `connection` and calls named phone services through service_answer, which
 * collects one answer up to a byte cap; the sync stream handles stat, list, pull and push. Backup
 * mirrors the listed tree under LOCALDIR/tree, fixes directory modes and times deepest first, and
 * writes the manifest last. Restore checks the manifest's files locally, enters restore mode,
 * pushes files, makes the empty directories and then sets attributes, files first and directories
 * deepest up. restore_mode_scope leaves restore mode whichever way the restore block is exited.
 */
#include "wex_cmd_backup.h"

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
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_manifest.h"
#include "wex_progress.h"
#include "wex_sync.h"

namespace {

// The phone's status markers, 16 characters each.
constexpr char MARKER_FINISH[] = "_##WEX_FINISH##_";
constexpr char MARKER_BREAK[] = "_###WEX_BREAK##_";
constexpr char MARKER_ENOSPC[] = "_##WEX_ENOSPC##_";
constexpr char MARKER_EACCES[] = "_##WEX_EACCES##_";
constexpr char MARKER_ENEST[] = "_##WEX_ENEST###_";
constexpr char MARKER_ESPIPE[] = "_##WEX_ESPIPE##_";
// backup-list compares 16-byte heads of the answer against these markers and holds back this many
// trailing bytes.
constexpr size_t MARKER_LEN = 16;

constexpr size_t SHORT_ANSWER_MAX = 4096;       // markers and one-line answers
// 1 << 30 is 1 GiB; service_answer refuses a listing longer than this.
constexpr size_t LISTING_MAX = (size_t)1 << 30; // a listing of millions of entries
constexpr size_t MANIFEST_MAX = (size_t)1 << 30;
// Also decides where service_answer stops: a read shorter than this is taken as the end of the
// answer.
constexpr size_t READ_CHUNK = 65536;
// run_parallel counts the calling thread as one of these, so it starts at most three extra
// threads.
constexpr int RESTORE_WORKERS = 4; // "restorestat:" requests in flight at once

// Returns 1 so callers can write `return complain(...)` or `failed |= complain(...)`.
int complain(const std::string &text) {
    fprintf(stderr, "wex: %s\n", text.c_str());
    return 1;
}

// A lone "/" is kept: "/sdcard//" becomes "/sdcard", "/" stays "/", and "" stays "".
std::string strip_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "." names the directory itself, as the manifest's root entry does: join("/sdcard", "DCIM/a.jpg")
// is "/sdcard/DCIM/a.jpg", join("/", "x") is "/x", join("/sdcard", ".") is "/sdcard".
std::string join(const std::string &dir, const std::string &relative) {
    if (relative == ".") return dir;
    if (!dir.empty() && dir.back() == '/') return dir + relative;
    return dir + "/" + relative;
}

// Shows an answer of the phone in a message: printable, and not too long.
std::string printable(const std::string &answer) {
    // At most 200 bytes are shown, and every byte outside 0x20..0x7e becomes '?'.
    if (answer.empty()) return "no answer";
    std::string out;
    for (char c : answer.substr(0, 200))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// A connection to the phone, its sync carrier and (when asked for) one sync
// stream.
struct connection {
    // Made by env->connect; the carrier `m` is built on it, and the stream `s` on `m`, so the
    // destructor releases them in the reverse order.
    wex_conn *c = nullptr;
    wex_sync_conn *m = nullptr;
    wex_sync *s = nullptr;

    ~connection() {
        if (s != nullptr) (void)wex_sync_close(s);
        wex_sync_conn_free(m);
        wex_close(c);
    }

    // Returns 0, or 1 after printing why.
    int start(const wex_cmd_env *env, bool stream) {
        c = env->connect(env->context, false);
        if (c == nullptr) return 1;
        // The carrier carries the timeout from `env` for the calls made through it.
        m = wex_sync_conn_new(c, env->timeout_ms);
        if (m == nullptr) return complain("out of memory");
        return stream ? reopen() : 0;
    }

    // Opens a new sync stream in place of one that failed. Returns 0, or 1
    // after printing why.
    int reopen() {
        // The failed stream is aborted before a new one is opened on the same carrier; callers do
        // this after a pull or push returned a negative value.
        if (s != nullptr) wex_sync_abort(s);
        char err[512];
        s = wex_sync_open(m, err, sizeof(err));
        return s != nullptr ? 0 : complain(err);
    }
};

// Runs the service `name` and collects its whole answer, at most `limit`
// bytes; `chunk`, when given, receives the answer piece by piece instead.
// Returns 0, or -1 with the reason in `*why`.
int service_answer(wex_sync_conn *m, const std::string &name, size_t limit, std::string *answer,
                   std::string *why,
                   const std::function<void(const char *, size_t)> &chunk = nullptr) {
    char err[512];
    bool refused = false;
    // Each call opens a stream of its own for the service and aborts it at the end, so no stream
    // outlives the call.
    wex_sync *s = wex_sync_open_service(m, name.c_str(), &refused, err, sizeof(err));
    if (s == nullptr) {
        *why = err;
        return -1;
    }
    std::vector<char> buffer(READ_CHUNK);
    size_t total = 0;
    int result = 0;
    for (;;) {
        ssize_t n = wex_sync_read(s, buffer.data(), buffer.size());
        if (n < 0) {
            *why = "the connection to the phone failed";
            result = -1;
            break;
        }
        // The cap is checked before the piece is kept, so the piece that crosses `limit` is
        // dropped and at most `limit` bytes reach `answer` or `chunk`.
        total += (size_t)n;
        if (total > limit) {
            *why = "the phone's answer is too long";
            result = -1;
            break;
        }
        // With `chunk` given, `answer` is left untouched.
        if (chunk)
            chunk(buffer.data(), (size_t)n);
        else
            answer->append(buffer.data(), (size_t)n);
        // A 100-byte answer ends after one read of 100; an answer of exactly 65536 bytes needs one
        // more read, which returns 0.
        if ((size_t)n < buffer.size()) break; // the phone closed the stream
    }
    // Aborted on success as well as on failure.
    wex_sync_abort(s);
    return result;
}

// What to list or count for `remote`: itself when it is a directory, and
// "REMOTE/." when it is a link to one, since the phone's lister does not
// follow links (/sdcard is one). Returns 1 with `*root` set, 0 when `remote`
// is not a directory, -1 after printing why.
int listing_root(wex_sync *s, const std::string &remote, std::string *root) {
    char err[512];
    wex_sync_status st;
    if (wex_sync_stat(s, remote.c_str(), &st, err, sizeof(err)) != 0) {
        complain(remote + ": " + err);
        return -1;
    }
    if (!st.exists) {
        complain(remote + ": No such file or directory");
        return -1;
    }
    *root = strip_slashes(remote);
    // A real directory is listed under its path with trailing slashes stripped.
    if (S_ISDIR(st.mode)) return 1;
    // A plain file or other non-link returns 0, though `*root` has already been set to its
    // stripped path (du relies on this).
    if (!S_ISLNK(st.mode)) return 0;
    wex_sync_status through;
    // The trailing slash makes the stat look through the link to what it points at.
    if (wex_sync_stat(s, (*root + "/").c_str(), &through, err, sizeof(err)) != 0) {
        complain(remote + ": " + err);
        return -1;
    }
    if (!through.exists || !S_ISDIR(through.mode)) return 0;
    *root = (*root == "/" ? "" : *root) + "/.";
    return 1;
}

// Writes to PATH.tmp, flushes it to disk and renames it over `path`, so a complete `path` appears
// only once all of `text` is written. On any failure the temporary file is removed, false is
// returned and errno comes from the failing call.
bool write_whole_file(const std::string &path, const std::string &text) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes also ends the loop, and the short count then makes `ok` false.
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    // Closed even after a failure, and a failing close makes the whole write fail.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

// Appends to `*text` without clearing it first. Returns false when the file cannot be opened or
// read, or when it holds more than `limit` bytes.
bool read_whole_file(const std::string &path, size_t limit, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // The size check sets no errno, which is why the restore falls back to EFBIG when errno is
        // zero.
        if (n < 0 || text->size() + (size_t)n > limit) ok = false;
        // A read of 0 is the end of the file and leaves `ok` true.
        if (n <= 0 || !ok) break;
        text->append(buffer, (size_t)n);
    }
    close(fd);
    return ok;
}

// Whether `path` is a directory with nothing in it.
bool empty_directory(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    // A path that cannot be opened as a directory (missing, or a file) counts as not empty.
    if (dir == nullptr) return false;
    bool empty = true;
    // Stops at the first name other than "." and "..".
    for (dirent *e; empty && (e = readdir(dir)) != nullptr;)
        empty = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
    closedir(dir);
    return empty;
}

// Sets the modification time of a local path (access time: now).
void set_local_time(int dir_fd, const char *path, int64_t mtime) {
    // UTIME_NOW in the nanosecond field sets the access time to now; the modification time is in
    // whole seconds. Failures are ignored, and flags 0 follow a link at `path`.
    timespec times[2] = {{0, UTIME_NOW}, {(time_t)mtime, 0}};
    (void)utimensat(dir_fd, path, times, 0);
}

} // namespace

// ---------------------------------------------------------------------------
// backup

namespace {

// Pulls one file of the backup into `local`. Returns 0, 1 (printed; the
// backup goes on) or -1 (printed; the stream is of no further use).
int pull_entry(connection *con, const std::string &remote, const std::string &local,
               backup_entry *e, progress_bar *bar) {
    // O_EXCL makes the pull fail rather than overwrite a file already there; an open failure
    // returns 1, so the backup goes on.
    int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return complain(local + ": " + strerror(errno));
    bar->begin_file(e->path);
    char err[512];
    uint64_t size = 0;
    // The result is kept as is, so a negative value from the pull reaches the caller, which then
    // reopens the stream.
    int r = wex_sync_pull_file(con->s, remote.c_str(), fd, &size, progress_bar::update, bar, err,
                               sizeof(err));
    // The copy stays readable and writable by its owner whatever the phone's
    // mode; the manifest keeps the real one.
    if (r == 0 && fchmod(fd, (e->mode & 0777) | 0600) != 0) {
        snprintf(err, sizeof(err), "%s", strerror(errno));
        r = 1;
    }
    // A failing close counts as a failed copy, since errors of earlier writes may only show there.
    if (close(fd) != 0 && r == 0) {
        snprintf(err, sizeof(err), "%s", strerror(errno));
        r = 1;
    }
    if (r != 0) {
        // The partial copy is removed, so the tree only holds files that were copied whole.
        unlink(local.c_str());
        complain("cannot back up " + remote + ": " + err);
        return r;
    }
    // Set after close, so no later write moves the time again.
    set_local_time(AT_FDCWD, local.c_str(), e->mtime);
    e->size = size; // what was saved, should the file have changed since the listing
    bar->end_file(size);
    return 0;
}

} // namespace

int wex_cmd_backup(const wex_cmd_env *env, int argc, char **argv) {
    // argv[1] is the phone's path and argv[2] the local directory.
    if (argc != 3) return complain("usage: wex backup REMOTE LOCALDIR");
    std::string remote = argv[1];
    std::string local = strip_slashes(argv[2]);
    if (remote.empty() || remote[0] != '/')
        return complain(remote + ": the phone's path must be absolute");
    // A new directory is made; an existing one is only accepted when it is empty, and anything
    // else is refused before any connection is made.
    if (mkdir(local.c_str(), 0755) != 0 && !(errno == EEXIST && empty_directory(local)))
        return complain(local + ": " +
                        (errno == EEXIST ? "must be a new or empty directory" : strerror(errno)));
    connection con;
    // The stream is needed for the stat in listing_root and for the pulls.
    if (con.start(env, true) != 0) return 1;
    std::string root;
    int is_dir = listing_root(con.s, remote, &root);
    if (is_dir < 0) return 1;
    if (is_dir == 0) return complain(remote + ": not a directory on the phone");

    std::string answer, why;
    backup_stat top;
    // The stat answer gives the root's mode, owner, group and time and the total used by the
    // progress bar.
    if (service_answer(con.m, "backupstat:" + root, SHORT_ANSWER_MAX, &answer, &why) != 0 ||
        backup_parse_stat(answer, &top, &why) != 0)
        return complain("cannot count " + remote + ": " + why);
    std::string listing;
    std::vector<backup_entry> entries;
    // Entry 0 is the root itself, named "." with size 0, so the listing only has to add what lies
    // below it.
    entries.push_back({'d', top.mode, top.uid, top.gid, 0, top.mtime, "."});
    if (service_answer(con.m, "backuplist:-lRa:" + root, LISTING_MAX, &listing, &why) != 0 ||
        backup_parse_listing(listing, root, &entries, &why) != 0)
        return complain("cannot list " + remote + ": " + why);
    // The raw listing can be up to 1 GiB, so its memory is given back before the pulls begin.
    listing.clear();
    listing.shrink_to_fit();

    std::string tree = local + "/tree";
    // Fails if "tree" already exists, which the empty-directory check above rules out.
    if (mkdir(tree.c_str(), 0700) != 0) return complain(tree + ": " + strerror(errno));
    progress_bar bar(top.total);
    int failed = 0;
    std::vector<bool> saved(entries.size(), false);
    // The root is saved as soon as the tree directory exists.
    saved[0] = true;
    std::set<std::string> missing_dirs; // directories that could not be made here
    for (size_t i = 1; i < entries.size(); i++) {
        backup_entry &e = entries[i];
        size_t slash = e.path.find_last_of('/');
        // An entry under a directory that could not be made is skipped, and a skipped directory
        // joins `missing_dirs` so its own contents are skipped too; this only catches entries
        // listed after their parent.
        if (slash != std::string::npos && missing_dirs.count(e.path.substr(0, slash)) != 0) {
            if (e.type == 'd') missing_dirs.insert(e.path);
            continue;
        }
        std::string local_path = tree + "/" + e.path;
        if (e.type == 'd') {
            // Made 0700 so the files inside can be written whatever the phone's mode; the real
            // mode is applied after the loop.
            if (mkdir(local_path.c_str(), 0700) != 0) {
                failed |= complain(local_path + ": " + strerror(errno));
                missing_dirs.insert(e.path);
                continue;
            }
            saved[i] = true;
            bar.end_file(e.size);
            continue;
        }
        // The phone path goes through `root`, so a root reached through a link is read as
        // "REMOTE/.".
        int r = pull_entry(&con, join(root, e.path), local_path, &e, &bar);
        if (r == 0) saved[i] = true;
        failed |= r != 0;
        // A result of 1 only marks this entry failed; a negative result needs a fresh stream, and
        // if none opens the loop stops and the remaining entries stay unsaved.
        if (r < 0 && con.reopen() != 0) break;
    }
    bar.finish();

    // Directories get their mode and time last, deepest first, once filled.
    std::vector<backup_entry> kept;
    size_t files = 0, dirs = 0;
    uint64_t bytes = 0;
    // Only saved entries, in listing order, go into `kept`, so the manifest never names a file the
    // tree does not hold.
    for (size_t i = 0; i < entries.size(); i++) {
        if (!saved[i]) continue;
        kept.push_back(entries[i]);
        // Every saved entry whose type is not 'f' is counted as a directory.
        if (entries[i].type == 'f') {
            files++;
            bytes += entries[i].size;
        } else {
            dirs++;
        }
    }
    // Walking `kept` backwards visits later-listed, deeper directories before their parents;
    // adding 0700 keeps each directory usable by its owner here.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it->type != 'd') continue;
        std::string path = tree + (it->path == "." ? "" : "/" + it->path);
        (void)chmod(path.c_str(), (it->mode & 0777) | 0700);
        set_local_time(AT_FDCWD, path.c_str(), it->mtime);
    }
    // The manifest is written last and stamped with the current time; if it cannot be written the
    // command fails although the tree stays.
    if (!write_whole_file(local + "/manifest", backup_manifest_text(remote, time(nullptr), kept)))
        return complain(local + "/manifest: " + strerror(errno));
    printf("backed up %zu files and %zu directories (%s) from %s to %s\n", files, dirs,
           human_bytes((double)bytes).c_str(), remote.c_str(), local.c_str());
    // Exits 1 when any entry failed or stdout could not be flushed, even though the manifest was
    // written.
    return fflush(stdout) == 0 && !failed ? 0 : 1;
}

// ---------------------------------------------------------------------------
// restore

namespace {

// Asks the phone to leave restore mode. Returns 0, or 1 after printing why.
int leave_restore_mode(wex_sync_conn *m) {
    std::string answer, why;
    // Only an answer of exactly FINISH counts as leaving restore mode.
    if (service_answer(m, "exit-restore:", SHORT_ANSWER_MAX, &answer, &why) != 0)
        return complain("cannot leave restore mode: " + why);
    if (answer != MARKER_FINISH) return complain("cannot leave restore mode: " + printable(answer));
    return 0;
}

// Leaves restore mode when the restore ends, whichever way it ends.
struct restore_mode_scope {
    wex_sync_conn *m;
    bool *failed;
    // Assigns rather than combines, so `*failed` reports only the attempt to leave; the destructor
    // also runs on a return from inside the block that holds this scope.
    ~restore_mode_scope() { *failed = leave_restore_mode(m) != 0; }
};

// The reason for an answer of "restorestat:" other than FINISH and BREAK.
std::string restorestat_failure(const std::string &answer) {
    if (answer == MARKER_BREAK) return "refused or failed";
    if (answer == MARKER_ENOSPC) return "no space left on the phone";
    // An empty answer is reported as a directory that could not be made.
    if (answer.empty()) return "the directory could not be made";
    return "unexpected answer " + printable(answer);
}

// Runs `work(i)` for i in [0, count) on up to RESTORE_WORKERS threads.
void run_parallel(size_t count, const std::function<void(size_t)> &work) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // fetch_add hands out each index exactly once across the threads; with count 10 there are
        // three extra threads plus the caller, and with count 1 none is started.
        for (size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < RESTORE_WORKERS && (size_t)t < count; t++)
        threads.emplace_back(worker);
    worker();
    for (std::thread &t : threads)
        t.join();
}

// Gives each of `entries` (indices into `all`) its attributes on the phone.
// Returns the number that failed (printed).
int restore_attributes(wex_sync_conn *m, const std::vector<backup_entry> &all,
                       const std::vector<size_t> &entries, const std::string &remote) {
    std::atomic<int> failures{0};
    std::mutex print_lock;
    run_parallel(entries.size(), [&](size_t k) {
        const backup_entry &e = all[entries[k]];
        // Example: mode 0100644, uid 1000, gid 1000 and mtime 5 give "33188:1000:1000:5:", with
        // the mode in decimal.
        char numbers[96];
        snprintf(numbers, sizeof(numbers), "%u:%u:%u:%lld:", e.mode, e.uid, e.gid,
                 (long long)e.mtime);
        std::string path = join(remote, e.path);
        std::string answer, why;
        int r = service_answer(m, "restorestat:" + std::string(numbers) + path, SHORT_ANSWER_MAX,
                               &answer, &why);
        // Success is FINISH followed directly by BREAK, a 32-byte answer; anything else is a
        // failure.
        if (r == 0 && answer == std::string(MARKER_FINISH) + MARKER_BREAK) return;
        failures++;
        // The lock only keeps messages of different threads from interleaving.
        std::lock_guard<std::mutex> g(print_lock);
        complain("cannot restore the attributes of " + path + ": " +
                 (r != 0 ? why : restorestat_failure(answer)));
    });
    return failures;
}

// Removes everything `remote` holds but "lost+found". Returns 0, or 1 after
// printing what stayed.
int wipe_remote(connection *con, const std::string &remote) {
    std::vector<std::string> names;
    char err[512];
    // Captures nothing so it can be passed as a plain callback; the vector arrives through the
    // context pointer.
    auto collect = [](void *context, const char *name, const wex_sync_status *) {
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, "lost+found") != 0)
            static_cast<std::vector<std::string> *>(context)->push_back(name);
        return 0;
    };
    // The trailing slash lists what the directory holds rather than the directory entry, as in
    // listing_root.
    if (wex_sync_list(con->s, (strip_slashes(remote) + "/").c_str(), collect, &names, err,
                      sizeof(err)) != 0)
        return complain("cannot list " + remote + " to wipe it: " + err);
    int failed = 0;
    for (const std::string &name : names) {
        std::string path = join(remote, name);
        std::string answer, why;
        // Each top-level name is removed with its own "wipedata:" request, and only an answer of
        // exactly FINISH counts as done.
        if (service_answer(con->m, "wipedata:-r:" + path, SHORT_ANSWER_MAX, &answer, &why) != 0)
            failed |= complain("cannot wipe " + path + ": " + why);
        else if (answer != MARKER_FINISH)
            failed |= complain("cannot wipe " + path + ": " + printable(answer));
    }
    return failed;
}

} // namespace

int wex_cmd_restore(const wex_cmd_env *env, int argc, char **argv) {
    std::vector<std::string> words;
    bool wipe = false;
    // --wipe may stand anywhere on the line; every other word is positional.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--wipe") == 0)
            wipe = true;
        else
            words.push_back(argv[i]);
    }
    if (words.size() != 2) return complain("usage: wex restore LOCALDIR REMOTE [--wipe]");
    std::string local = strip_slashes(words[0]);
    std::string remote = strip_slashes(words[1]);
    if (remote.empty() || remote[0] != '/')
        return complain(remote + ": the phone's path must be absolute");

    std::string text, source, why;
    std::vector<backup_entry> entries;
    if (!read_whole_file(local + "/manifest", MANIFEST_MAX, &text))
        return complain(local + "/manifest: " + strerror(errno ? errno : EFBIG));
    if (backup_parse_manifest(text, &source, &entries, &why) != 0)
        return complain(local + "/manifest: " + why);
    // The manifest text is no longer needed once parsed.
    text.clear();
    std::string tree = local + "/tree";
    int failed = 0;
    std::vector<size_t> files;
    std::set<std::string> parents; // directories that hold something
    std::map<size_t, std::vector<size_t>> dirs_by_depth;
    uint64_t total = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const backup_entry &e = entries[i];
        size_t slash = e.path.find_last_of('/');
        // Every entry but the root names its parent as holding something; a top-level entry's
        // parent is ".".
        if (e.path != ".")
            parents.insert(slash == std::string::npos ? "." : e.path.substr(0, slash));
        if (e.type == 'd') {
            size_t depth =
                e.path == "." ? 0 : (size_t)std::count(e.path.begin(), e.path.end(), '/') + 1;
            dirs_by_depth[depth].push_back(i);
            continue;
        }
        struct stat st;
        std::string path = tree + "/" + e.path;
        // A link, a missing file or anything but a regular file in the tree is left out, recorded
        // as a failure, and the restore goes on.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            failed |= complain(path + ": missing from the backup, left out");
            continue;
        }
        files.push_back(i);
        // The progress total uses the local files' sizes, not the manifest's.
        total += (uint64_t)st.st_size;
    }

    connection con;
    // No stream is opened yet: entering restore mode only needs the carrier.
    if (con.start(env, false) != 0) return 1;
    std::string answer;
    if (service_answer(con.m, "enter-restore:", SHORT_ANSWER_MAX, &answer, &why) != 0)
        return complain("the phone did not enter restore mode: " + why);
    // Restore mode has not been entered or confirmed here, so there is nothing to leave and no
    // scope yet.
    if (answer != MARKER_FINISH)
        return complain("the phone did not enter restore mode: " +
                        (answer == MARKER_BREAK ? std::string("the restore was not confirmed")
                                                : printable(answer)) +
                        "; nothing was changed");
    bool scope_failed = false;
    {
        // Made before reopen, so restore mode is left even when no stream can be opened.
        restore_mode_scope leave = {con.m, &scope_failed};
        if (con.reopen() != 0) return 1;
        // A failed wipe is recorded, but the files are still pushed.
        if (wipe) failed |= wipe_remote(&con, remote);

        progress_bar bar(total);
        size_t pushed = 0;
        std::vector<size_t> restored_files;
        for (size_t i : files) {
            const backup_entry &e = entries[i];
            std::string path = tree + "/" + e.path;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0) {
                failed |= complain(path + ": " + strerror(errno));
                if (fd >= 0) close(fd);
                continue;
            }
            char err[512];
            bar.begin_file(e.path);
            // Only the permission bits go with the push; owner, group, full mode and time follow
            // through "restorestat:".
            int r = wex_sync_push_file(con.s, fd, (uint64_t)st.st_size, e.mode & 0777,
                                       join(remote, e.path).c_str(), progress_bar::update, &bar,
                                       err, sizeof(err));
            close(fd);
            if (r != 0) {
                failed |= complain("cannot restore " + path + ": " + err);
                // A negative result needs a fresh stream; if none opens, the remaining files are
                // not pushed.
                if (r < 0 && con.reopen() != 0) break;
                continue;
            }
            bar.end_file((uint64_t)st.st_size);
            restored_files.push_back(i);
            pushed++;
        }
        bar.finish();

        // Directories that hold nothing are made explicitly; the others came
        // with their files.
        for (const auto &[depth, dirs] : dirs_by_depth) {
            for (size_t i : dirs) {
                // A directory that some entry names as its parent is skipped here, on the ground
                // that its contents bring it into being.
                if (parents.count(entries[i].path) != 0) continue;
                std::string path = join(remote, entries[i].path) + "/";
                std::string made;
                if (service_answer(con.m, "create-directory:" + path, SHORT_ANSWER_MAX, &made,
                                   &why) != 0)
                    failed |= complain("cannot make " + path + ": " + why);
                else if (made != MARKER_FINISH)
                    failed |= complain("cannot make " + path + ": " + printable(made));
            }
        }
        // Files first, then directories from the deepest up, so that no
        // later change inside a directory moves its time again.
        failed |= restore_attributes(con.m, entries, restored_files, remote) != 0;
        size_t dirs = 0;
        for (auto it = dirs_by_depth.rbegin(); it != dirs_by_depth.rend(); ++it) {
            failed |= restore_attributes(con.m, entries, it->second, remote) != 0;
            // Counts every directory entry attempted, including the root ".", whose phone path is
            // `remote` itself.
            dirs += it->second.size();
        }
        printf("restored %zu files and %zu directories from %s to %s\n", pushed, dirs,
               local.c_str(), remote.c_str());
    }
    // `scope_failed` is read after the block closes, since the scope's destructor sets it there.
    return fflush(stdout) == 0 && !failed && !scope_failed ? 0 : 1;
}

// ---------------------------------------------------------------------------
// backup-list, du and df

int wex_cmd_backup_list(const wex_cmd_env *env, int argc, char **argv) {
    // argv[1] is the listing options and argv[2] the path, passed to "backuplist:" as they are.
    if (argc != 3) return complain("usage: wex backup-list OPTIONS PATH");
    std::string options = argv[1];
    std::string path = argv[2];
    if (options.find(':') != std::string::npos)
        return complain("the options cannot hold ':' (the phone splits there)");
    connection con;
    if (con.start(env, false) != 0) return 1;

    // Path markers come first; the marker of a listing cut short comes last:
    // the final 16 bytes are held back until the end.
    std::string pending;
    int failed = 0;
    bool at_start = true;
    auto emit = [&](const char *data, size_t len) {
        pending.append(data, len);
        // Several path markers may come in a row, each 16 bytes; the first head that is not ENEST
        // or EACCES ends the marker phase.
        while (at_start && pending.size() >= MARKER_LEN) {
            std::string head = pending.substr(0, MARKER_LEN);
            const char *reason = head == MARKER_ENEST    ? "No such file or directory"
                                 : head == MARKER_EACCES ? "Permission denied"
                                                         : nullptr;
            if (reason == nullptr) {
                at_start = false;
                break;
            }
            failed |=
                complain((options.empty() && failed == 0 ? std::string("(the empty path)") : path) +
                         ": " + reason);
            pending.erase(0, MARKER_LEN);
        }
        // The last 16 bytes stay back for the ESPIPE check: with 100 bytes pending, 84 are written
        // and 16 kept.
        if (!at_start && pending.size() > MARKER_LEN) {
            size_t out = pending.size() - MARKER_LEN;
            fwrite(pending.data(), 1, out, stdout);
            pending.erase(0, out);
        }
    };
    std::string unused, why;
    // No cap is needed, since `emit` writes everything out and nothing collects in `unused`.
    if (service_answer(con.m, "backuplist:" + options + ":" + path, SIZE_MAX, &unused, &why,
                       emit) != 0)
        return complain(path + ": " + why);
    // Only a trailing 16 bytes of exactly ESPIPE count as a cut listing; it is dropped from the
    // output.
    if (pending == MARKER_ESPIPE) {
        pending.clear();
        failed |= complain(path + ": the phone cut the listing short");
    }
    // Also writes an answer shorter than 16 bytes, which never left the marker phase.
    fwrite(pending.data(), 1, pending.size(), stdout);
    return fflush(stdout) == 0 && !failed ? 0 : 1;
}

int wex_cmd_du(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 2) return complain("usage: wex du PATH");
    std::string path = argv[1];
    connection con;
    if (con.start(env, true) != 0) return 1;
    std::string root;
    // A path that is not a directory is no error here; listing_root has already set `root` to its
    // stripped path, so the file itself is counted.
    int is_dir = listing_root(con.s, path, &root);
    if (is_dir < 0) return 1;
    std::string answer, why;
    backup_stat st;
    if (service_answer(con.m, "backupstat:" + root, SHORT_ANSWER_MAX, &answer, &why) != 0 ||
        backup_parse_stat(answer, &st, &why) != 0)
        return complain(path + ": " + why);
    // Prints the total as a bare number, a tab and the path as given.
    printf("%llu\t%s\n", (unsigned long long)st.total, path.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

int wex_cmd_df(const wex_cmd_env *env, int argc, char **argv) {
    if (argc != 2) return complain("usage: wex df PATH");
    std::string path = argv[1];
    connection con;
    if (con.start(env, false) != 0) return 1;
    std::string answer, why;
    if (service_answer(con.m, "partion-info:" + path, SHORT_ANSWER_MAX, &answer, &why) != 0)
        return complain(path + ": " + why);
    unsigned long long size = 0, free_bytes = 0;
    char extra = 0;
    if (answer.empty()) return complain(path + ": the phone cannot read its file system");
    // The answer must be exactly "SIZE:FREE": trailing characters fill `extra` and make the count
    // 3. Example: "1000:400" prints used 600; FREE above SIZE is refused, so the subtraction
    // cannot wrap.
    if (sscanf(answer.c_str(), "%llu:%llu%c", &size, &free_bytes, &extra) != 2 || free_bytes > size)
        return complain(path + ": unexpected answer " + printable(answer));
    printf("%-24s %15s %15s %15s\n", "Path", "Size", "Used", "Free");
    printf("%-24s %15llu %15llu %15llu\n", path.c_str(), size, size - free_bytes, free_bytes);
    return fflush(stdout) == 0 ? 0 : 1;
}

int wex_cmd_exit_restore(const wex_cmd_env *env, int argc, char **) {
    if (argc != 1) return complain("usage: wex exit-restore");
    connection con;
    // Only the carrier is needed: leave_restore_mode makes a single service call.
    if (con.start(env, false) != 0) return 1;
    return leave_restore_mode(con.m);
}
