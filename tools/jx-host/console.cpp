/*
 * Takes captured log lines in batches, prints them to stderr next to the tool's own messages, and
 * keeps a redrawable progress line out of their way. pump_log sorts lines into notices and errors
 * for its caller and passes them to write_line, which applies the level threshold; say, warn and
 * error go through write_own, which has none. Both writers erase the progress line first, and
 * shown_ tells them whether there is one to erase. The latest Console is also kept in a file-wide
 * pointer, so that an exit handler can print what is still captured.
 */
#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jx_host.h"
#include "message_text.h"

namespace jx::host {
namespace {

// The Console the exit handler pumps: set by the constructor, and null again once that same
// Console is destroyed.
Console *g_console = nullptr;

// A plugin may end the process with exit(1) right after its last message.
void pump_at_exit() {
    if (g_console) g_console->pump_log();
}

// Syslog counts downwards in urgency, the plugin's levels upwards, so the two can't be compared
// without syslog_priority.
constexpr int kSyslogCrit = 2, kSyslogErr = 3, kSyslogWarning = 4, kSyslogNotice = 5, kSyslogInfo = 6, kSyslogDebug = 7;

}  // namespace

bool parse_log_level(const std::string &text, int *level) {
    static const struct {
        const char *name;
        int level;
    } names[] = {
        {"progress", JX_LOG_PROGRESS}, {"notice", JX_LOG_NOTICE}, {"error", JX_LOG_ERROR}, {"fatal", JX_LOG_FATAL}};
    for (const auto &n : names) {
        if (text == n.name) {
            *level = n.level;
            return true;
        }
    }
    // Exactly one digit is taken, so "10", "-1" and "" fall through to false, with *level left as
    // it was.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        *level = text[0] - '0';
        return true;
    }
    return false;
}

int syslog_priority(int level) {
    switch (level) {
    case JX_LOG_PROGRESS: return kSyslogDebug;
    case JX_LOG_NOTICE: return kSyslogNotice;
    case 2: return kSyslogInfo;
    case 3: return kSyslogWarning;
    case JX_LOG_ERROR: return kSyslogErr;
    // Above error everything is critical; a negative level ends up as debug.
    default: return level > JX_LOG_ERROR ? kSyslogCrit : kSyslogDebug;
    }
}

// The variable is inherited by child processes even when their stderr is redirected, so its device
// and inode pair is compared with what descriptor 2 really is.
bool stderr_is_journal() {
    const char *v = std::getenv("JOURNAL_STREAM");
    if (!v) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool terminal_has_cursor_control() {
    const char *term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

void print_error(const std::string &text) {
    std::fprintf(stderr, stderr_is_journal() ? "<3>%s\n" : "%s\n", text.c_str());
}

// With log_level 4 the capture level is still 1: pump_log then returns notices to its caller
// although write_line drops them. With log_level 0 progress lines are captured too.
Console::Console(int log_level, bool progress, bool journal)
    : log_level_(log_level), progress_(progress), journal_(journal) {
    log_set_stderr_level(kLogQuiet);
    log_set_capture(true);
    // Every line from a notice up matters to the run (failed calls and
    // saves, and the notice that saving works again); progress lines, the
    // plugin's most frequent, are not even formatted unless shown.
    log_set_capture_level(std::min<int>(log_level, JX_LOG_NOTICE));
    // Registered once per process, however many Consoles are made; a failed registration is tried
    // again by the next one.
    static bool registered = false;
    if (!registered) registered = std::atexit(pump_at_exit) == 0;
    g_console = this;
}

Console::~Console() {
    pump_log();
    log_set_capture_level(0);
    clear_progress();
    // A Console made later may have taken the pointer over; it must keep it.
    if (g_console == this) g_console = nullptr;
}

Console::Pumped Console::pump_log(const std::string &tag) {
    Pumped p;
    const LogLine *before = nullptr;
    std::vector<LogLine> lines = log_take();
    for (const LogLine &line : lines) {
        if (line.level > JX_LOG_PROGRESS) {
            std::string text = trimmed_end(line.text);
            (line.level >= JX_LOG_ERROR ? p.errors : p.notices).push_back(std::move(text));
        }
        // A line that says again what the one before it said (the helper's
        // line, then the routine's) shows once; both count.
        const bool again = before && *before == line;
        // Only neighbours within one batch are compared: A, A, B, A prints A, B, A.
        if (!again) write_line(line.level, tag, line.text);
        before = &line;
    }
    return p;
}

void Console::log(int level, const std::string &text) { write_line(level, "", text); }

void Console::say(const std::string &text) { write_own(kSyslogInfo, text); }
void Console::warn(const std::string &text) { write_own(kSyslogWarning, text); }
void Console::error(const std::string &text) { write_own(kSyslogErr, text); }

void Console::write_own(int priority, const std::string &text) {
    clear_progress();
    if (journal_)
        std::fprintf(stderr, "<%d>%s\n", priority, text.c_str());
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

void Console::write_line(int level, const std::string &tag, std::string text) {
    if (level < log_level_) return;
    clear_progress();
    // One line per message, whatever the message's own line ends.
    text = trimmed_end(std::move(text));
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (journal_)
        std::fprintf(stderr, "<%d>%s%s\n", syslog_priority(level), tag.c_str(), text.c_str());
    else
        std::fprintf(stderr, "<%d> %s%s\n", level, tag.c_str(), text.c_str());
}

// A true answer also starts the next 200 ms, so ask only when ready to draw; progress itself does
// not limit its rate.
bool Console::progress_due() {
    if (!progress_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(200)) return false;
    last_draw_ = now;
    return true;
}

void Console::progress(const std::string &text) {
    if (!progress_) return;
    // No newline is written: the cursor stays on the line, so the next draw or clear_progress can
    // overwrite it.
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void Console::clear_progress() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace jx::host
