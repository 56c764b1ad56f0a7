// The host's log sink: _log and _log_with_count as the plugin calls them.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "jx_host.h"
#include "message_text.h"

namespace jx::host {
namespace {

struct LogState {
    std::mutex mutex;  // the captured lines and the writes to stderr
    std::atomic<int> stderr_level{0};
    std::atomic<bool> capture{true};
    std::atomic<int> capture_level{0};
    std::vector<LogLine> lines;
};

LogState &state() {
    static LogState s;
    return s;
}

bool shown(const LogState &s, int level) { return level >= s.stderr_level.load(std::memory_order_relaxed); }

bool captured(const LogState &s, int level) {
    return s.capture.load(std::memory_order_relaxed) && level >= s.capture_level.load(std::memory_order_relaxed);
}

// Tested before a line is formatted: the plugin logs progress on every call,
// and a line that is neither shown nor kept must cost no formatting.
bool wanted(int level) {
    const LogState &s = state();
    return shown(s, level) || captured(s, level);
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
    if (shown(s, level)) {
        // One line per message, whatever the plugin's own newlines.
        std::fprintf(stderr, "<%d> %s\n", level, trimmed_end(text).c_str());
    }
    if (captured(s, level)) s.lines.push_back(LogLine{level, std::move(text)});
}

}  // namespace

void log_set_stderr_level(int min_level) { state().stderr_level = min_level; }

void log_set_capture(bool on) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().capture = on;
    if (!on) state().lines.clear();
}

void log_set_capture_level(int min_level) { state().capture_level = min_level; }

std::vector<LogLine> log_take() {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<LogLine> out;
    out.swap(state().lines);
    return out;
}

void log_clear() { log_take(); }

}  // namespace jx::host

extern "C" {

void _log(int level, const char *fmt, ...) {
    if (!jx::host::wanted(level)) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = jx::host::vformat(fmt, ap);
    va_end(ap);
    jx::host::emit(level, std::move(text));
}

// Counts the collections that handed over a blob; a message that is only a
// line end is counted, not written.
int _log_with_count(struct jx_counter *counter, int level, int count, const char *fmt, ...) {
    (void)count;
    if (counter) counter->calls++;
    int calls = counter ? static_cast<int>(counter->calls) : 0;
    if (!jx::host::wanted(level)) return calls;
    va_list ap;
    va_start(ap, fmt);
    std::string text = jx::host::vformat(fmt, ap);
    va_end(ap);
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) jx::host::emit(level, std::move(text));
    return calls;
}

}  // extern "C"
