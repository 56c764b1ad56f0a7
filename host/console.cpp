#include "console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "jx_host.h"

namespace jxh {
namespace {

Console *g_console = nullptr;

// A line of this level or more ends a drain, whatever is shown.
constexpr int kLevelError = 4;

// A plugin may end the process with exit(1) right after its last message.
void pump_at_exit() {
    if (g_console) g_console->pump_log();
}

}  // namespace

Console::Console(int log_level, bool progress) : log_level_(log_level), progress_(progress) {
    log_set_stderr_level(kLogQuiet);
    log_set_capture(true);
    // Lines that are neither shown nor errors are never formatted.
    log_set_capture_level(std::min(log_level, kLevelError));
    static bool registered = false;
    if (!registered) registered = std::atexit(pump_at_exit) == 0;
    g_console = this;
}

Console::~Console() {
    pump_log();
    log_set_capture_level(0);
    clear_progress();
    if (g_console == this) g_console = nullptr;
}

Console::Pumped Console::pump_log() {
    Pumped p;
    for (LogLine &line : log_take()) {
        if (line.level > p.max_level) p.max_level = line.level;
        if (line.level >= kLevelError && p.first_error.empty()) {
            p.first_error = line.text;
            while (!p.first_error.empty() && p.first_error.back() == '\n') p.first_error.pop_back();
        }
        write_line(line.level, std::move(line.text));
    }
    return p;
}

void Console::log(int level, const std::string &text) { write_line(level, text); }

void Console::say(const std::string &text) {
    clear_progress();
    std::fprintf(stderr, "%s\n", text.c_str());
}

void Console::write_line(int level, std::string text) {
    if (level < log_level_) return;
    clear_progress();
    // One line per message, whatever the message's own line ends.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "<%d> %s\n", level, text.c_str());
}

bool Console::progress_due() {
    if (!progress_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(200)) return false;
    last_draw_ = now;
    return true;
}

void Console::progress(const std::string &text) {
    if (!progress_) return;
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

}  // namespace jxh
