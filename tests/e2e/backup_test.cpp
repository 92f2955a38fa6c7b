// Backup and restore on an emulated phone: the listing, statistics and
// file-system services through wex, the restore services inside the storage
// prefixes, and wex backup and wex restore: a restore that the phone does not
// let into restore mode, and a backup, wipe and restore through restore mode
// confirmed by the phone's framework.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "phone.h"
#include "usb_host.h"
#include "wex_sync.h"

namespace {

// Markers that the restore services answer with: a service's whole answer is compared against
// FINISH, BREAK or both run together, as the cases in RestoreServicesInsideStorage show.
const std::string FINISH = "_##WEX_FINISH##_";
const std::string BREAK = "_###WEX_BREAK##_";

// Each test gets a started emulated phone and a fresh machine directory, local_, that TearDown
// removes. The put, make_dir and set helpers end in ASSERTs, so a failure stops only the helper
// itself, not the test that called it.
class BackupTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        // A skipped phone test must not create the directory or start the phone.
        if (IsSkipped()) return;
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
        // literal.
        char dir[] = "/tmp/backup_e2e.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        local_ = dir;
        ASSERT_TRUE(phone.start());
    }
    void TearDown() override {
        if (!local_.empty()) std::filesystem::remove_all(local_);
        PhoneTest::TearDown();
    }
    CommandResult wex(std::vector<std::string> args) {
        // Every call names the phone's USB node and identity key ahead of the caller's arguments,
        // so tests pass only the command and its operands.
        args.insert(args.begin(),
                    {WEX_BIN, "-u", phone.info("usb"), "--identity", phone.info("identity_key")});
        return run_command(args, "", 60000);
    }

    // Writes a file on the phone's storage with mode, owner and time.
    void put(const std::string &phone_path, const std::string &data, mode_t mode, uid_t uid,
             time_t mtime) {
        std::string path = phone.path(phone_path);
        // The file is created owner-only; set then applies the real mode, owner and time, so the
        // mode is not masked by the umask and setuid bits such as 04750 are kept.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        set(phone_path, mode, uid, mtime);
    }
    void make_dir(const std::string &phone_path, mode_t mode, uid_t uid, time_t mtime) {
        // Creating entries inside this directory changes its time, so tests call set on a
        // directory again after filling it.
        ASSERT_EQ(mkdir(phone.path(phone_path).c_str(), 0700), 0) << phone_path;
        set(phone_path, mode, uid, mtime);
    }
    void set(const std::string &phone_path, mode_t mode, uid_t uid, time_t mtime) {
        std::string path = phone.path(phone_path);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        // The group is always the owner plus one, which is why listings and manifests show pairs
        // such as "1023 1024" and "0 1".
        ASSERT_EQ(chown(path.c_str(), uid, uid + 1), 0);
        // The access time is set to zero and only the modification time is checked by the tests.
        timespec times[2] = {{0, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::string local_;
};

// The whole answer of a service opened through the client library.
std::string service(const Phone &phone, const std::string &name) {
    // Failures come back as text ("<no connection>" or the open error in angle brackets), so a
    // test's EXPECT_EQ shows what went wrong instead of crashing.
    wex_conn *c = usb_connect(phone);
    if (c == nullptr) return "<no connection>";
    wex_sync_conn *m = wex_sync_conn_new(c, kPacketWaitMs);
    char err[512] = "";
    bool refused = false;
    wex_sync *s = wex_sync_open_service(m, name.c_str(), &refused, err, sizeof(err));
    std::string out = s == nullptr ? std::string("<") + err + ">" : "";
    char buffer[4096];
    for (int i = 0; s != nullptr && i < 1024; i++) { // bounded: answers here are short
        ssize_t n = wex_sync_read(s, buffer, sizeof(buffer));
        if (n > 0) out.append(buffer, (size_t)n);
        // A read shorter than the buffer, an error included, ends the answer; a full buffer means
        // more may follow.
        if (n < (ssize_t)sizeof(buffer)) break;
    }
    // The stream is aborted rather than read to its end, since the loop may stop early.
    if (s != nullptr) wex_sync_abort(s);
    wex_sync_conn_free(m);
    wex_close(c);
    return out;
}

std::string size_field(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "?";
    char text[32];
    // Eight columns, right-aligned, as the lister prints sizes; "?" makes a comparison fail when
    // lstat does.
    snprintf(text, sizeof(text), "%8lld", (long long)st.st_size);
    return text;
}

TEST_F(BackupTest, ListingStatisticsAndFileSystem) {
    make_dir("/sdcard/bk", 0755, 1023, 1400000000);
    put("/sdcard/bk/ten", "0123456789", 0644, 1023, 1400000000);
    make_dir("/sdcard/bk/sub", 0700, 0, 1300000000);
    put("/sdcard/bk/sub/.one", "1", 0600, 0, 1300000000);
    // Making the link changes /sdcard/bk's time, so its attributes are set again after it.
    ASSERT_EQ(symlink("ten", phone.path("/sdcard/bk/link").c_str()), 0);
    set("/sdcard/bk/sub", 0700, 0, 1300000000);
    set("/sdcard/bk", 0755, 1023, 1400000000);

    // The listing through the link /sdcard, as the phone's lister sees it.
    CommandResult listed = wex({"backup-list", "-lRa", "/sdcard/bk"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Modes are printed in decimal: 16832 is 040700 (the directory sub), 33188 is 0100644 and
    // 33152 is 0100600.
    EXPECT_EQ(listed.out, "\n/sdcard/bk:\n"
                          "16832 0        1        " +
                              size_field(phone.path("/sdcard/bk/sub")) +
                              " 1300000000 sub\n"
                              "33188 1023     1024           10 1400000000 ten\n"
                              "\n/sdcard/bk/sub:\n"
                              "33152 0        1               1 1300000000 .one\n");

    // Statistics: every size below, the link's too.
    long long total = 10 + 1 + 3;
    for (const char *dir : {"/sdcard/bk", "/sdcard/bk/sub"}) {
        struct stat st;
        ASSERT_EQ(lstat(phone.path(dir).c_str(), &st), 0);
        total += st.st_size;
    }
    CommandResult du = wex({"du", "/sdcard/bk"});
    ASSERT_EQ(du.status, 0) << du.err;
    EXPECT_EQ(du.out, std::to_string(total) + "\t/sdcard/bk\n");
    EXPECT_EQ(service(phone, "backupstat:/sdcard/bk/ten"), "33188:1023:1024:10:1400000000:0");

    // The size of /data's file system, as the machine sees it.
    struct statfs fs;
    ASSERT_EQ(statfs(phone.path("/data").c_str(), &fs), 0);
    CommandResult df = wex({"df", "/data"});
    ASSERT_EQ(df.status, 0) << df.err;
    std::string size = std::to_string((unsigned long long)fs.f_blocks * fs.f_bsize);
    // The expected line pads "/data" to 24 columns plus one separating space, then right-aligns
    // the byte count in 15 columns.
    EXPECT_NE(df.out.find("\n/data" + std::string(24 - 5 + 1, ' ') +
                          std::string(15 - size.size(), ' ') + size + " "),
              std::string::npos)
        << df.out;
    std::string info = service(phone, "partion-info:/data");
    EXPECT_EQ(info.substr(0, info.find(':')), size);

    // An option letter outside the table ends that request only.
    int pid = phone.daemon_pid();
    CommandResult bad = wex({"backup-list", "-lz", "/sdcard/bk"});
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(phone.wait_for_logcat("ls: Unknown option '-z'. Aborting."));
    EXPECT_EQ(phone.daemon_pid(), pid);
    CommandResult again = wex({"backup-list", "-d", "/sdcard/bk/ten"});
    EXPECT_EQ(again.out, "/sdcard/bk/ten\n");

    CommandResult missing = wex({"backup-list", "-l", "/sdcard/none"});
    // A missing path fails the command with status 1 and the system's error text.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "wex: /sdcard/none: No such file or directory\n");
}

TEST_F(BackupTest, RestoreServicesInsideStorage) {
    put("/sdcard/f", "x", 0600, 0, 5);
    const struct {
        std::string name;
        std::string answer;
    } cases[] = {
        {"restorestat:16877:1023:1023:1400000000:/sdcard/a/b", FINISH + BREAK},
        {"restorestat:33261:1000:1000:1300000000:/sdcard/f", FINISH + BREAK},
        {"restorestat:16877:0:0:0:/system/x", BREAK}, // outside storage, not in restore mode
        {"create-directory:/storage_int/x/", FINISH},
        {"create-directory:/sdcard/c/d/", FINISH},
        {"wipedata:-r:/sdcard/c", FINISH},
        {"wipedata::/sdcard/f", BREAK}, // the empty first target cannot be removed
        {"wipedata:-r:/system", BREAK},
        {"exit-restore:", FINISH},
    };
    // The cases run in order: the wipedata case removes /sdcard/c after the create-directory case
    // made it, and exit-restore comes last.
    for (const auto &c : cases)
        EXPECT_EQ(service(phone, c.name), c.answer) << c.name;
    CommandResult left = wex({"exit-restore"});
    EXPECT_EQ(left.status, 0) << left.err;

    struct stat st;
    ASSERT_EQ(stat(phone.path("/sdcard/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, 040755u);
    EXPECT_EQ(st.st_uid, 1023u);
    EXPECT_EQ(st.st_gid, 1023u);
    EXPECT_EQ(st.st_mtime, 1400000000);
    ASSERT_EQ(stat(phone.path("/sdcard/f").c_str(), &st), 0);
    // 33261 is 0100755: restorestat replaced the mode 0600 and the time 5 that put gave the file.
    EXPECT_EQ(st.st_mode, 0100755u);
    EXPECT_EQ(st.st_mtime, 1300000000);
    ASSERT_EQ(stat(phone.path("/storage_int/x").c_str(), &st), 0);
    // No owner was named for create-directory, yet the new directory belongs to 1023:1023.
    EXPECT_EQ(st.st_uid, 1023u);
    EXPECT_EQ(st.st_gid, 1023u);
    EXPECT_NE(stat(phone.path("/sdcard/c").c_str(), &st), 0);
    EXPECT_NE(stat(phone.path("/system/x").c_str(), &st), 0);
}

TEST_F(BackupTest, BackupKeepsAttributesAndARefusedRestoreChangesNothing) {
    make_dir("/sdcard/bk", 0751, 1023, 1400000000);
    put("/sdcard/bk/a b.txt", "hello", 0640, 1000, 1300000000);
    make_dir("/sdcard/bk/empty", 0700, 1023, 1200000000);
    make_dir("/sdcard/bk/sub", 0755, 0, 1100000000);
    put("/sdcard/bk/sub/.cfg", std::string(70000, 'c'), 0600, 2000, 1000000000);
    set("/sdcard/bk/sub", 0755, 0, 1100000000);
    set("/sdcard/bk", 0751, 1023, 1400000000);

    std::string saved = local_ + "/saved";
    CommandResult backup = wex({"backup", "/sdcard/bk", saved});
    ASSERT_EQ(backup.status, 0) << backup.err;
    // 68.4 KiB is 5 + 70000 = 70005 bytes divided by 1024 (68.36). The 3 directories are the top
    // itself, empty and sub.
    EXPECT_EQ(backup.out,
              "backed up 2 files and 3 directories (68.4 KiB) from /sdcard/bk to " + saved + "\n");
    std::string manifest = read_file(saved + "/manifest");
    // The entries start at the first directory line; the manifest's lines before it are checked
    // only for the source line.
    std::string entries = manifest.substr(manifest.find("\nd "));
    // A space in a name is written as %20, and directories record their own lstat size, taken from
    // the phone as it is now.
    EXPECT_EQ(entries, "\nd 0751 1023 1024 0 1400000000 .\n"
                       "f 0640 1000 1001 5 1300000000 a%20b.txt\n"
                       "d 0700 1023 1024 " +
                           std::to_string(std::stoll(size_field(phone.path("/sdcard/bk/empty")))) +
                           " 1200000000 empty\n"
                           "d 0755 0 1 " +
                           std::to_string(std::stoll(size_field(phone.path("/sdcard/bk/sub")))) +
                           " 1100000000 sub\n"
                           "f 0600 2000 2001 70000 1000000000 sub/.cfg\n");
    EXPECT_NE(manifest.find("\nsource /sdcard/bk\n"), std::string::npos);
    EXPECT_EQ(read_file(saved + "/tree/a b.txt"), "hello");
    EXPECT_EQ(read_file(saved + "/tree/sub/.cfg"), std::string(70000, 'c'));
    struct stat st;
    ASSERT_EQ(stat((saved + "/tree/sub/.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    ASSERT_EQ(stat((saved + "/tree/empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Restore mode refused, by a framework that declines it and by a phone
    // without a framework: the restore says so and neither wipes nor writes
    // anything.
    ASSERT_EQ(unlink(phone.path("/sdcard/bk/a b.txt").c_str()), 0);
    const struct {
        const char *property, *value;
    } refusals[] = {
        {"emu.framework.restore", "NO"},
        {"ctl.stop", "framework"},
    };
    for (const auto &r : refusals) {
        ASSERT_TRUE(phone.setprop(r.property, r.value));
        // Stopping the framework goes through the emulated init, so the test waits until the phone
        // reports the framework gone before restoring.
        if (strcmp(r.property, "ctl.stop") == 0) {
            ASSERT_TRUE(wait_until([&] { return phone.info("framework_connected") != "1"; }));
        }
        CommandResult restore = wex({"restore", saved, "/sdcard/bk", "--wipe"});
        EXPECT_EQ(restore.status, 1) << r.property;
        EXPECT_NE(restore.err.find("wex: the phone did not enter restore mode: "),
                  std::string::npos)
            << restore.err;
        EXPECT_NE(restore.err.find("nothing was changed"), std::string::npos) << restore.err;
        // Nothing was wiped (.cfg is intact) and nothing was written (the deleted file did not
        // come back).
        EXPECT_EQ(read_file(phone.path("/sdcard/bk/sub/.cfg")), std::string(70000, 'c'));
        EXPECT_NE(stat(phone.path("/sdcard/bk/a b.txt").c_str(), &st), 0);
    }

    // A directory that is not empty is not a place for a new backup.
    CommandResult again = wex({"backup", "/sdcard/bk", saved});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("must be a new or empty directory"), std::string::npos) << again.err;
}

// Everything under `top` (a machine path): for each entry its type, mode,
// owner, group, time and, for files, contents.
std::map<std::string, std::string> snapshot(const std::string &top) {
    std::map<std::string, std::string> out;
    // A breadth-first walk: pending grows as directories are read, and the root's key is the empty
    // string.
    std::vector<std::string> pending = {""};
    for (size_t i = 0; i < pending.size() && i < 100000; i++) { // bounded: the trees here are small
        std::string relative = pending[i];
        std::string path = top + relative;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            out[relative] = "unreadable";
            continue;
        }
        char fields[96];
        snprintf(fields, sizeof(fields), "%o %u:%u %lld", (unsigned)st.st_mode, (unsigned)st.st_uid,
                 (unsigned)st.st_gid, (long long)st.st_mtime);
        out[relative] = fields;
        // Files add their contents to the fields, so any change of bytes, mode, owner or time
        // alters the entry.
        if (S_ISREG(st.st_mode)) out[relative] += " " + read_file(path);
        if (!S_ISDIR(st.st_mode)) continue;
        for (const auto &e : std::filesystem::directory_iterator(path))
            pending.push_back(relative + "/" + e.path().filename().string());
    }
    return out;
}

// A backup, a wipe and a restore through restore mode give back the same
// tree: contents, modes, owners and times.
TEST_F(BackupTest, BackupWipeAndRestoreGiveBackTheSameTree) {
    const mode_t file_modes[] = {0644, 0600, 0755, 0640, 0444, 0700, 0664, 04750};
    const mode_t dir_modes[] = {0755, 0700, 0775, 0750, 0555};
    const uid_t owners[] = {0, 1000, 1023, 2000, 10057};
    make_dir("/sdcard/rt", 0771, 1023, 1400000000);
    std::vector<std::string> dirs;
    // 8 first-level directories with 5 subdirectories each give 48 directories whose names contain
    // a space.
    for (int a = 0; a < 8; a++) {
        std::string level1 = "/sdcard/rt/a" + std::to_string(a);
        make_dir(level1, 0700, 0, 0);
        dirs.push_back(level1);
        for (int b = 0; b < 5; b++) {
            std::string level2 = level1 + "/b " + std::to_string(b);
            make_dir(level2, 0700, 0, 0);
            dirs.push_back(level2);
        }
    }
    make_dir("/sdcard/rt/empty", 0750, 1000, 1200000000);
    for (int i = 0; i < 2000; i++) {
        const std::string &dir = dirs[(size_t)i % dirs.size()];
        // Every tenth file is hidden, and i = 0 makes an empty ".f0", since its size is 0 * 37 %
        // 9000.
        std::string name = dir + (i % 10 == 0 ? "/.f" : "/f") + std::to_string(i);
        put(name, std::string((size_t)(i * 37 % 9000), (char)('a' + i % 26)), file_modes[i % 8],
            owners[i % 5], 1000000000 + (time_t)i * 7919);
    }
    // Directory attributes last: the files changed their times.
    for (size_t d = 0; d < dirs.size(); d++)
        set(dirs[d], dir_modes[d % 5], owners[d % 5], 1100000000 + (time_t)d * 86400);
    set("/sdcard/rt", 0771, 1023, 1400000000);
    const std::map<std::string, std::string> before = snapshot(phone.path("/sdcard/rt"));
    // The root, the 48 directories, "empty" and the 2000 files.
    ASSERT_EQ(before.size(), 1 + dirs.size() + 1 + 2000u);

    std::string saved = local_ + "/saved";
    CommandResult backup = wex({"backup", "/sdcard/rt", saved});
    ASSERT_EQ(backup.status, 0) << backup.err;

    // Changes that the restore must undo, and one the wipe must remove.
    put("/sdcard/rt/a1/f1", "changed", 0666, 0, 5);
    put("/sdcard/rt/extra", "extra", 0644, 0, 5);
    // More than 6 entries removed shows that a2 held files as well as itself and its 5
    // subdirectories.
    ASSERT_GT(std::filesystem::remove_all(phone.path("/sdcard/rt/a2")), 6u);

    // Restore mode needs the framework's confirmation, so the restore waits until the framework is
    // connected.
    ASSERT_TRUE(wait_until([&] { return phone.info("framework_connected") == "1"; }));
    CommandResult restore = wex({"restore", saved, "/sdcard/rt", "--wipe"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    // The restored directories are the 48, plus the top and "empty".
    EXPECT_EQ(restore.out, "restored 2000 files and " + std::to_string(dirs.size() + 2) +
                               " directories from " + saved + " to /sdcard/rt\n");
    const std::map<std::string, std::string> after = snapshot(phone.path("/sdcard/rt"));
    EXPECT_EQ(after.size(), before.size());
    // Each entry of the earlier snapshot must come back with identical fields; with equal sizes
    // this also shows that "extra" was wiped.
    for (const auto &[path, fields] : before) {
        auto found = after.find(path);
        ASSERT_NE(found, after.end()) << path;
        EXPECT_EQ(found->second, fields) << path;
    }
    // Restore mode is over: paths outside storage are refused again.
    EXPECT_EQ(service(phone, "restorestat:16877:0:0:0:/system/rt"), BREAK);
}

} // namespace
