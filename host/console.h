// What jx-host writes to stderr: the plugin's log lines with their level,
// its own messages, and on a terminal a one-line progress display that the
// other lines never run into.
#ifndef JX_HOST_CONSOLE_H
#define JX_HOST_CONSOLE_H

#include <chrono>
#include <string>

namespace jxh {

class Console {
  public:
    // Lines below log_level are dropped (and, below the error level too,
    // not even formatted). progress: draw the progress line (only sensible
    // when stderr is a terminal).
    Console(int log_level, bool progress);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    struct Pumped {
        int max_level = -1;       // highest level among the lines kept, -1 if none
        std::string first_error;  // first line of level 4 or more, no line end
    };
    // Prints and drops the log lines captured since the last call. The host
    // stand-in captures them (and writes none itself) so that they can be
    // looked at per call and kept clear of the progress line.
    Pumped pump_log();

    void log(int level, const std::string &text);
    // A line of the tool's own that always shows: fatal errors, summaries.
    void say(const std::string &text);
    bool progress_due();  // true at most every 200 ms, and only with progress on
    void progress(const std::string &text);
    void clear_progress();

  private:
    void write_line(int level, std::string text);

    int log_level_;
    bool progress_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace jxh

#endif
