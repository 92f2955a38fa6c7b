// The host's reading of the phone's backup answers and its manifest: the
// long recursive listing, the statistics answer, and the manifest's round
// trip, with hostile listings that must not lead outside the backup.
#include "backup_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prints one line per entry as "type mode uid:gid size mtime path". A whole list can then be
// checked with one string comparison, and a mismatch shows every field.
std::string describe(const std::vector<backup_entry> &entries) {
    std::string out;
    for (const backup_entry &e : entries)
        out += std::string(1, e.type) + " " + std::to_string(e.mode) + " " + std::to_string(e.uid) +
               ":" + std::to_string(e.gid) + " " + std::to_string(e.size) + " " +
               std::to_string(e.mtime) + " " + e.path + "\n";
    return out;
}

TEST(BackupListing, ParsesHeadersAndLongLines) {
    // Each block is a blank line, then a "dir:" header, then long lines of mode, uid, gid, size,
    // mtime and name. Names under "/sdcard/./a" get the prefix "a/", and the root's own entries
    // get none. The name "b c.txt" keeps its space and "x:" keeps its colon. An mtime of 2^64-1
    // comes back as -1, and the empty directory's header adds no entry.
    const std::string listing = "\n/sdcard/.:\n"
                                "33188 1023     1023           10 1400000000 b c.txt\n"
                                "16877 0        0            4096 1400000001 a\n"
                                "\n/sdcard/./a:\n"
                                "33152 7        8               0 18446744073709551615 x:\n"
                                "\n/sdcard/./a/empty:\n";
    std::vector<backup_entry> entries;
    std::string err;
    ASSERT_EQ(backup_parse_listing(listing, "/sdcard/.", &entries, &err), 0) << err;
    // Modes 33188, 16877 and 33152 are octal 0100644, 040755 and 0100600, so the type letters are
    // f, d and f.
    EXPECT_EQ(describe(entries), "f 33188 1023:1023 10 1400000000 b c.txt\n"
                                 "d 16877 0:0 4096 1400000001 a\n"
                                 "f 33152 7:8 0 -1 a/x:\n");

    entries.clear();
    // With "/" as the root, the header "/a" must give the prefix "a/" and not "/a/" or "//a/".
    ASSERT_EQ(backup_parse_listing("\n/:\n16877 0 0 1 1 a\n\n/a:\n33188 0 0 1 1 f\n", "/", &entries,
                                   &err),
              0)
        << err;
    EXPECT_EQ(describe(entries), "d 16877 0:0 1 1 a\nf 33188 0:0 1 1 a/f\n");

    // Only a part of the error text is checked, so the refusals can be worded more fully.
    const struct {
        std::string listing;
        std::string reason; // a part of it
    } refused[] = {
        {"_##WEX_ENEST###_", "No such file"},
        {"_##WEX_EACCES##_", "Permission denied"},
        {"\n/r:\n33188 0 0 1 1 f\n_##WEX_ESPIPE##_", "cut the listing short"},
        {"\n/r:\n33188 0 0 1 1 f", "middle of a line"},
        {"\n/etc:\n33188 0 0 1 1 passwd\n", "unexpected line"}, // outside the root
        {"\n/r/../x:\n33188 0 0 1 1 f\n", "unexpected directory"},
        {"\n/r:\n33188 0 0 1 1 ..\n", "unexpected line"},
        {"\n/r:\n33188 0 0 1 1 a/b\n", "unexpected line"},
        {"\n/r:\n4480 0 0 1 1 fifo\n", "unexpected line"},
        {"\n/r:\n33188 0 0 1 f\n", "unexpected line"},
        {"33188 0 0 1 1 f\n", "unexpected line"}, // before any header
    };
    for (const auto &c : refused) {
        // A fresh vector each time, so entries added before a refusal cannot leak into the next
        // case.
        std::vector<backup_entry> none;
        EXPECT_EQ(backup_parse_listing(c.listing, "/r", &none, &err), -1) << c.listing;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.listing << " -> " << err;
    }
}

TEST(BackupStatAnswer, ParsesOrExplains) {
    backup_stat st;
    std::string err;
    // Six colon-separated fields end with a directory flag of 0 or 1. The total is above 2^32, so
    // the field must be read as 64 bits.
    ASSERT_EQ(backup_parse_stat("16877:1023:1023:123456789012:1400000000:1", &st, &err), 0);
    EXPECT_EQ(st.mode, 16877u);
    EXPECT_EQ(st.total, 123456789012u);
    EXPECT_EQ(st.mtime, 1400000000);
    EXPECT_TRUE(st.directory);
    const struct {
        std::string answer, reason;
    } refused[] = {
        {"_##WEX_ENEST###_", "No such file"},
        {"_##WEX_EACCES##_", "Permission denied"},
        {"", "could not count"},
        {"1:2:3:4:5", "unexpected"},
        {"1:2:3:4:5:2", "unexpected"},
        {"1:2:3:4:5:1:", "unexpected"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(backup_parse_stat(c.answer, &st, &err), -1) << c.answer;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.answer << " -> " << err;
    }
}

TEST(BackupManifest, RoundTripsAndRefusesPathsOutside) {
    // These entries test the encoding: the second path has a space, a '%', a newline and a control
    // byte; the third is UTF-8. There is also a size above 2^32 and a negative mtime.
    const std::vector<backup_entry> entries = {
        {'d', 040751, 1023, 1023, 0, 1400000000, "."},
        {'f', 0104755, 0, 2000, 5000000000ull, -86400, "a b/100%\n\x01.txt"},
        {'d', 040700, 1, 2, 4096, 0, "caf\xc3\xa9"},
    };
    std::string text = backup_manifest_text("/sdcard/my files", 1400000000, entries);
    EXPECT_NE(text.find("\nsource /sdcard/my%20files\nmade 2014-05-13T16:53:20Z\n"),
              std::string::npos)
        << text;
    // The line shows only the permission bits "4755". For describe() to match, the parser must
    // rebuild the file-type bits of 0104755 from the letter 'f'.
    EXPECT_NE(text.find("\nf 4755 0 2000 5000000000 -86400 a%20b/100%25%0A%01.txt\n"),
              std::string::npos)
        << text;
    std::string source, err;
    std::vector<backup_entry> back;
    ASSERT_EQ(backup_parse_manifest(text, &source, &back, &err), 0) << err;
    EXPECT_EQ(source, "/sdcard/my files");
    EXPECT_EQ(describe(back), describe(entries));

    // The manifest must refuse parent steps and absolute paths, "a//b", and dots hidden as %2E. It
    // must also refuse a cut-off escape, type 'l', a mode with bits above 07777, and a missing
    // source line.
    const std::string refused[] = {
        "source /x\nf 0644 0 0 1 1 ../etc/passwd\n",
        "source /x\nf 0644 0 0 1 1 /etc/passwd\n",
        "source /x\nf 0644 0 0 1 1 a//b\n",
        "source /x\nf 0644 0 0 1 1 a/%2E%2E\n",
        "source /x\nf 0644 0 0 1 1 a%2\n",
        "source /x\nl 0644 0 0 1 1 link\n",
        "source /x\nf 10644 0 0 1 1 f\n",
        "f 0644 0 0 1 1 f\n", // no source
    };
    for (const std::string &bad : refused) {
        std::vector<backup_entry> none;
        EXPECT_EQ(backup_parse_manifest(bad, &source, &none, &err), -1) << bad;
    }
}

} // namespace
