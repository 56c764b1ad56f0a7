/*
 * Drives all senders from one loop that picks the one due earliest and sleeps when that time is
 * still ahead. During routine() the instance's sink appends JSON lines to the Sender's buffer;
 * step() then sends those lines to the output and reports one status for the whole call. The
 * outcome sets the sender's next due time, marks it done or ends the run. Leaving the loop, also
 * after a failed format or step, goes on to tear down every sender, because rc is carried along
 * instead of being returned early.
 */
#include "run_loop.h"

#include <chrono>
#include <cstdio>

#include "json_line.h"
#include "stop_signal.h"

namespace jxh {
namespace {

using Clock = std::chrono::steady_clock;

// A call that returns 1 and logs at this level or above counts as a failed collection.
constexpr int kLevelError = 4;
constexpr int kStatusDelivered = 0;
constexpr int kStatusFailed = 1;

// The buffer fields hold one call's output and are cleared at the start of the next; the counters
// run through the whole run.
struct Sender {
    SenderRun *run = nullptr;
    // The blobs handed over during the current call, as JSON lines.
    std::string text;
    // Offsets just past each line's newline. Lines of 10 and 5 bytes give 10 and 15, which
    // deliver() reads as the ranges 0 to 10 and 10 to 15.
    std::vector<size_t> line_ends;
    uint64_t call_records = 0;

    // The default lies at the clock's epoch, so each sender is due at once when the run starts.
    Clock::time_point due{};
    bool done = false;
    uint64_t records = 0, deliveries = 0, failed = 0, calls = 0, failures_in_row = 0;
};

class Loop {
  public:
    Loop(std::vector<SenderRun> &runs, const RunSettings &settings, Console &console)
        : settings_(settings), console_(console) {
        // Sized before the sinks are set: each sink holds a reference to its element, which a
        // later resize would leave dangling.
        senders_.resize(runs.size());
        for (size_t i = 0; i < runs.size(); i++) senders_[i].run = &runs[i];
        for (Sender &s : senders_) {
            s.run->instance->sink = [&s](const blob_attr *blob) {
                // One blob can hold several records, so records and deliveries are counted apart.
                s.call_records += append_json(s.text, blob);
                s.text += '\n';
                s.line_ends.push_back(s.text.size());
            };
        }
    }

    int run() {
        start_ = Clock::now();
        int rc = 0;
        // All senders are formatted even after one fails, so that each failure is reported; the
        // main loop is then skipped.
        for (Sender &s : senders_) {
            if (s.run->instance->format() != 0) {
                console_.say("jx-host: sender '" + s.run->id + "': the format callback failed");
                rc = 1;
            }
            console_.pump_log();
        }
        while (rc == 0) {
            if (stop_requested()) {
                // A signal is the normal end of a follow run, but it leaves a drain incomplete.
                if (!settings_.follow) {
                    console_.say("jx-host: stopped by a signal before the drain was complete");
                    rc = 1;
                }
                break;
            }
            Sender *next = earliest();
            if (!next) break;
            auto now = Clock::now();
            if (next->due > now) {
                // The cast rounds down, so 1 ms is added to avoid waking just before the due time
                // and spinning: 2.7 ms becomes 3.
                wait_unless_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(next->due - now).count() + 1);
                // Starts over so that a stop during the wait is seen before the next call.
                continue;
            }
            if (!step(*next)) rc = 1;
            if (console_.progress_due()) console_.progress(progress_text());
        }
        for (Sender &s : senders_) {
            s.run->instance->teardown();
            // Removed because it refers to a Sender of this loop, while the instance belongs to
            // the caller and lives on.
            s.run->instance->sink = nullptr;
            console_.pump_log();
        }
        // Comes before the summary so that the progress line does not mix with it.
        console_.clear_progress();
        if (settings_.summary)
            for (const Sender &s : senders_) console_.say(summary_text(s));
        return rc;
    }

  private:
    // The sender whose turn is next: the earliest due; the one just called is
    // due no earlier than now, so senders take turns.
    Sender *earliest() {
        // On equal due times the sender that comes first in the list wins.
        Sender *best = nullptr;
        for (Sender &s : senders_)
            if (!s.done && (!best || s.due < best->due)) best = &s;
        return best;
    }

