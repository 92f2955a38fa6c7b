// The status line of `wex shell COMMAND`: taken out of the output wherever
// the pieces of the stream split it, and nothing else taken.
#include "wex_shell_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kMarker = "WEX-STATUS-00112233445566ff:";

struct Outcome {
    std::string out;
    int status;
};

// Feeds `stream` in pieces of `piece` bytes.
Outcome run(const std::string &stream, size_t piece) {
    wex_shell_status_filter filter(kMarker);
    Outcome o;
    for (size_t at = 0; at < stream.size(); at += piece) {
        std::string part = stream.substr(at, piece);
        filter.feed(reinterpret_cast<const uint8_t *>(part.data()), part.size(), &o.out);
    }
    o.status = filter.finish(&o.out);
    return o;
}

TEST(WexShellStatus, TakesOutTheStatusLineWhereverThePiecesSplit) {
    struct Case {
        const char *name;
        std::string stream;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"terminal", "hi\r\n\r\n" + kMarker + "3\r\n", "hi\r\n", 3},
        {"raw", "a\nb\n\n" + kMarker + "0\n", "a\nb\n", 0},
        {"no output", "\r\n" + kMarker + "1\r\n", "", 1},
        {"no final line end", "x\r\n" + kMarker + "255\r\n", "x", 255},
        {"carriage return kept", "a\r\r\n" + kMarker + "0\r\n", "a\r", 0},
        {"another run's marker", "\nWEX-STATUS-0123456789abcdef:5\n\n" + kMarker + "0\n",
         "\nWEX-STATUS-0123456789abcdef:5\n", 0},
        {"marker without its line feed", kMarker + "5\n", kMarker + "5\n", 255},
        {"stream cut short", "out\r\n\r\nWEX-STAT", "out\r\n\r\nWEX-STAT", 255},
        {"no status after the marker", "\n" + kMarker, "", 255},
    };
    for (const Case &c : cases) {
        for (size_t piece : {(size_t)1, (size_t)2, (size_t)5, (size_t)13, c.stream.size()}) {
            Outcome o = run(c.stream, piece);
            EXPECT_EQ(o.out, c.out) << c.name << ", pieces of " << piece;
            EXPECT_EQ(o.status, c.status) << c.name << ", pieces of " << piece;
        }
    }
}

// Output passes on as it comes: only a possible start of the status line is
// held back.
TEST(WexShellStatus, HoldsBackOnlyAPossibleStartOfTheStatusLine) {
    wex_shell_status_filter filter(kMarker);
    std::string out;
    std::string text = "line one\r\nline two";
    filter.feed(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &out);
    EXPECT_EQ(out, text);
    std::string tail = "\r\nWEX-";
    filter.feed(reinterpret_cast<const uint8_t *>(tail.data()), tail.size(), &out);
    EXPECT_EQ(out, text);
    std::string other = "X";
    filter.feed(reinterpret_cast<const uint8_t *>(other.data()), other.size(), &out);
    EXPECT_EQ(out, text + "\r\nWEX-X");
}

// Markers differ from run to run, and the command is quoted for the phone's
// shell whatever it holds.
TEST(WexShellStatus, MarkersDifferAndCommandsAreQuoted) {
    std::string a = wex_shell_status_marker(), b = wex_shell_status_marker();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), kMarker.size());
    EXPECT_EQ(wex_shell_status_service("echo 'a b'; exit 3", kMarker, false),
              "shell:sh -c 'echo '\\''a b'\\''; exit 3'; printf '\\n" + kMarker + "%d\\n' $?");
    EXPECT_EQ(wex_shell_status_service("true", kMarker, true),
              "shell:stty raw -echo 2>/dev/null; sh -c 'true'; printf '\\n" + kMarker +
                  "%d\\n' $?");
}

} // namespace
