#include "run_loop.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "db_probe.h"
#include "exit_codes.h"
#include "json_line.h"
#include "message_text.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStatusDelivered = 0;
constexpr int kStatusFailed = 1;

// What the loop keeps of a sender between its calls: its turn, the call's
// blobs, its counts and its runs of failures. The sender is the configured
// one, shared with the progress line.
struct SenderState {
    Sender *run = nullptr;
    std::string who;  // "jx-host: sender 'a': "
    std::string tag;  // before the plugin's lines when several senders run
    // The blobs handed over during the current call, as JSON lines.
    std::string text;
    std::vector<size_t> line_ends;
    uint64_t call_records = 0;

    Clock::time_point due{};
    bool done = false;
    SenderCounts counts;
    uint64_t failures_in_row = 0;    // failed deliveries since the last one that got through
    uint64_t delivery_failures = 0;  // failed deliveries, without those a stop abandoned
    std::string delivery_failure;    // the output's reason at the last failure shown, until one gets through
    bool saves_failing = false;      // in a run of failed progress saves
    std::string last_failure;        // what the plugin said at the last failure shown, until a good collection
};

size_t terminal_width() {
    winsize ws{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 0;
}

const char *signal_name(int signo) {
    switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

class Loop {
  public:
    Loop(std::vector<Sender> &runs, const RunSettings &settings, Console &console)
        : settings_(settings), console_(console) {
        senders_.resize(runs.size());
        for (size_t i = 0; i < runs.size(); i++) {
            SenderState &s = senders_[i];
            s.run = &runs[i];
            s.who = "jx-host: " + about_sender(s.run->id);
            if (runs.size() > 1) s.tag = "[" + shown(s.run->id, 40) + "] ";
            view_.add_sender(*s.run);
        }
        for (SenderState &s : senders_) {
            s.run->instance->sink = [&s](const blob_attr *blob) {
                s.call_records += append_json(s.text, blob);
                s.text += '\n';
                s.line_ends.push_back(s.text.size());
            };
        }
    }

    int run() {
        int rc = kExitDone;
        for (SenderState &s : senders_) {
            if (s.run->instance->format() != 0) {
                console_.error(s.who + "the format callback failed");
                rc = kExitRuntime;
            }
            console_.pump_log(s.tag);
        }
        while (rc == kExitDone) {
            if (stop_requested()) {
                if (!settings_.follow) {
                    int signo = stop_signal_number();
                    console_.error(std::string("jx-host: stopped by ") + signal_name(signo) +
                                   " before the drain was complete");
                    rc = kExitSignalBase + signo;
                }
                break;
            }
            if (reopen_requests() != reopens_seen_) {
                reopens_seen_ = reopen_requests();
                // Failures show with the next delivery.
                for (SenderState &s : senders_) follow_output(s);
            }
            SenderState *next = earliest();
            if (!next) break;
            auto now = Clock::now();
            if (next->due > now) {
                wait_idle(next->due);
                continue;
            }
            if (!step(*next)) rc = kExitRuntime;
            if (console_.progress_due()) draw_progress();
        }
        for (SenderState &s : senders_) {
            s.run->instance->teardown();
            s.run->instance->sink = nullptr;
            console_.pump_log(s.tag);
        }
        console_.clear_progress();
        if (rc == kExitDone) rc = verdict();
        if (settings_.summary)
            for (const SenderState &s : senders_) console_.say(summary_text(s));
        return rc;
    }

    std::vector<SenderCounts> counts() const {
        std::vector<SenderCounts> out;
        for (const SenderState &s : senders_) out.push_back(s.counts);
        return out;
    }

  private:
    // The sender whose turn is next: the earliest due; the one just called is
    // due no earlier than now, so senders take turns.
    SenderState *earliest() {
        SenderState *best = nullptr;
        for (SenderState &s : senders_)
            if (!s.done && (!best || s.due < best->due)) best = &s;
        return best;
    }

    // Waits until due or a stop request, and lets the outputs keep their
    // connections meanwhile (Output::idle).
    void wait_idle(Clock::time_point due) {
        Clock::time_point wake = due;
        for (SenderState &s : senders_)
            if (!s.done) wake = std::min(wake, s.run->opened->idle(due));
        wait_unless_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1);
    }

    Clock::time_point idle_due() const {
        int64_t ms = settings_.interval_ms > kIdleWaitMinMs ? settings_.interval_ms : kIdleWaitMinMs;
        return Clock::now() + std::chrono::milliseconds(ms);
    }

    // One call of routine and, if it handed something over, one delivery.
    // False on a failure that ends the run.
    bool step(SenderState &s) {
        Instance &inst = *s.run->instance;
        s.text.clear();
        s.line_ends.clear();
        s.call_records = 0;
        int result = inst.routine();
        s.counts.calls++;
        const Said said = read_log(s, console_.pump_log(s.tag));
        for (const std::string &w : inst.take_contract_warnings()) console_.warn(s.who + "warning: " + w);
        // A save in the call itself (after a table reset).
        if (said.save_failed) count_save(s, true, false);
        if (said.saved_again) s.saves_failing = false;
        const std::string &failure = said.failure;

        if (s.line_ends.empty()) {
            // Nothing handed over: either nothing is left, or the call failed.
            if (result == JX_ROUTINE_NOTHING && !failure.empty()) {
                s.counts.failed_collections++;
                report_failed_collection(s, failure);
                if (!settings_.follow) return false;
                s.due = idle_due();
            } else if (said.passed_window && !settings_.follow) {
                // A drain goes on until nothing waits. A follow run waits
                // its interval after a 1, as the daemon does whatever the
                // plugin logged, so that it shows what the device does.
                s.last_failure.clear();
                s.due = Clock::now();
            } else {
                s.last_failure.clear();
                if (settings_.follow)
                    s.due = idle_due();
                else
                    s.done = true;
            }
        } else {
            s.last_failure.clear();
            std::string why;
            Delivery d = deliver(s, &why);
            inst.status(d == Delivery::delivered ? kStatusDelivered : kStatusFailed);
            const Said saved = read_log(s, console_.pump_log(s.tag));
            if (d == Delivery::delivered) count_save(s, !saved.failure.empty() || saved.save_failed, saved.notice);
            if (d == Delivery::failed || d == Delivery::closed) report_failed_delivery(s, why);
            if (d == Delivery::closed) {
                s.counts.failed_deliveries++;
                console_.error(s.who + "the output is closed");
                return false;
            }
            if (d == Delivery::stopped) {
                s.counts.failed_deliveries++;
                return true;
            }
            if (d == Delivery::delivered) {
                s.counts.records += s.call_records;
                s.counts.deliveries += s.line_ends.size();
                report_delivered_again(s);
                s.failures_in_row = 0;
                bool again = result == JX_ROUTINE_MORE || !settings_.follow;
                s.due = again ? Clock::now() : Clock::now() + std::chrono::milliseconds(settings_.interval_ms);
                if (settings_.max_records && s.counts.records >= settings_.max_records) s.done = true;
            } else {
                s.counts.failed_deliveries++;
                if (!settings_.follow && settings_.max_failures && s.failures_in_row >= settings_.max_failures) {
                    console_.error(s.who + "giving up after " +
                                   counted(s.failures_in_row, "failed delivery", "failed deliveries") + " in a row");
                    return false;
                }
                s.due = settings_.follow ? Clock::now() + std::chrono::milliseconds(backoff_ms(s.failures_in_row))
                                         : idle_due();
            }
        }
        if (settings_.max_calls && s.counts.calls >= settings_.max_calls) s.done = true;
        return true;
    }

    // What the plugin's lines of one callback say, read with its profile;
    // the events among them are counted.
    struct Said {
        std::string failure;         // the first error line that is no event and no known failed save
        bool save_failed = false;    // a known failed-save line
        bool saved_again = false;    // the known notice that saving works again
        bool notice = false;         // any notice
        bool passed_window = false;  // progress moved past rows with nothing for the sender
    };
    static Said read_log(SenderState &s, const Console::Pumped &log) {
        Said said;
        said.notice = !log.notices.empty();
        for (const std::string &line : log.notices) {
            PluginLine kind = kind_of(s.run->profile, line);
            if (kind == PluginLine::saved_again) said.saved_again = true;
            if (kind == PluginLine::passed_window) said.passed_window = true;
        }
        for (const std::string &line : log.errors) {
            switch (kind_of(s.run->profile, line)) {
            case PluginLine::table_reset: s.counts.table_resets++; break;
            case PluginLine::database_replaced: s.counts.replaced_databases++; break;
            case PluginLine::interrupted_read:
                s.counts.interrupted_reads++;
                if (said.failure.empty()) said.failure = line;
                break;
            case PluginLine::failed_save: said.save_failed = true; break;
            case PluginLine::saved_again:
            case PluginLine::passed_window:
            case PluginLine::other:
                if (said.failure.empty()) said.failure = line;
                break;
            }
        }
        return said;
    }

    // Whether the save after a delivery failed: see run_loop.h.
    static void count_save(SenderState &s, bool failed, bool notice) {
        if (failed)
            s.saves_failing = true;
        else if (s.saves_failing && notice)
            s.saves_failing = false;
        if (s.saves_failing) s.counts.failed_saves++;
    }

    // A follow run repeats its line only when the plugin's failure changes:
    // the plugin's own lines already come at every poll. The key is what the
    // plugin said, not the whole line: the file can change between the
    // failure and the look at it, and that is no new failure.
    void report_failed_collection(SenderState &s, const std::string &failure) {
        if (settings_.follow && failure == s.last_failure) return;
        s.last_failure = failure;
        console_.error(s.who + failed_collection_text(*s.run, failure) +
                       (settings_.follow ? "; trying again at the next poll" : ""));
    }

    // Lets a file output follow its path; see Output::follow_path.
    bool follow_output(SenderState &s, std::string *why = nullptr) {
        std::string note, ignored;
        bool ok = s.run->opened->follow_path(&note, why ? why : &ignored);
        if (!note.empty()) console_.log(JX_LOG_NOTICE, s.who + note);
        return ok;
    }

    // The pause after the given number of failed deliveries in a row.
    int64_t backoff_ms(uint64_t failures) const {
        const int64_t first = settings_.interval_ms > kIdleWaitMinMs ? settings_.interval_ms : kIdleWaitMinMs;
        const int64_t most = first > kDeliveryBackoffMaxMs ? first : kDeliveryBackoffMaxMs;
        int64_t ms = first;
        for (uint64_t i = 1; i < failures && ms < most; i++) ms *= 2;
        return ms < most ? ms : most;
    }

    // A drain shows every failed delivery: it gives up after a few. A
    // follow run tries for as long as it runs, so it shows a failure when
    // the output's reason changes, and names the output in the first line.
    void report_failed_delivery(SenderState &s, const std::string &why) {
        s.delivery_failures++;
        s.failures_in_row++;
        if (!settings_.follow) {
            console_.log(JX_LOG_ERROR, s.who + "delivery failed: " + why);
            return;
        }
        if (why == s.delivery_failure) return;
        std::string line = s.who + "delivery failed: " + why;
        if (s.delivery_failure.empty())
            line += " (output " + in_quotes(s.run->output_name) + "); trying again, at longer intervals up to " +
                    std::to_string(backoff_ms(UINT64_MAX) / 1000) + " s, and shown again when the reason changes";
        s.delivery_failure = why;
        console_.log(JX_LOG_ERROR, line);
    }

    void report_delivered_again(SenderState &s) {
        if (s.delivery_failure.empty()) return;
        s.delivery_failure.clear();
        console_.log(JX_LOG_NOTICE, s.who + "delivering again to " + in_quotes(s.run->output_name) + " after " +
                                        counted(s.failures_in_row, "failed delivery", "failed deliveries"));
    }

    // Delivers the lines of one call in order, stopping at the first that
    // does not get through: the plugin hands the same records over again.
    // *why says why unless delivered.
    Delivery deliver(SenderState &s, std::string *why) {
        // Records on the terminal the progress line is drawn on start on a
        // line of their own; the progress line comes back below them.
        if (s.run->output_on_terminal) console_.clear_progress();
        if (!follow_output(s, why)) return Delivery::failed;
        size_t start = 0;
        for (size_t end : s.line_ends) {
            Delivery d = s.run->opened->deliver(s.text.data() + start, end - start, why);
            if (std::string note = s.run->opened->note(); !note.empty()) console_.log(JX_LOG_NOTICE, s.who + note);
            if (d == Delivery::stopped)
                console_.log(JX_LOG_NOTICE,
                             s.who + "delivery abandoned: " + *why + "; it does not count, its records come again");
            if (d != Delivery::delivered) return d;
            start = end;
        }
        return Delivery::delivered;
    }

    void draw_progress() { console_.progress(view_.text(counts(), Clock::now(), terminal_width())); }

    // The exit code of a run that was not cut short.
    int verdict() {
        int rc = kExitDone;
        for (const SenderState &s : senders_) {
            if (settings_.follow && s.counts.calls > 0 && s.counts.failed_collections == s.counts.calls) {
                console_.error(s.who + "no collection succeeded in this run");
                rc = kExitRuntime;
            }
            if (settings_.follow && s.delivery_failures > 0 && s.counts.deliveries == 0) {
                console_.error(s.who + "no delivery got through to " + in_quotes(s.run->output_name) +
                               " in this run (" + std::to_string(s.delivery_failures) + " failed)");
                rc = kExitRuntime;
            }
            if (s.saves_failing) {
                console_.error(s.who + "saving progress still fails (" +
                               counted(s.counts.failed_saves, "failed save", "failed saves") +
                               "): the stored progress lags behind the deliveries, and the next run "
                               "delivers those records again");
                rc = kExitRuntime;
            }
        }
        return rc;
    }

    static std::string summary_text(const SenderState &s) {
        const SenderCounts &c = s.counts;
        std::string text = s.who + counted(c.records, "record", "records") + " in " +
                           counted(c.deliveries, "delivery", "deliveries") + ", " +
                           std::to_string(c.failed_deliveries) + " failed, " + counted(c.calls, "call", "calls") +
                           ", " + counted(c.failed_collections, "failed collection", "failed collections") + ", " +
                           counted(c.failed_saves, "failed progress save", "failed progress saves");
        // The events, for a plugin whose lines jx-host knows.
        if (!s.run->profile.known_lines.empty())
            text += ", " + counted(c.table_resets, "table reset", "table resets") + ", " +
                    counted(c.replaced_databases, "replaced database", "replaced databases") + ", " +
                    counted(c.interrupted_reads, "interrupted read", "interrupted reads");
        return text;
    }

    const RunSettings &settings_;
    Console &console_;
    std::vector<SenderState> senders_;
    ProgressView view_;
    unsigned reopens_seen_ = 0;
};

}  // namespace

std::string failed_collection_text(const Sender &sender, const std::string &failure) {
    std::string line = "collection failed: " + shown(failure, 200);
    if (sender.db_path.empty() && !sender.db_default) return line;
    std::string cause = diagnose_database(sender.db_path, sender.profile, sender.id, true);
    if (!cause.empty()) line += " (" + in_quotes(sender.db_path) + ": " + cause + ")";
    return line + default_path_hint(sender);
}

std::string default_path_hint(const Sender &sender) {
    if (!sender.db_default) return "";
    const std::string &option = sender.profile.db_option;
    return "; " + option + " was left at its default path, set it with -o " + option + "=FILE";
}

int run_senders(std::vector<Sender> &senders, const RunSettings &settings, Console &console,
                std::vector<SenderCounts> *counts) {
    Loop loop(senders, settings, console);
    const int rc = loop.run();
    if (counts) *counts = loop.counts();
    return rc;
}

}  // namespace jx::host
