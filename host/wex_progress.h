// Progress of a transfer, drawn on standard error when it is a terminal: the
// current file's name, the share of the total done, bytes, rate and the time
// left. Shared by the file commands of wex.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

// Seconds on the monotonic clock.
double now_seconds();

// "12.3 MiB" and the like.
std::string human_bytes(double bytes);

// "1:02:03" or "2:03".
std::string clock_text(double seconds);

// A bar against `total` bytes. begin_file and end_file frame each file;
// update (a wex_sync_progress_fn) reports the bytes of the current file so
// far, from any thread. Without a terminal nothing is drawn.
class progress_bar {
  public:
    explicit progress_bar(uint64_t total)
        : total_(total), enabled_(isatty(STDERR_FILENO) == 1), start_(now_seconds()) {}

    void begin_file(const std::string &name) {
        std::lock_guard<std::mutex> g(lock_);
        size_t slash = name.find_last_of('/');
        name_ = slash == std::string::npos ? name : name.substr(slash + 1);
        current_ = 0;
        draw(true);
    }
    void end_file(uint64_t size) {
        std::lock_guard<std::mutex> g(lock_);
        finished_ += size;
        files_++;
        current_ = 0;
        draw(false);
    }
    void finish() {
        std::lock_guard<std::mutex> g(lock_);
        if (!drawn_) return;
        draw(true);
        fputc('\n', stderr);
    }
    // The closing line on standard output: "3 files pulled, 52.4 MiB in
    // 0.7 s (75.0 MiB/s)".
    void summary(const char *verb) {
        std::lock_guard<std::mutex> g(lock_);
        double elapsed = now_seconds() - start_;
        std::string rate =
            elapsed > 0 ? human_bytes((double)finished_ / elapsed) + "/s" : std::string("-");
        printf("%llu file%s %s, %s in %.1f s (%s)\n", (unsigned long long)files_,
               files_ == 1 ? "" : "s", verb, human_bytes((double)finished_).c_str(), elapsed,
               rate.c_str());
        fflush(stdout);
    }
    static void update(void *context, uint64_t done) {
        progress_bar *bar = static_cast<progress_bar *>(context);
        std::lock_guard<std::mutex> g(bar->lock_);
        bar->current_ = done;
        bar->draw(false);
    }

  private:
    // Redraws at most ten times a second unless `force`.
    void draw(bool force) {
        if (!enabled_) return;
        double now = now_seconds();
        if (!force && now - last_draw_ < 0.1) return;
        last_draw_ = now;
        drawn_ = true;
        uint64_t done = finished_ + current_;
        double elapsed = now - start_;
        double rate = elapsed > 0 ? (double)done / elapsed : 0;
        int percent = total_ > 0 ? (int)(std::min(done, total_) * 100 / total_) : 100;
        std::string left = rate > 0 && total_ > done
                               ? clock_text((double)(total_ - done) / rate) + " left"
                               : clock_text(elapsed);
        fprintf(stderr, "\r%-24.24s %3d%% %10s / %-10s %10s/s %s\033[K", name_.c_str(), percent,
                human_bytes((double)done).c_str(), human_bytes((double)total_).c_str(),
                human_bytes(rate).c_str(), left.c_str());
    }

    std::mutex lock_;
    uint64_t total_;
    bool enabled_;
    double start_;
    double last_draw_ = 0;
    bool drawn_ = false;
    uint64_t finished_ = 0;
    uint64_t files_ = 0;
    uint64_t current_ = 0;
    std::string name_;
};
