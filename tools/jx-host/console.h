// What jx-host writes to stderr: the plugin's log lines with their level,
// its own messages, and on a terminal a one-line progress display that the
// other lines never run into.
//
// Lines are "<N> text". N is the plugin's level (0 progress, 1 notice,
// 4 error, 5 fatal) unless stderr goes to the journal (JOURNAL_STREAM names
// stderr): then it is the syslog priority the journal reads from it.
#ifndef JX_HOST_CONSOLE_H
#define JX_HOST_CONSOLE_H

#include <chrono>
#include <string>
#include <vector>

#include "jx_plugin.h"

namespace jx::host {

// "progress", "notice", "error", "fatal" or a number 0..5 as a level; false
// for anything else.
bool parse_log_level(const std::string &text, int *level);

// The syslog priority of a plugin level: 0 debug, 1 notice, 4 error,
// 5 critical (2 and 3, unused by the plugin, info and warning).
int syslog_priority(int level);

// Whether JOURNAL_STREAM names this process's stderr.
bool stderr_is_journal();

// Whether the terminal takes the cursor controls of the progress line (a
// return, an erase to the line's end): TERM names one, and not "dumb".
bool terminal_has_cursor_control();

// An error line of the tool's own where no Console is at hand (before one
// is made, in other commands): with the error priority under the journal.
void print_error(const std::string &text);

class Console {
  public:
    // Lines below log_level are dropped (progress lines, below it, are not
    // even formatted). progress: draw the progress line (only sensible when
    // stderr is a terminal). journal: priorities instead of levels.
    Console(int log_level, bool progress, bool journal = false);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    struct Pumped {
        std::vector<std::string> notices;  // the lines of level 1 to 3, no line ends
        std::vector<std::string> errors;   // the lines of level 4 or more, no line ends
    };
    // Prints and drops the log lines captured since the last call, each
    // after tag (for example "[temps] ") when one is given; a line equal to
    // the one before it shows once, and is returned twice. The host
    // stand-in captures them (and writes none itself) so that they can be
    // looked at per call and kept clear of the progress line.
    Pumped pump_log(const std::string &tag = "");

    void log(int level, const std::string &text);
    // Lines of the tool's own that always show: summaries and notes (info),
    // warnings, errors.
    void say(const std::string &text);
    void warn(const std::string &text);
    void error(const std::string &text);

    bool progress_due();  // true at most every 200 ms, and only with progress on
    void progress(const std::string &text);
    void clear_progress();

  private:
    void write_line(int level, const std::string &tag, std::string text);
    void write_own(int priority, const std::string &text);

    int log_level_;
    bool progress_;
    bool journal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace jx::host

#endif
