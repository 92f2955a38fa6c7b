// A GoogleTest fixture around one emulated phone, driven through zoro-emu.
//
// Each Phone gets a state directory of its own under the run directory
// ZORO_E2E_RUN_DIR; the phone is stopped when the Phone is destroyed, and its
// directory is removed unless the test failed (then its path is printed).
// zoro-emu is told to stop the phone by itself if the test process dies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct CommandResult {
    int status = -1; // exit status, 128 + signal when killed, -1 if it did not run
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path or a name found in PATH) with `input` on its
// standard input and returns what it wrote. A command still running after
// `timeout_ms` is killed.
CommandResult run_command(const std::vector<std::string> &argv, const std::string &input = "",
                          int timeout_ms = 60000);

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string &path);

// Polls `condition` until it holds or `timeout_ms` has passed; returns its
// last result.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 10000);

struct PhoneOptions {
    bool recovery = false;
    bool usb = true;
    bool data_port = true; // false: the USB link offers no data port
};

class Phone {
  public:
    Phone();
    ~Phone();
    Phone(const Phone &) = delete;
    Phone &operator=(const Phone &) = delete;

    const std::string &state() const { return state_; }
    // The machine's path of a path on the phone ("/cache/zoro.log").
    std::string path(const std::string &phone_path) const;

    // Lays out the phone; `options` go to `zoro-emu create` ("--net", NAME, ...).
    bool create(const std::vector<std::string> &options = {});
    // Starting and stopping also check for sanitizer reports (below).
    bool start(const PhoneOptions &options = {});
    bool stop();
    // Fails the running test with each report that a sanitized program on
    // the phone has written since the last check.
    void check_sanitizer_reports() const;

    std::string getprop(const std::string &name) const;
    bool setprop(const std::string &name, const std::string &value) const;
    // One value of `zoro-emu info` ("pid", "state", ...).
    std::string info(const std::string &key) const;
    // The daemon's pid on the machine, or -1 when it does not run.
    int daemon_pid() const;
    // Waits until the daemon's main thread sleeps in its event loop's wait
    // (start-up is over); returns the daemon's pid then, or -1.
    int wait_for_daemon_idle(int timeout_ms = 10000) const;

    std::string logcat() const;
    // Waits until at least `count` logcat lines contain `text`.
    bool wait_for_logcat(const std::string &text, int count = 1, int timeout_ms = 10000) const;
    // Waits until at least `count` logcat lines match the ECMAScript regular
    // expression `pattern` (searched in each line; ^ and $ are line ends).
    bool wait_for_logcat_line(const std::string &pattern, int count = 1,
                              int timeout_ms = 10000) const;

    // Runs a command inside the phone, or on the PC side.
    CommandResult device(const std::vector<std::string> &cmd, const std::string &input = "") const;
    CommandResult exec(const std::vector<std::string> &cmd, const std::string &input = "") const;
    // Runs zoro-emu with `args` (the state directory is not added).
    CommandResult emu(const std::vector<std::string> &args, const std::string &input = "") const;

    // Keep the state directory after the test (set when a test failed).
    bool keep = false;

  private:
    std::string state_;
};

// Every test gets a phone of its own, stopped after the test.
class PhoneTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    Phone phone;
};
