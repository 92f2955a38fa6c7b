// The exit status of a shell command, which the wire does not carry: the
// phone is asked to print it after the command's output, behind a marker
// made afresh for each run, and the host takes that line out of the output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// A new marker: "WEX-STATUS-", 16 random hexadecimal digits and ':'.
std::string wex_shell_status_marker();

// The "shell:" service text that runs `command` and then prints "\n",
// `marker`, the exit status and "\n". `raw`: switch the phone's terminal to
// raw mode first, so that line ends stay as the command writes them.
std::string wex_shell_status_service(const std::string &command, const std::string &marker,
                                     bool raw);

// Takes the status line apart from the output as the output arrives in
// pieces of any size. Used by one thread.
class wex_shell_status_filter {
  public:
    explicit wex_shell_status_filter(const std::string &marker);

    // Appends to `out` the part of `data` that is certainly output: all but
    // a tail that may be the start of the status line.
    void feed(const uint8_t *data, size_t len, std::string *out);

    // At the end of the stream: appends what was held back when the status
    // line never came, and returns the exit status (0 to 255), or 255 when
    // no status line came.
    int finish(std::string *out);

    // Whether the status line has come.
    bool found() const { return found_; }

  private:
    std::string pattern_; // "\n" and the marker
    std::string held_;
    std::string after_; // what followed the marker
    bool found_ = false;
};
