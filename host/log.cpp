// The host's log sink: _log and _log_with_count as the plugin calls them.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "jx_host.h"

namespace jxh {
namespace {

struct LogState {
    std::mutex mutex;
    int stderr_level = 0;
    bool capture = true;
    std::vector<LogLine> lines;
};

LogState &state() {
    static LogState s;
    return s;
}

__attribute__((format(printf, 1, 0))) std::string vformat(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string("(unformattable log message: ") + fmt + ")\n";
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

void emit(int level, std::string text) {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (level >= s.stderr_level) {
        // One line per message, whatever the plugin's own newlines.
        std::string shown = text;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        std::fprintf(stderr, "<%d> %s\n", level, shown.c_str());
    }
    if (s.capture) s.lines.push_back(LogLine{level, std::move(text)});
}

}  // namespace

void log_set_stderr_level(int min_level) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().stderr_level = min_level;
}

void log_set_capture(bool on) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().capture = on;
    if (!on) state().lines.clear();
}

std::vector<LogLine> log_take() {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<LogLine> out;
    out.swap(state().lines);
    return out;
}

void log_clear() { log_take(); }

}  // namespace jxh

extern "C" {

void _log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = jxh::vformat(fmt, ap);
    va_end(ap);
    jxh::emit(level, std::move(text));
}

// Counts the collections that handed over a blob; a message that is only a
// line end is counted, not written.
int _log_with_count(struct jx_counter *counter, int level, int count, const char *fmt, ...) {
    (void)count;
    if (counter) counter->calls++;
    va_list ap;
    va_start(ap, fmt);
    std::string text = jxh::vformat(fmt, ap);
    va_end(ap);
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) jxh::emit(level, std::move(text));
    return counter ? static_cast<int>(counter->calls) : 0;
}

}  // extern "C"