    // One call of routine and, if it handed something over, one delivery.
    // False on a failure that ends the run.
    bool step(Sender &s) {
        const std::string who = "jx-host: sender '" + s.run->id + "': ";
        Instance &inst = *s.run->instance;
        // Lines left from a failed delivery are dropped here and not sent from the buffer.
        s.text.clear();
        s.line_ends.clear();
        s.call_records = 0;
        int result = inst.routine();
        s.calls++;
        // Must follow routine() directly, since max_level and first_error decide below whether the
        // call failed. The pumps after format() and status() keep their messages out of this
        // result.
        Console::Pumped log = console_.pump_log();
        const auto interval = std::chrono::milliseconds(settings_.interval_ms);

        if (s.line_ends.empty()) {
            // Nothing handed over: either nothing is left, or the call failed;
            // the plugin reports failures only through its log.
            bool failed = result == 1 && log.max_level >= kLevelError;
            if (failed && !settings_.follow) {
                console_.say(who + "collection failed: " + log.first_error);
                return false;
            }
            if (settings_.follow)
                s.due = Clock::now() + interval;
            else
                s.done = true;
        } else {
            Delivery d = deliver(s, who);
            // Sent before the closed output is handled, so the plugin learns of that failure too.
            inst.status(d == Delivery::delivered ? kStatusDelivered : kStatusFailed);
            console_.pump_log();
            if (d == Delivery::closed) {
                console_.say(who + "the output is closed");
                return false;
            }
            if (d == Delivery::delivered) {
                // Counted only when every line of the call got through. If the third of four lines
                // fails, none of them is counted, although two were sent.
                s.records += s.call_records;
                s.deliveries += s.line_ends.size();
                s.failures_in_row = 0;
                // A drain goes on at once whatever the result, because only an empty call ends it;
                // a follow run does so only for result 2.
                bool again = result == 2 || !settings_.follow;
                s.due = again ? Clock::now() : Clock::now() + interval;
                // Checked after a whole call, so the bound can be passed: with a limit of 100 and
                // 40 records per call, the sender stops at 120.
                if (settings_.max_records && s.records >= settings_.max_records) s.done = true;
            } else {
                s.failed++;
                s.failures_in_row++;
                // A limit of 0 never gives up, and a success starts the row again. With 5, the
                // fifth failure in a row ends the run.
                if (!settings_.follow && settings_.max_failures && s.failures_in_row >= settings_.max_failures) {
                    console_.say(who + "giving up after " + std::to_string(s.failures_in_row) +
                                 " failed deliveries in a row");
                    return false;
                }
                // The pause holds in both modes, so a failing output is not called in a tight
                // loop.
                s.due = Clock::now() + interval;
            }
        }
        // Failed and empty calls count as well.
        if (settings_.max_calls && s.calls >= settings_.max_calls) s.done = true;
        return true;
    }

    // Delivers the lines of one call in order, stopping at the first that
    // does not get through: the plugin hands the same records over again.
    Delivery deliver(Sender &s, const std::string &who) {
        size_t start = 0;
        for (size_t end : s.line_ends) {
            std::string why;
            Delivery d = s.run->output->deliver(s.text.data() + start, end - start, &why);
            if (d != Delivery::delivered) {
                console_.log(kLevelError, who + "delivery failed: " + why);
                return d;
            }
            start = end;
        }
        return Delivery::delivered;
    }

    std::string progress_text() const {
        uint64_t records = 0, deliveries = 0, failed = 0, calls = 0;
        for (const Sender &s : senders_) {
            records += s.records;
            deliveries += s.deliveries;
            failed += s.failed;
            calls += s.calls;
        }
        // The rate is an average since the start of the run, over all senders.
        double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.0f", seconds > 0 ? static_cast<double>(records) / seconds : 0.0);
        return "jx-host: " + std::to_string(records) + " records (" + rate + "/s), " + std::to_string(deliveries) +
               " deliveries, " + std::to_string(failed) + " failed, " + std::to_string(calls) + " calls";
    }

    static std::string summary_text(const Sender &s) {
        return "jx-host: sender '" + s.run->id + "': " + std::to_string(s.records) + " records in " +
               std::to_string(s.deliveries) + " deliveries, " + std::to_string(s.failed) + " failed, " +
               std::to_string(s.calls) + " calls";
    }

    // Held by reference, so the settings and the console must outlive the loop.
    const RunSettings &settings_;
    Console &console_;
    std::vector<Sender> senders_;
    Clock::time_point start_{};
};

}  // namespace

int run_senders(std::vector<SenderRun> &senders, const RunSettings &settings, Console &console) {
    Loop loop(senders, settings, console);
    return loop.run();
}

}  // namespace jxh
