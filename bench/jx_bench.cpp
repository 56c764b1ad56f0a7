// jx-bench: the figures of the collection path, in one table and as CSV.
//   jx-bench [--quick] [--only SECTION] [--csv FILE] [--disk-dir DIR]
//            [--system-ubox-build DIR] [--mipsel-build DIR] [--mipsel-minsize-build DIR]
//            [--mipsel-system-ubox-build DIR]
// Databases are written by opcua-sim on tmpfs (/dev/shm), as on the device,
// whose database lives under /var/run: 64-byte payloads, WAL journal.
// Each section prints its times and, counted under callgrind, its
// instructions (the same on every run, where times are not):
//
// throughput  records/s and instructions per record through the plugin,
//             every batch confirmed (so committed), against a bare SQLite
//             loop stepping the same data query on a connection opened as
//             the plugin's (SQLITE_OPEN_NOMUTEX) and writing the bytes the
//             plugin's blob takes per record; both blob layers.
// calls       one routine call against the number of records waiting.
// filtered    a sender with a name filter that has caught up, polling:
//             1 and 10 patterns, 1% or none of the records matching; and
//             the longest single call of its catch-up.
// object      object mode, instructions per record at segments 512 and 1.
// big         records of 1 MB: a drain at segments 512 and 1 against the
//             bare read, instructions per record.
// drain       jx-host run draining to a JSON-lines file against sqlite3
//             -json on the same rows; wall time, peak RSS, instructions.
// mqtt        jx-host run draining to a local mosquitto at QoS 0 and 1:
//             records/s and instructions per record (jx-host's side).
// commit      one sent_id_table commit on tmpfs and on disk.
// mipsel      instructions per call and per record of the cross build
//             under qemu, -O2 against MinSizeRel and against real libubox
//             (segments 1 over a whole WAL checkpoint cycle), the bare loop,
//             the longest call of a filtered catch-up, and the plugin's size.
//
// Then every goal, with its figure and whether it was met.
#include <sys/statfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "broker.h"
#include "children.h"
#include "databases.h"
#include "instruction_counts.h"
#include "jx_host.h"
#include "report.h"
#include "workloads.h"

namespace jx::bench {
namespace {

namespace fs = std::filesystem;

// Global because an exit handler takes no arguments. It stays empty until bench_main has made the
// folder.
std::string g_workdir;  // removed at exit, whatever the way out

// Runs as an exit handler, where an exception would terminate the process, so removal takes the
// overload that reports errors through ec and the result is ignored.
void remove_workdir() {
    if (g_workdir.empty()) return;
    std::error_code ec;
    fs::remove_all(g_workdir, ec);
}

// In the CSV a goal's value is 1 for met and 0 for the other two, so a miss and an unmeasured goal
// differ there only by the verdict's text.
enum class Verdict { met, missed, unmeasured };

// For an unmeasured goal, figures holds the reason instead of a number.
struct Goal {
    std::string what;
    Verdict verdict;
    std::string figures;
};

// Builds beside this one, each optional: the real libubox (native), and the
// cross build with its MinSizeRel plugin.
struct Builds {
    // An empty path means that the build was not given. The three mipsel paths are made absolute
    // by main; system_ubox is kept as typed and made absolute in find_layers.
    std::string system_ubox, mipsel, mipsel_minsize, mipsel_system_ubox;
};

struct Layer {
    std::string name;   // as printed
    std::string bench;  // the jx-bench of that build
};

// What the sections share: they read the scale, paths and layers, and append to goals and report,
// which bench_main prints and writes at the end. main fills the struct by position, so a field
// added or moved here has to be matched there.
struct Run {
    Scale scale;
    bool quick = false;
    std::string dir;  // on tmpfs
    // Sections set a backlog by giving a sender a last sent id of records minus waiting, and check
    // a full drain by comparing its progress with records. Both need ids that run from 1 to
    // records.
    std::string db;   // the database of scale.records records
    std::string disk_dir;
    // Owned by main and only referred to here, so it has to outlive the run.
    Report &report;
    Builds builds;
    std::vector<Goal> goals;
    bool counting = false;  // callgrind available
    // Set when counting is false; it then stands in for the figure of each goal that needs
    // instruction counts.
    std::string no_counting;
    std::vector<Layer> layers;  // ours first, then the real libubox if built
    std::string no_real_layer;

    // The caller does the comparison and passes its outcome as held, so the limit stands twice, in
    // the text of what and in the caller's expression. Change both together.
    void goal(const std::string &what, bool held, const std::string &figures) {
        goals.push_back({what, held ? Verdict::met : Verdict::missed, figures});
    }
    void unmeasured(const std::string &what, const std::string &why) {
        goals.push_back({what, Verdict::unmeasured, why});
    }
};

const char kOurLayer[] = "ours (ubox/)";
const char kRealLayer[] = "libubox, -Os";

// The workload runs in a process of its own, so it has to be told the folder and whether this is a
// quick run. The name comes first because callers put the result right after "--workload".
std::vector<std::string> workload_args(const Run &run, const char *name) {
    std::vector<std::string> args{name, "--dir", run.dir};
    if (run.quick) args.push_back("--quick");
    return args;
}

// Each layer's counts of a workload's regions, in the order of run.layers;
// none when callgrind is missing.
std::vector<std::map<std::string, double>> count_layers(const Run &run, const char *workload, size_t layers) {
    // Index i of the result belongs to run.layers[i]. A section that compares no blob layers
    // passes 1 for layers and gets our own alone; an empty result is how callers learn that
    // callgrind is missing.
    std::vector<std::map<std::string, double>> out;
    if (!run.counting) return out;
    for (size_t i = 0; i < layers && i < run.layers.size(); i++) {
        std::printf("  (counting %s with callgrind, %s)\n", workload, run.layers[i].name.c_str());
        // Flushed because the count that follows can take long, and a redirected stdout would hold
        // the line back until its buffer fills.
        std::fflush(stdout);
        out.push_back(count_regions(run.layers[i].bench, workload_args(run, workload), run.dir));
    }
    return out;
}

// A missing label ends the run instead of counting as zero, which would turn up as a goal met or
// as a division by zero. Labels are built here and in the workloads alike, so both have to spell
// them the same.
double count_of(const std::map<std::string, double> &counts, const std::string &label) {
    auto c = counts.find(label);
    if (c == counts.end()) die("no count for " + label);
    return c->second;
}

void flush() { std::fflush(stdout); }

// ---- throughput -------------------------------------------------------------

// Each layer's timed rates by segments: ours in this process, the others
// from their own jx-bench.
std::vector<std::map<int, Rates>> layer_rates(const Run &run) {
    // Outer index as in run.layers, inner key the segment size. Layer 0 always exists, as
    // find_layers puts this program there first.
    const Scale &scale = run.scale;
    std::vector<std::map<int, Rates>> out(run.layers.size());
    for (size_t i = 0; i < scale.segments.size(); i++) {
        int seg = scale.segments[i];
        // drained[i] belongs to segments[i], so the two lists need the same length. The minimum
        // keeps a run from asking for more records than the database holds.
        out[0][seg] = measure_rates(JX_PLUGIN_PATH, run.db, seg, std::min(scale.drained[i], scale.records), scale.reps);
    }
    for (size_t l = 1; l < run.layers.size(); l++) {
        // The plugin path is compiled into each jx-bench, so another layer's rates come from
        // running that build's own program with the "rates" workload.
        std::vector<std::string> argv{run.layers[l].bench, "--workload"};
        for (const std::string &a : workload_args(run, "rates")) argv.push_back(a);
        run_or_die(argv, run.dir + "/rates.out", run.dir + "/rates.err");
        std::string text = read_file(run.dir + "/rates.out");
        // Walks the output line by line. A line "rates 16 450000 600000 0.75" fills the entry for
        // segments 16; lines that don't give all four numbers are passed over.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            int seg = 0;
            Rates r;
            if (std::sscanf(text.c_str() + at, "rates %d %lf %lf %lf", &seg, &r.plugin, &r.bare, &r.ratio) == 4)
                out[l][seg] = r;
            // Steps past the newline. For a last line without one, end is the text's size, so at
            // goes beyond it and the loop ends.
            at = end + 1;
        }
        // The table reads each segment size with at(), which would throw on a gap, so an
        // incomplete answer is caught here with a message that names the layer.
        if (out[l].size() != scale.segments.size()) die("the rates of " + run.layers[l].name + " are missing");
    }
    return out;
}

// One row of a plugin-against-bare-loop table in the CSV report.
void report_plugin_bare(Run &run, const std::string &section, int seg, const std::string &layer, double plugin,
                        double bare, double ratio, const std::string &unit) {
    // ratio is passed in and not worked out from the two rates, because for the timed runs it is
    // the median of the runs' ratios, which need not equal the ratio of the two medians.
    std::string name = "segments " + std::to_string(seg) + ", " + layer;
    run.report.add(section, name, "plugin", plugin, unit);
    run.report.add(section, name, "bare loop", bare, unit);
    run.report.add(section, name, "plugin/bare", ratio, "ratio");
}

// Prints two tables over the same segment sizes and layers, first timed rates and then callgrind
// counts. The goals rest on the counts alone, so without callgrind both become unmeasured while
// the times are still shown.
void throughput_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf(
        "\nCollection throughput, records/s (median of %d runs; ratio: median of the runs' ratios;\n"
        "plugin: every batch confirmed and committed to sent_id_table)\n",
        scale.reps);
    flush();
    std::vector<std::map<int, Rates>> rates = layer_rates(run);
    std::printf("  %-9s %-16s %9s %14s %14s %12s\n", "segments", "blob layer", "records", "plugin", "bare loop",
                "plugin/bare");
    for (size_t i = 0; i < scale.segments.size(); i++) {
        int seg = scale.segments[i];
        for (size_t l = 0; l < rates.size(); l++) {
            // Safe to look up because layer_rates has filled an entry for each segment size of
            // each layer.
            const Rates &r = rates[l].at(seg);
            const std::string &layer = run.layers[l].name;
            std::printf("  %-9d %-16s %9s %14.0f %14.0f %12.2f\n", seg, layer.c_str(),
                        count_text(std::min(scale.drained[i], scale.records)).c_str(), r.plugin, r.bare, r.ratio);
            report_plugin_bare(run, "throughput", seg, layer, r.plugin, r.bare, r.ratio, "records/s");
        }
    }
    flush();

    // The goals are judged at the last segment size in the scale, 512 in the full one, so
    // reordering the list moves the goal.
    const int goal_seg = scale.segments.back();
    const std::string goal_ours = "plugin cost at segments " + std::to_string(goal_seg) + " <= 1.4 x bare, our layer";
    const std::string goal_real =
        "plugin cost at segments " + std::to_string(goal_seg) + " <= 1.67 x bare, libubox -Os";
    auto counts = count_layers(run, "throughput", run.layers.size());
    if (counts.empty()) {
        run.unmeasured(goal_ours, run.no_counting);
        run.unmeasured(goal_real, run.no_counting);
        return;
    }
    std::printf(
        "\n  Instructions per record (callgrind; the plugin's calls and commits, host stand-in included).\n"
        "  plugin/bare: the bare loop's instructions over the plugin's; cost: the plugin's over the bare\n"
        "  loop's. The bare loop opens its connection as the plugin does (SQLITE_OPEN_NOMUTEX) and writes\n"
        "  the bytes the plugin's blob takes per record; it leaves out the newest-id read, the type check,\n"
        "  the blob layer's headers and the commit.\n");
    std::printf("  %-9s %-16s %9s %12s %12s %12s %8s\n", "segments", "blob layer", "records", "plugin", "bare loop",
                "plugin/bare", "cost");
    for (size_t i = 0; i < scale.segments.size(); i++) {
        int seg = scale.segments[i];
        for (size_t l = 0; l < counts.size(); l++) {
            double plugin = count_of(counts[l], "plugin-" + std::to_string(seg));
            // The workload labels its regions by segment size, such as "plugin-512" and
            // "bare-512", and the counts are already per record.
            double bare = count_of(counts[l], "bare-" + std::to_string(seg));
            // ratio and cost are inverses. With 14000 instructions for the plugin and 10000 for
            // the bare loop, ratio is 0.71 and cost 1.40, which just meets our layer's limit.
            double ratio = bare / plugin;
            const std::string &layer = run.layers[l].name;
            double cost = plugin / bare;
            std::printf("  %-9d %-16s %9s %12s %12s %12.2f %8.2f\n", seg, layer.c_str(),
                        count_text(scale.counted[i]).c_str(), grouped(plugin).c_str(), grouped(bare).c_str(), ratio,
                        cost);
            report_plugin_bare(run, "throughput instructions", seg, layer, plugin, bare, ratio, "instructions/record");
            if (seg != goal_seg) continue;
            // Layer 0 is ours and layer 1 the real libubox, each with a limit of its own; the
            // order set by find_layers decides which goal a figure goes to.
            if (l == 0) run.goal(goal_ours, cost <= 1.4, fixed(cost, 2) + " x bare");
            if (l == 1) run.goal(goal_real, cost <= 1.67, fixed(cost, 2) + " x bare");
        }
    }
    // With one layer counted, the loop never reached the second goal, so it is entered here with
    // the reason and the list of goals stays the same from run to run.
    if (counts.size() < 2) run.unmeasured(goal_real, run.no_real_layer);
    flush();
}

// ---- calls ------------------------------------------------------------------

// Median microseconds of one call with 512 records handed over each time
// and nothing confirmed, so that every call sees the same backlog (and no
// sender needs its row once set up). The backlogs take turns, so that drift
// in the machine's speed hits all alike.
std::vector<double> call_costs(const Run &run) {
    const Scale &scale = run.scale;
    std::vector<std::unique_ptr<Sender>> senders;
    for (int64_t waiting : scale.waiting) {
        std::string id = "call-" + std::to_string(waiting);
        // For a backlog of 1000 in 1000000 records the last sent id is 999000, which leaves ids
        // 999001 to 1000000 waiting.
        start_sender(run.db, id, scale.records - waiting);
        // All senders stay open together although each start_sender leaves one row in the table;
        // an open instance goes on from the progress it has in memory.
        senders.push_back(std::make_unique<Sender>(plugin_at(JX_PLUGIN_PATH), run.db, id, 512));
        // This first call does the set-up and stays out of the timing. It has to report more to
        // come, which the full scale's smallest backlog of 1000 allows, as it exceeds the 512 of
        // one call.
        if (senders.back()->routine() != JX_ROUTINE_MORE)
            die("the set-up call did not hand over 512 of " + count_text(waiting));
    }
    std::vector<std::vector<double>> us(senders.size());
    for (int i = 0; i < scale.calls; i++) {
        for (size_t k = 0; k < senders.size(); k++) {
            auto start = Clock::now();
            int rc = senders[k]->routine();
            us[k].push_back(seconds_since(start) * 1e6);
            // Checked after the clock has been read, so the check isn't timed. A different answer
            // would mean that the backlog had shrunk and the calls were no longer alike.
            if (rc != JX_ROUTINE_MORE) die("a call with a backlog did not return JX_ROUTINE_MORE");
        }
    }
    std::vector<double> out;
    for (auto &v : us) out.push_back(median(v));
    return out;
}

// Shows whether the cost of a call grows with the backlog, by dividing the figure for the largest
// backlog by that for the smallest. Times are measured in this process for our layer, and
// instructions come from each layer's own build.
void calls_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf(
        "\nOne routine call, segments 512, nothing confirmed (time: median of %d calls;\n"
        "instructions per call, and per record in brackets)\n",
        scale.calls);
    std::vector<double> calls = call_costs(run);
    auto counts = count_layers(run, "calls", run.layers.size());
    std::printf("  %-9s %12s", "waiting", "us/call");
    for (size_t l = 0; l < counts.size(); l++) std::printf(" %24s", ("instructions, " + run.layers[l].name).c_str());
    std::printf("\n");
    std::vector<double> ours;
    for (size_t i = 0; i < calls.size(); i++) {
        std::string waiting = count_text(scale.waiting[i]);
        std::printf("  %-9s %12.1f", waiting.c_str(), calls[i]);
        run.report.add("routine call", waiting + " waiting", "time", calls[i], "us");
        for (size_t l = 0; l < counts.size(); l++) {
            double c = count_of(counts[l], "call-" + std::to_string(scale.waiting[i]));
            // A call hands over 512 records, so 1024000 instructions for a call show as "1,024,000
            // (2,000)".
            std::printf(" %24s", (grouped(c) + " (" + grouped(c / 512) + ")").c_str());
            run.report.add("routine call", waiting + " waiting, " + run.layers[l].name, "instructions", c,
                           "instructions");
            // Only our layer's counts are kept for the goal; the other layer is shown and reported
            // but not judged.
            if (l == 0) ours.push_back(c);
        }
        std::printf("\n");
    }
    std::string label = count_text(scale.waiting.back()) + "/" + count_text(scale.waiting.front());
    // Relies on the scale listing its backlogs from smallest to largest.
    double time_ratio = calls.back() / calls.front();
    std::printf("  %-9s %12.2f", label.c_str(), time_ratio);
    run.report.add("routine call", label, "time ratio", time_ratio, "ratio");
    for (size_t l = 0; l < counts.size(); l++) {
        double r = count_of(counts[l], "call-" + std::to_string(scale.waiting.back())) /
                   count_of(counts[l], "call-" + std::to_string(scale.waiting.front()));
        std::printf(" %24.2f", r);
    }
    std::printf("\n");
    // Instructions decide when they were counted, since times vary with the load on the machine.
    // Without callgrind the time ratio is judged instead, and the goal's text says which of the
    // two it was.
    if (ours.empty())
        run.goal("one call, " + label + " waiting <= 1.5 (time)", time_ratio <= 1.5, fixed(time_ratio, 2) + " x");
    else
        run.goal("one call, " + label + " waiting <= 1.5 (instructions)", ours.back() / ours.front() <= 1.5,
                 fixed(ours.back() / ours.front(), 2) + " x");
    flush();
}

// ---- filtered ---------------------------------------------------------------

struct FilteredTimes {
    double catch_up_ms = 0;
    // Includes the last call, which hands over nothing and so ends the catch-up.
    int64_t catch_up_calls = 0;
    double longest_ms = 0;  // the longest single call of the catch-up
    double poll_us = 0;
};

// A fresh sender catches up (every call until one hands over nothing, each
// delivery confirmed), then polls with nothing new written.
FilteredTimes filtered_times(const Run &run, const FilterCase &c, int64_t waiting) {
    // The id holds both the filter and the backlog, so no case starts from another's progress.
    std::string id = "filtered-" + c.key + "-" + std::to_string(waiting);
    start_sender(run.db, id, run.scale.records - waiting);
    Sender s(plugin_at(JX_PLUGIN_PATH), run.db, id, 512, c.patterns);
    // The clock starts once the sender has been constructed, so the catch-up time covers the calls
    // and their confirmations.
    FilteredTimes t;
    auto start = Clock::now();
    double longest_us = 0;
    t.catch_up_calls = catch_up(s, &longest_us);
    t.catch_up_ms = seconds_since(start) * 1e3;
    t.longest_ms = longest_us / 1e3;
    std::vector<double> us;
    auto polls_start = Clock::now();
    // Takes at least 3 polls, then goes on until either limit is reached. With polls of 0.9 s and
    // a limit of 2 s it stops after the third, at 2.7 s; quick polls end at the count of 20.
    while (static_cast<int>(us.size()) < run.scale.polls &&
           (us.size() < 3 || seconds_since(polls_start) < run.scale.poll_seconds)) {
        auto poll = Clock::now();
        // A poll that hands over records would be measuring a delivery, so it ends the run.
        if (s.routine() != JX_ROUTINE_NOTHING) die("a caught-up sender was handed records");
        us.push_back(seconds_since(poll) * 1e6);
    }
    t.poll_us = median(us);
    return t;
}

// Times each filter at each backlog before anything is printed, then adds the counts of our layer.
// Two goals come from it: the growth of a poll with the backlog, in instructions, and the longest
// catch-up call, in milliseconds.
void filtered_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf(
        "\nFiltered sender, segments 512, caught up (catch-up: every call from the stored id until one\n"
        "hands over nothing, deliveries confirmed; poll: a later call, nothing new written; median)\n");
    flush();
    std::vector<FilterCase> cases = filter_cases();
    std::vector<std::vector<FilteredTimes>> times;
    for (const FilterCase &c : cases) {
        times.emplace_back();
        for (int64_t waiting : scale.waiting) times.back().push_back(filtered_times(run, c, waiting));
    }
    auto counts = count_layers(run, "filtered", 1);
    std::printf("  %-24s %8s %8s %13s %11s %11s %18s\n", "", "waiting", "calls", "catch-up ms", "longest ms", "poll us",
                "poll instructions");
    double worst = 0, longest = 0;
    std::string worst_case, longest_case;
    for (size_t k = 0; k < cases.size(); k++) {
        const FilterCase &c = cases[k];
        // This filter's poll counts in the order of the backlogs, so back() over front() is
        // largest against smallest. It stays empty without callgrind.
        std::vector<double> polls;
        for (size_t i = 0; i < scale.waiting.size(); i++) {
            const FilteredTimes &t = times[k][i];
            std::string waiting = count_text(scale.waiting[i]), name = c.label + ", " + waiting + " waiting";
            std::string instructions = "-";
            if (!counts.empty()) {
                polls.push_back(count_of(counts[0], "poll-" + c.key + "-" + std::to_string(scale.waiting[i])));
                instructions = grouped(polls.back());
                run.report.add("filtered", name, "poll instructions", polls.back(), "instructions");
            }
            std::printf("  %-24s %8s %8lld %13.1f %11.2f %11.1f %18s\n", i == 0 ? c.label.c_str() : "", waiting.c_str(),
                        static_cast<long long>(t.catch_up_calls), t.catch_up_ms, t.longest_ms, t.poll_us,
                        instructions.c_str());
            run.report.add("filtered", name, "catch-up", t.catch_up_ms, "ms");
            run.report.add("filtered", name, "longest call", t.longest_ms, "ms");
            // Only the largest backlog counts towards the longest-call goal. With >= the first
            // case always sets a name, even for a time of 0, and a tie goes to the later case.
            if (i + 1 == scale.waiting.size() && t.longest_ms >= longest) {
                longest = t.longest_ms;
                longest_case = c.label;
            }
            run.report.add("filtered", name, "poll", t.poll_us, "us");
        }
        std::string label = count_text(scale.waiting.back()) + "/" + count_text(scale.waiting.front());
        // Shown in the table but not judged; the goal uses the instruction ratio below.
        double time_ratio = times[k].back().poll_us / times[k].front().poll_us;
        std::string count_ratio = "-";
        if (!polls.empty()) {
            double r = polls.back() / polls.front();
            count_ratio = fixed(r, 2);
            run.report.add("filtered", c.label + ", " + label, "poll instruction ratio", r, "ratio");
            // Keeps the filter that grows worst. Polls of 30000 and 36000 instructions give 1.20,
            // which is within the limit of 1.5.
            if (r >= worst) {
                worst = r;
                worst_case = c.label;
            }
        }
        std::printf("  %-24s %8s %8s %13s %11s %11.2f %18s\n", "", label.c_str(), "", "", "", time_ratio,
                    count_ratio.c_str());
    }
    std::string what = "filtered poll, " + count_text(scale.waiting.back()) + "/" + count_text(scale.waiting.front()) +
                       " waiting <= 1.5, worst case";
    if (counts.empty())
        run.unmeasured(what, run.no_counting);
    else
        run.goal(what, worst <= 1.5, fixed(worst, 2) + " x (" + worst_case + ")");
    // Entered whether or not callgrind is there, because it rests on the wall times from
    // filtered_times.
    run.goal("filtered catch-up over " + count_text(scale.waiting.back()) + ", longest call <= 20 ms, worst case",
             longest <= 20, fixed(longest, 2) + " ms (" + longest_case + ")");
    flush();
}

// ---- object and big ---------------------------------------------------------

void remove_db(const std::string &path);

// Compares the per-record cost when records are read ahead in segments of 512 with that at
// segments of 1, while a call still hands over a single record. It has no timed part, so without
// callgrind there is nothing to show.
void object_section(Run &run) {
    const std::string what = "object mode per record, segments 512 <= 1.3 x segments 1";
    std::printf("\nObject mode, one record a call (instructions per record, the set-up call left out)\n");
    auto counts = count_layers(run, "object", 1);
    if (counts.empty()) {
        std::printf("  skipped: %s\n", run.no_counting.c_str());
        run.unmeasured(what, run.no_counting);
        return;
    }
    // Both figures are per record already: 20000 at segments 1 and 25000 at segments 512 give
    // 1.25, within the limit of 1.3.
    double one = count_of(counts[0], "object-1"), many = count_of(counts[0], "object-512");
    std::printf("  %-24s %14s\n  %-24s %14s\n  %-24s %14.2f\n", "segments 1", grouped(one).c_str(), "segments 512",
                grouped(many).c_str(), "512/1", many / one);
    run.report.add("object", "segments 1", "per record", one, "instructions");
    run.report.add("object", "segments 512", "per record", many, "instructions");
    run.goal(what, many / one <= 1.3, fixed(many / one, 2) + " x");
    flush();
}

void big_section(Run &run) {
    const std::string flat = "1 MB records, segments 512 <= segments 1 per record";
    const std::string bare = "1 MB records, plugin at segments 512 <= 1.4 x bare read";
    std::printf(
        "\nRecords of 1 MB, %s of them: a drain, instructions per record (the set-up call left out;\n"
        "bare: the data query stepped, each record's blob bytes written)\n",
        count_text(run.scale.big_records).c_str());
    // Asked before the database is made, because it is large and of use only to the counts.
    if (!run.counting) {
        std::printf("  skipped: %s\n", run.no_counting.c_str());
        run.unmeasured(flat, run.no_counting);
        run.unmeasured(bare, run.no_counting);
        return;
    }
    std::string db = run.dir + "/big.db";
    // 100 records of 1 << 20 bytes are about 105 MB of payload, held in memory because the folder
    // is on tmpfs. The workload gets only the folder, so the file's name has to be the one it
    // opens.
    make_database_of(db, run.scale.big_records, 1 << 20, "wal");
    auto counts = count_layers(run, "big", 1);
    // Removed as soon as the counts are in, to give that memory back before the sections that
    // follow.
    remove_db(db);
    double one = count_of(counts[0], "big-1"), many = count_of(counts[0], "big-512");
    double read = count_of(counts[0], "big-bare");
    std::printf("  %-24s %14s\n  %-24s %14s\n  %-24s %14s\n  %-24s %14.2f\n  %-24s %14.2f\n", "segments 1",
                grouped(one).c_str(), "segments 512", grouped(many).c_str(), "bare read", grouped(read).c_str(),
                "512/1", many / one, "512/bare", many / read);
    run.report.add("big", "segments 1", "per record", one, "instructions");
    run.report.add("big", "segments 512", "per record", many, "instructions");
    run.report.add("big", "bare read", "per record", read, "instructions");
    // Three decimals, because the limit is 1 itself and two could show a narrow miss as 1.00.
    run.goal(flat, many <= one, fixed(many / one, 3) + " x segments 1");
    run.goal(bare, many / read <= 1.4, fixed(many / read, 2) + " x bare");
    flush();
}

// ---- drain ------------------------------------------------------------------

struct Drain {
    double seconds = 0;
    // In units of 1024 kB, while out_mb counts 1000000 bytes to the MB.
    double rss_mb = 0;
    double out_mb = 0;
};

// out is passed on as it is, so the same command serves a file and the MQTT section's URL. The
// segments and log level are fixed here, which keeps the drain runs comparable.
std::vector<std::string> jx_host_argv(const Run &run, const std::string &sender, const std::string &out) {
    return {JX_HOST_PATH, "run", "--plugin",           JX_PLUGIN_PATH, "--sender",
            sender,       "-o",  "opcua_db=" + run.db, "-o",           "opcua_segments=512",
            "--output",   out,   "--no-progress",      "--log-level",  "4"};
}

// Needs start_sender first, which sets what is waiting. It returns time, memory and output size
// only after the sender's stored progress has reached expect_last, so a drain that stopped early
// can't pass as a fast one.
Drain jx_host_drain(const Run &run, const std::string &sender, int64_t expect_last) {
    std::string out = run.dir + "/" + sender + ".jsonl";
    // Removed first so that the size taken below belongs to this run alone.
    fs::remove(out);
    ChildResult r =
        run_or_die(jx_host_argv(run, sender, out), run.dir + "/jx-host.stdout", run.dir + "/jx-host.stderr");
    int64_t last = stored_progress(run.db, sender);
    if (last != expect_last)
        die("jx-host left sender '" + sender + "' at " + std::to_string(last) + ", not " + std::to_string(expect_last));
    Drain d{r.seconds, static_cast<double>(r.max_rss_kb) / 1024.0, static_cast<double>(fs::file_size(out)) / 1e6};
    // The output lies on tmpfs, so keeping it would hold memory during the runs that follow.
    fs::remove(out);
    return d;
}

// Selects ids above after_id, the same rows that a sender with that last sent id still has
// waiting, so both programs export the same records. hex() turns the payload into text that can
// stand in JSON.
std::vector<std::string> sqlite3_argv(const Run &run, int64_t after_id) {
    return {"sqlite3", "-json", run.db,
            "SELECT id, time, name, size, hex(data) AS data FROM opcua_data WHERE id > " + std::to_string(after_id) +
                " ORDER BY id"};
}

Drain sqlite3_export(const Run &run) {
    std::string out = run.dir + "/sqlite3.json";
    ChildResult r = run_or_die(sqlite3_argv(run, 0), out, run.dir + "/sqlite3.stderr");
    Drain d{r.seconds, static_cast<double>(r.max_rss_kb) / 1024.0, static_cast<double>(fs::file_size(out)) / 1e6};
    fs::remove(out);
    return d;
}

// Instructions per record of both drains: a run with `records` waiting less
// one with none, so that start-up and set-up cancel out.
std::pair<double, double> drain_counts(const Run &run, int64_t records) {
    const std::string sender = "counted-drain", out = run.dir + "/counted-drain.jsonl";
    uint64_t host[2], lite[2];
    for (int with_records = 0; with_records < 2; with_records++) {
        // With 1000000 records and 50000 to count, the first pass starts at id 1000000 and finds
        // nothing, and the second starts at 950000.
        int64_t after = run.scale.records - (with_records ? records : 0);
        start_sender(run.db, sender, after);
        host[with_records] = count_program(jx_host_argv(run, sender, out), run.dir);
        // Holds in both passes: with nothing waiting the stored id stays at the last record, where
        // start_sender put it.
        if (stored_progress(run.db, sender) != run.scale.records) die("the counted drain did not deliver every record");
        fs::remove(out);
        lite[with_records] = count_program(sqlite3_argv(run, after), run.dir);
    }
    auto per_record = [records](const uint64_t *c) {
        // Element 0 is the empty run and element 1 the full one. Counts of 30 million and 530
        // million over 50000 records give 10000 a record.
        return static_cast<double>(c[1] - c[0]) / static_cast<double>(records);
    };
    return {per_record(host), per_record(lite)};
}

// Times whole processes on the full database, then repeats jx-host on a small backlog to see
// whether its memory grows with the number waiting, and last compares instructions with sqlite3.
// The time ratio is shown without a goal.
void drain_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf("\nDrain of %s records to a file on tmpfs (median of %d)\n", count_text(scale.records).c_str(),
                scale.reps);
    std::printf("  %-38s %9s %12s %9s\n", "", "wall s", "peak RSS MB", "out MB");
    flush();
    std::vector<double> host_s, host_rss, lite_s, lite_rss;
    // They end up holding the last run's output size, while seconds and memory are replaced by
    // medians after the loop.
    Drain host{}, lite{};
    for (int rep = 0; rep < scale.reps; rep++) {
        // A fresh sender for each repetition, and the two programs take turns, so that a change in
        // the machine's speed touches both.
        std::string sender = "drain-" + std::to_string(rep);
        start_sender(run.db, sender, 0);
        host = jx_host_drain(run, sender, scale.records);
        lite = sqlite3_export(run);
        host_s.push_back(host.seconds);
        host_rss.push_back(host.rss_mb);
        lite_s.push_back(lite.seconds);
        lite_rss.push_back(lite.rss_mb);
    }
    host.seconds = median(host_s);
    host.rss_mb = median(host_rss);
    lite.seconds = median(lite_s);
    lite.rss_mb = median(lite_rss);
    // The smallest backlog, run once. It is there for its peak memory, which the goal sets against
    // the median of the full drains.
    const int64_t small = scale.waiting.front();
    start_sender(run.db, "drain-small", scale.records - small);
    Drain host_small = jx_host_drain(run, "drain-small", scale.records);

    std::string all_label = "jx-host run, JSON lines, " + count_text(scale.records) + " waiting";
    std::string small_label = "jx-host run, JSON lines, " + count_text(small) + " waiting";
    double ratio = host.seconds / lite.seconds;
    std::printf("  %-38s %9.2f %12.1f %9.0f\n", all_label.c_str(), host.seconds, host.rss_mb, host.out_mb);
    std::printf("  %-38s %9.2f %12.1f %9.0f\n", "sqlite3 -json (data as hex)", lite.seconds, lite.rss_mb, lite.out_mb);
    std::printf("  %-38s %9.2f\n", "jx-host/sqlite3", ratio);
    std::printf("  %-38s %9.2f %12.1f %9.2f\n", small_label.c_str(), host_small.seconds, host_small.rss_mb,
                host_small.out_mb);
    Report &r = run.report;
    r.add("drain", all_label, "wall", host.seconds, "s");
    r.add("drain", all_label, "peak RSS", host.rss_mb, "MB");
    r.add("drain", "sqlite3 -json", "wall", lite.seconds, "s");
    r.add("drain", "sqlite3 -json", "peak RSS", lite.rss_mb, "MB");
    r.add("drain", "jx-host/sqlite3", "ratio", ratio, "ratio");
    r.add("drain", small_label, "wall", host_small.seconds, "s");
    r.add("drain", small_label, "peak RSS", host_small.rss_mb, "MB");
    // Signed, so a full drain that took less memory than the small one gives a negative growth and
    // meets the goal. From 9.0 to 10.5 MB is 1.5, within the limit of 2.
    double growth = host.rss_mb - host_small.rss_mb;
    run.goal("jx-host peak RSS, " + count_text(scale.records) + " vs " + count_text(small) + " waiting, <= 2 MB apart",
             growth <= 2,
             fixed(growth, 1) + " MB (" + fixed(host_small.rss_mb, 1) + " -> " + fixed(host.rss_mb, 1) + ")");
    flush();

    const std::string what = "jx-host drain instructions <= 0.7 of sqlite3 -json";
    if (!run.counting) {
        // The times and the memory goal have been entered by now; only the instruction goal
        // depends on callgrind.
        run.unmeasured(what, run.no_counting);
        return;
    }
    std::printf("  (counting both drains of %s records with callgrind)\n", count_text(scale.counted_drain).c_str());
    flush();
    auto [host_ins, lite_ins] = drain_counts(run, scale.counted_drain);
    // Start-up is out of both figures, so this compares the work per record and can differ from
    // the wall-time ratio above.
    double ins_ratio = host_ins / lite_ins;
    std::printf("  Instructions per record (%s records, less a run with none waiting)\n",
                count_text(scale.counted_drain).c_str());
    std::printf("  %-38s %12s\n  %-38s %12s\n  %-38s %12.2f\n", "jx-host run", grouped(host_ins).c_str(),
                "sqlite3 -json", grouped(lite_ins).c_str(), "jx-host/sqlite3", ins_ratio);
    r.add("drain instructions", "jx-host run", "per record", host_ins, "instructions");
    r.add("drain instructions", "sqlite3 -json", "per record", lite_ins, "instructions");
    r.add("drain instructions", "jx-host/sqlite3", "ratio", ins_ratio, "ratio");
    run.goal(what, ins_ratio <= 0.7, fixed(ins_ratio, 2) + " x sqlite3");
    flush();
}

// ---- check ------------------------------------------------------------------

// jx-host run --check on the whole database, without a name filter and with
// one whose patterns match no name (so that the look at the newest records'
// names walks its whole sample): what that look adds must stay small however
// large the table.
void check_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf("\njx-host run --check on %s records (median of %d)\n", count_text(scale.records).c_str(), scale.reps);
    std::printf("  %-52s %9s\n", "", "wall ms");
    flush();
    const std::vector<std::string> plain = {JX_HOST_PATH,         "run",    "--plugin", JX_PLUGIN_PATH, "-o",
                                            "opcua_db=" + run.db, "--check"};
    // Starts as a copy of the plain command and gains the two filter options, so the filter is all
    // that differs between the runs.
    std::vector<std::string> filtered = plain;
    for (const char *o : {"opcua_filter=name", "opcua_filter_name=nothing%,temp*,none"}) {
        filtered.emplace_back("-o");
        filtered.emplace_back(o);
    }
    std::vector<double> plain_ms, filtered_ms;
    for (int rep = 0; rep < scale.reps; rep++) {
        // Both checks run in each repetition, one after the other, so that drift in the machine's
        // speed reaches both medians. run_or_die needs exit code 0 from either, so a filter that
        // matches nothing has to pass the check.
        plain_ms.push_back(run_or_die(plain, run.dir + "/check.out", run.dir + "/check.err").seconds * 1e3);
        filtered_ms.push_back(run_or_die(filtered, run.dir + "/check.out", run.dir + "/check.err").seconds * 1e3);
    }
    // The difference of the two medians, which can come out slightly negative when the filter
    // costs less than the noise; that meets the goal too.
    const double a = median(plain_ms), b = median(filtered_ms), added = b - a;
    const std::string label = "with 3 patterns that match no name";
    std::printf("  %-52s %9.1f\n  %-52s %9.1f\n", "without a name filter", a, label.c_str(), b);
    run.report.add("check", "without a name filter", "wall", a, "ms");
    run.report.add("check", label, "wall", b, "ms");
    run.goal("--check's look at the names adds <= 100 ms on " + count_text(scale.records) + " records", added <= 100,
             fixed(added, 1) + " ms");
    flush();
}

// ---- mqtt -------------------------------------------------------------------

// Instructions per record of jx-host draining to url: a run with `records`
// waiting less one with none.
double mqtt_drain_count(const Run &run, const std::string &url, int64_t records) {
    uint64_t counts[2];
    for (int with_records = 0; with_records < 2; with_records++) {
        // start_sender resets the same sender before each pass, so the second isn't left with the
        // progress the first one stored. As in drain_counts, pass 0 has nothing waiting and its
        // count covers starting up and connecting.
        start_sender(run.db, "counted-mqtt", run.scale.records - (with_records ? records : 0));
        counts[with_records] = count_program(jx_host_argv(run, "counted-mqtt", url), run.dir);
    }
    return static_cast<double>(counts[1] - counts[0]) / static_cast<double>(records);
}

// Reports figures without setting a goal, so a machine without mosquitto or an MQTT build skips it
// and leaves nothing unmeasured in the list of goals.
void mqtt_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf("\nMQTT drain of %s records to a local mosquitto without subscribers, 512 a message (median of %d)\n",
                count_text(scale.records).c_str(), scale.reps);
    flush();
    // Its destructor stops mosquitto, so leaving this function by any of its returns ends the
    // broker too. One broker serves both QoS levels.
    Broker broker;
    std::string why;
    if (!broker.start(run.dir, &why)) {
        std::printf("  skipped: %s\n", why.c_str());
        return;
    }
    std::printf("  %-38s %12s %16s\n", "", "records/s", "instr/record");
    for (int qos : {0, 1}) {
        const std::string label = "jx-host run, MQTT QoS " + std::to_string(qos);
        const std::string url =
            "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/bench/{sender}?qos=" + std::to_string(qos);
        std::vector<double> rates;
        for (int rep = 0; rep < scale.reps; rep++) {
            const std::string sender = "mqtt" + std::to_string(qos) + "-" + std::to_string(rep);
            start_sender(run.db, sender, 0);
            const std::string err = run.dir + "/jx-host.stderr";
            // run_measured and not run_or_die, because a failure may only mean that jx-host has no
            // MQTT support, which its stderr tells.
            ChildResult r = run_measured(jx_host_argv(run, sender, url), run.dir + "/jx-host.stdout", err);
            if (r.status != 0 && read_file(err).find("without MQTT support") != std::string::npos) {
                std::printf("  skipped: jx-host was built without MQTT support\n");
                return;
            }
            // An exit code of 0 isn't enough: the stored progress also has to be at the last
            // record, or the rate would count records that were not confirmed.
            if (r.status != 0 || stored_progress(run.db, sender) != scale.records)
                die("the MQTT drain did not deliver every record: " + read_file(err));
            // Over the whole run of the process, so start-up and connecting are part of the time:
            // 1000000 records in 2.5 s give 400000 a second.
            rates.push_back(static_cast<double>(scale.records) / r.seconds);
        }
        const double rate = median(rates);
        run.report.add("mqtt drain", label, "rate", rate, "records/s");
        // Without callgrind the reason is printed in the column where the count would stand.
        std::string counted = run.no_counting;
        if (run.counting) {
            const double ins = mqtt_drain_count(run, url, scale.counted_drain);
            run.report.add("mqtt drain", label, "per record", ins, "instructions");
            counted = grouped(ins);
        }
        std::printf("  %-38s %12s %16s\n", label.c_str(), grouped(rate).c_str(), counted.c_str());
        flush();
    }
}

// ---- commit -----------------------------------------------------------------

// Median microseconds of the status callback's commit, each after a call
// that hands over one record.
double commit_cost(const std::string &path, int commits) {
    // From id 0 and with segments 1, each round hands over one record and confirms it, so the
    // database needs at least as many records as there are commits.
    start_sender(path, "commit", 0);
    Sender s(plugin_at(JX_PLUGIN_PATH), path, "commit", 1);
    std::vector<double> us;
    for (int i = 0; i < commits; i++) {
        // Outside the timed part, but needed before each confirm, since a commit has to have a new
        // delivery to store.
        if (s.routine() == JX_ROUTINE_NOTHING) die("the commit database ran out of records");
        auto start = Clock::now();
        s.confirm();
        us.push_back(seconds_since(start) * 1e6);
    }
    // The ids start at 1 and go up by one a commit, so after 300 commits the stored id has to be
    // 300. Anything else means that some of the timed calls did not store progress.
    if (stored_progress(path, "commit") != commits) die("the commits were not stored");
    return median(us);
}

bool on_tmpfs(const std::string &dir) {
    // The word struct is needed because a function of the same name hides the type. A folder that
    // can't be examined counts as not being on tmpfs.
    struct statfs fs {};
    return statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

void remove_db(const std::string &path) {
    // One list covers both journal modes and the files left by the generator, since fs::remove
    // doesn't treat a missing file as an error.
    for (const char *suffix : {"", "-wal", "-shm", "-journal", ".sim.out", ".sim.err"}) fs::remove(path + suffix);
}

// Times the commit for both journal modes in both places on small databases of its own, then
// counts instructions on tmpfs only. It sets no goal.
void commit_section(Run &run) {
    std::printf("\nOne sent_id_table commit: the status callback after a delivery (time: median)\n");
    std::printf("  %-38s %12s\n", "", "us/commit");
    flush();
    // When the disk folder turns out to be on tmpfs as well, its rows are labelled "disk? (tmpfs)"
    // so that they aren't taken for disk figures.
    bool disk_is_tmpfs = on_tmpfs(run.disk_dir);
    // One record more than the larger number of commits, 5001 in the full scale, so that the last
    // timed commit still leaves a record waiting like those before it.
    int most = std::max(run.scale.commits_tmpfs, run.scale.commits_disk) + 1;
    for (const char *journal : {"wal", "delete"}) {
        for (bool on_disk : {false, true}) {
            std::string path = (on_disk ? run.disk_dir : run.dir) + "/commit-" + journal + ".db";
            make_database(path, most, journal);
            double us = commit_cost(path, on_disk ? run.scale.commits_disk : run.scale.commits_tmpfs);
            // The disk folder lies outside the work folder that is cleared at exit, so its files
            // go at once. Those on tmpfs stay until the counting below is over.
            if (on_disk) remove_db(path);
            std::string name = std::string(on_disk ? (disk_is_tmpfs ? "disk? (tmpfs)" : "disk") : "tmpfs") + ", " +
                               (std::strcmp(journal, "wal") == 0 ? "WAL" : "rollback journal");
            std::printf("  %-38s %12.1f\n", name.c_str(), us);
            run.report.add("commit", name, "time", us, "us");
            flush();
        }
    }
    auto counts = count_layers(run, "commit", 1);
    if (!counts.empty()) {
        std::printf("  Instructions per commit, tmpfs\n");
        for (const char *journal : {"wal", "delete"}) {
            double c = count_of(counts[0], std::string("commit-") + journal);
            std::string name = std::strcmp(journal, "wal") == 0 ? "WAL" : "rollback journal";
            std::printf("  %-38s %12s\n", name.c_str(), grouped(c).c_str());
            run.report.add("commit instructions", "tmpfs, " + name, "per commit", c, "instructions");
        }
    }
    for (const char *journal : {"wal", "delete"}) remove_db(run.dir + "/commit-" + journal + ".db");
    flush();
}

// ---- mipsel -----------------------------------------------------------------

// A mipsel plugin and the jx-bench build that drives it (the host stand-in
// speaks the plugin's blob layer).
struct MipselPlugin {
    std::string name;   // "-O2", "MinSizeRel", "-O2, libubox"
    // Not always the folder that path is in: the MinSizeRel plugin is driven by the -O2 build's
    // jx-bench, so the driver's own instructions are the same for both.
    std::string build;  // of jx-bench and emulator.sh
    std::string path;
};

struct SoSize {
    // -1 marks a size that could not be had; the table shows it as "-".
    double file = -1, stripped = -1, loaded = -1;  // loaded: text and data, as mapped
};

// What a mipsel .so takes on flash (stripped) and in memory, by the cross
// binutils; -1 where they are missing.
SoSize so_size(const std::string &so, const std::string &dir) {
    // Strips into a copy in dir, which leaves the build's own file as it was. Both tools run
    // through run_measured, so a machine without them loses the figure and not the run.
    SoSize s;
    s.file = static_cast<double>(fs::file_size(so));
    std::string out = dir + "/stripped.so";
    if (run_measured({"mipsel-linux-gnu-strip", "-o", out, so}, "/dev/null", "/dev/null").status == 0)
        s.stripped = static_cast<double>(fs::file_size(out));
    fs::remove(out);
    std::string sizes = dir + "/size.txt";
    if (run_measured({"mipsel-linux-gnu-size", so}, sizes, "/dev/null").status == 0) {
        std::string text = read_file(sizes);
        long long t = 0, d = 0;
        size_t line = text.find('\n');
        // The first line is a heading, and the second starts with text and data: "61000 1200"
        // gives 62200. The columns after those are left out.
        if (line != std::string::npos && std::sscanf(text.c_str() + line + 1, "%lld %lld", &t, &d) == 2)
            s.loaded = static_cast<double>(t + d);
    }
    fs::remove(sizes);
    return s;
}

// The instructions of a mipsel jx-bench workload run under qemu; *records
// what it printed.
uint64_t mipsel_count(const Run &run, const std::string &build, const std::vector<std::string> &workload,
                      int64_t *records) {
    // The program and its emulator.sh come from the same build folder. Callers make sure first
    // that these exist and that a counting plugin was built.
    std::vector<std::string> argv{build + "/bench/jx-bench", "--workload"};
    argv.insert(argv.end(), workload.begin(), workload.end());
    argv.insert(argv.end(), {"--dir", run.dir});
    std::string out;
    uint64_t count = count_under_qemu(build + "/bench/emulator.sh", JX_INSN_COUNT_PATH, argv, run.dir, &out);
    long long n = 0;
    // The workload has to begin its output with "records N"; callers divide by this number, so
    // going on without it would give a false figure.
    if (std::sscanf(out.c_str(), "records %lld", &n) != 1) die("the mipsel workload printed no records");
    *records = n;
    return count;
}

// The bare loop on mipsel at the largest segments, per record, against the
// plugin's figure there.
void mipsel_bare(Run &run, const std::string &build, double plugin_per_record) {
    const int seg = run.scale.segments.back();
    const std::string goal = "mipsel plugin cost at segments " + std::to_string(seg) + " <= 1.5 x bare (-O2)";
    // Measured with the native plugin on the same database, so that the bare loop writes as many
    // bytes a record as the plugin's blob takes.
    size_t blob_bytes = blob_bytes_per_record(JX_PLUGIN_PATH, run.db, seg, 1000);
    // At segments 512 the full run compares 512 records with 10752, a difference of 10240 or 20
    // batches; the quick one compares 512 with 2048.
    const int64_t few = seg, many = int64_t{seg} * (run.quick ? 4 : 21);
    int64_t records[2];
    uint64_t count[2];
    for (int k = 0; k < 2; k++)
        count[k] = mipsel_count(run, build,
                                {"bareloop", "--segments", std::to_string(seg), "--records",
                                 std::to_string(k ? many : few), "--blob-bytes", std::to_string(blob_bytes)},
                                &records[k]);
    // Start-up is in both runs and cancels out. The divisor uses the records that the workload
    // says it read and not the number asked for.
    double per_record = static_cast<double>(count[1] - count[0]) / static_cast<double>(records[1] - records[0]);
    // plugin_per_record has to come from the same segment size; mipsel_section keeps it from its
    // last -O2 row.
    double cost = plugin_per_record / per_record;
    std::printf("  %-14s %9d %20s %20s   plugin cost %.2f x bare\n", "bare loop", seg, "-", grouped(per_record).c_str(),
                cost);
    run.report.add("mipsel", "bare loop, segments " + std::to_string(seg), "per record", per_record, "instructions");
    run.goal(goal, cost <= 1.5, fixed(cost, 2) + " x bare");
    flush();
}

// The longest call of a filtered catch-up on mipsel: of the first call
// (with the set-up) and the second, each a run of that many calls less one
// of a call fewer.
void mipsel_catch_up(Run &run, const std::string &build, const std::string &plugin) {
    const std::string goal = "mipsel filtered catch-up over " + count_text(run.scale.records) +
                             ", longest call <= 60M instructions, worst case (-O2)";
    std::printf("  Filtered catch-up over %s, segments 512: the first call (set-up included) and the second\n",
                count_text(run.scale.records).c_str());
    std::printf("  %-24s %20s %20s\n", "", "first call", "second call");
    double worst = 0;
    std::string worst_case;
    for (const FilterCase &c : filter_cases()) {
        uint64_t count[3];
        int64_t records = 0;
        // Runs of 0, 1 and 2 calls. The run without calls holds what the process costs by itself.
        for (int calls = 0; calls < 3; calls++)
            count[calls] = mipsel_count(run, build,
                                        {"catchup", "--plugin", plugin, "--filter", c.key, "--calls",
                                         std::to_string(calls), "--sender", "mipsel-catch-up"},
                                        &records);
        // Counts of 20, 55 and 85 million give 35 million for the first call and 30 million for
        // the second; the worst is then 35 million, within the limit of 60 million.
        double first = static_cast<double>(count[1] - count[0]), second = static_cast<double>(count[2] - count[1]);
        std::printf("  %-24s %20s %20s\n", c.label.c_str(), grouped(first).c_str(), grouped(second).c_str());
        run.report.add("mipsel catch-up", c.label, "first call", first, "instructions");
        run.report.add("mipsel catch-up", c.label, "second call", second, "instructions");
        if (std::max(first, second) >= worst) {
            worst = std::max(first, second);
            worst_case = c.label;
        }
    }
    run.goal(goal, worst <= 60e6, grouped(worst) + " (" + worst_case + ")");
    flush();
}

// Compares up to three plugins at each segment size, then sets the -O2 one against the bare loop,
// measures its filtered catch-up and lists the sizes of all. Everything needs the counting plugin
// and the -O2 build; the other builds just add rows.
void mipsel_section(Run &run) {
    const std::string goal = "mipsel instructions per call at segments 1 <= 50k (-O2)";
    std::printf(
        "\nOn mipsel: instructions per call and per record under qemu-mipsel, counted by a TCG plugin\n"
        "(every batch confirmed; a run of many calls less a run of few; our blob layer unless named)\n");
    // Wants the emulator script as well as the program, since a mipsel jx-bench can't be started
    // here without it.
    auto built = [](const std::string &build) {
        return !build.empty() && fs::exists(build + "/bench/jx-bench") && fs::exists(build + "/bench/emulator.sh");
    };
    std::string why;
    // The path is fixed when jx-bench is built, and empty when no counting plugin could be built.
    if (std::string(JX_INSN_COUNT_PATH).empty())
        why = "no instruction-count plugin (qemu's plugin header is missing: scripts/setup.sh bench)";
    else if (!built(run.builds.mipsel))
        why = "no mipsel build (make bench builds it)";
    if (!why.empty()) {
        std::printf("  skipped: %s\n", why.c_str());
        run.unmeasured(goal, why);
        return;
    }
    const std::string &o2 = run.builds.mipsel, &real = run.builds.mipsel_system_ubox;
    // The -O2 build comes first, and the goals and the bare comparison look for it by the name
    // "-O2", so the name can't change here alone.
    std::vector<MipselPlugin> plugins{{"-O2", o2, o2 + "/jx_input_opcua.so"}};
    std::string minsize = run.builds.mipsel_minsize + "/jx_input_opcua.so";
    // Needs only the plugin file from that build, since the -O2 jx-bench drives it.
    if (!run.builds.mipsel_minsize.empty() && fs::exists(minsize)) plugins.push_back({"MinSizeRel", o2, minsize});
    if (built(real)) plugins.push_back({"-O2, libubox", real, real + "/jx_input_opcua.so"});
    flush();

    // Calls of the short and the long run, by segments. At segments 1 the
    // runs differ by a whole WAL checkpoint cycle: each progress save adds
    // one frame, and SQLite checkpoints at 1000 frames, so 1000 calls hold
    // exactly one checkpoint; a shorter stretch early in the cycle would
    // leave its cost out.
    const std::map<int, std::pair<int, int>> runs =
        run.quick ? std::map<int, std::pair<int, int>>{{1, {10, 1010}}, {16, {5, 15}}, {512, {1, 3}}}
                  : std::map<int, std::pair<int, int>>{{1, {10, 1010}}, {16, {10, 60}}, {512, {2, 12}}};
    std::printf("  %-14s %9s %20s %20s\n", "plugin", "segments", "instructions/call", "instructions/record");
    double o2_per_record = 0;
    for (const MipselPlugin &p : plugins) {
        for (int seg : run.scale.segments) {
            // at() throws for a segment size without an entry, so a size added to the scale needs
            // a pair of call counts in both tables above.
            auto [few, many] = runs.at(seg);
            // Both runs find the sender's row where the other left it: a
            // first run that creates sent_id_table would count that too.
            std::string sender = "mipsel-" + std::to_string(seg);
            // Once for each plugin and segment size, before the short run, so that every plugin
            // starts from the same progress.
            start_sender(run.db, sender, 0);
            uint64_t count[2];
            int64_t records[2];
            for (int k = 0; k < 2; k++) {
                int calls = k ? many : few;
                std::string out;
                count[k] = count_under_qemu(
                    p.build + "/bench/emulator.sh", JX_INSN_COUNT_PATH,
                    {p.build + "/bench/jx-bench", "--workload", "loop", "--dir", run.dir, "--plugin", p.path,
                     "--segments", std::to_string(seg), "--calls", std::to_string(calls), "--sender", sender},
                    run.dir, &out);
                long long n = 0;
                if (std::sscanf(out.c_str(), "records %lld", &n) != 1) die("the mipsel loop printed no records");
                records[k] = n;
            }
            // At segments 16 the full runs make 10 and 60 calls. With full batches those differ by
            // 50 calls and 800 records, so 8 million more instructions are 160000 a call and 10000
            // a record.
            double per_call = static_cast<double>(count[1] - count[0]) / (many - few);
            double per_record = static_cast<double>(count[1] - count[0]) / static_cast<double>(records[1] - records[0]);
            std::printf("  %-14s %9d %20s %20s\n", p.name.c_str(), seg, grouped(per_call).c_str(),
                        grouped(per_record).c_str());
            std::string name = p.name + ", segments " + std::to_string(seg);
            run.report.add("mipsel", name, "per call", per_call, "instructions");
            run.report.add("mipsel", name, "per record", per_record, "instructions");
            if (p.name == "-O2" && seg == 1) run.goal(goal, per_call <= 50000, grouped(per_call) + " per call");
            // Kept for mipsel_bare, which compares at the last segment size too.
            if (p.name == "-O2" && seg == run.scale.segments.back()) o2_per_record = per_record;
            flush();
        }
    }
    mipsel_bare(run, o2, o2_per_record);
    mipsel_catch_up(run, o2, o2 + "/jx_input_opcua.so");
    std::printf("  %-14s %14s %14s %14s\n", "plugin", "file bytes", "stripped", "text+data");
    for (const MipselPlugin &p : plugins) {
        SoSize size = so_size(p.path, run.dir);
        // Used for the table alone; the CSV rows below carry -1 for a size that is missing.
        auto shown = [](double v) { return v < 0 ? std::string("-") : grouped(v); };
        std::printf("  %-14s %14s %14s %14s\n", p.name.c_str(), shown(size.file).c_str(), shown(size.stripped).c_str(),
                    shown(size.loaded).c_str());
        run.report.add("mipsel", p.name, "file size", size.file, "bytes");
        run.report.add("mipsel", p.name, "stripped size", size.stripped, "bytes");
        run.report.add("mipsel", p.name, "text and data", size.loaded, "bytes");
    }
    flush();
}

// ---- catchup ------------------------------------------------------------------

// The device the figures are turned into time for: a 580 MHz core at two
// cycles an instruction.
constexpr double kDeviceInstructionsPerSecond = 580e6 / 2;

// What one filter's run gives: the calls are known from a native run too, while the other figures
// need the marks and stay 0 or empty without them.
struct WaitingCatchUp {
    int64_t calls = 0;
    std::vector<double> per_call;  // mipsel instructions of each call; empty when not counted
    // Instructions of single steps after the catch-up, each taken between two neighbouring marks.
    double first_poll = 0, idle_poll = 0, commit_poll = 0, unbounded = 0;
};

// The workload under qemu, its marks turned into the instructions between
// them; natively for the calls alone where mipsel is not counted.
WaitingCatchUp waiting_catch_up(const Run &run, const std::string &build, const FilterCase &c) {
    WaitingCatchUp w;
    // Shared by the native and the qemu run. The database isn't among them: the workload gets the
    // folder, where catchup_section has to have put it already.
    std::vector<std::string> args{"--workload", "waitingcatchup", "--dir",           run.dir, "--filter",
                                  c.key,        "--sender",       "waiting-" + c.key};
    std::string out;
    std::vector<uint64_t> marks;
    // Runs this same program natively as a child. That gives the number of calls, while marks
    // stays empty.
    if (build.empty()) {
        std::vector<std::string> argv{self_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        run_or_die(argv, run.dir + "/waiting.out", run.dir + "/waiting.err");
        out = read_file(run.dir + "/waiting.out");
    } else {
        std::vector<std::string> argv{build + "/bench/jx-bench"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--plugin", build + "/jx_input_opcua.so"});
        count_under_qemu(build + "/bench/emulator.sh", JX_INSN_COUNT_PATH, argv, run.dir, &out, &marks);
    }
    long long records = 0, calls = 0;
    // Exactly one record has to arrive, as the database holds one for this filter. Any other
    // number would make the count of calls meaningless.
    if (std::sscanf(out.c_str(), "records %lld calls %lld", &records, &calls) != 2 || records != 1)
        die("the waiting catch-up did not deliver its one record: " + out);
    w.calls = calls;
    auto between = [&](size_t k) { return static_cast<double>(marks[k + 1] - marks[k]); };
    // Besides telling a counted run from a native one, this keeps between() within the marks. For
    // 12 calls there have to be 19 marks, at positions 0 to 18.
    if (marks.size() != static_cast<size_t>(calls) + 7) return w;
    // Marks 0 to 12 enclose the 12 calls. The first poll then lies between 12 and 13, the idle one
    // between 13 and 14, the one after a commit between 15 and 16 and the unbounded scan between
    // 17 and 18. The two gaps not read, 14 to 15 and 16 to 17, are no part of a figure.
    for (long long k = 0; k < calls; k++) w.per_call.push_back(between(static_cast<size_t>(k)));
    auto k = static_cast<size_t>(calls);
    w.first_poll = between(k);
    w.idle_poll = between(k + 1);
    w.commit_poll = between(k + 3);
    w.unbounded = between(k + 5);
    return w;
}

// Counts how often a host has to come back before a rare record reaches it, since each answer of
// "more to come" costs it a poll interval. The number of polls is judged even without the mipsel
// build; goals in instructions then become unmeasured.
void catchup_section(Run &run) {
    std::printf(
        "\nA filtered sender's catch-up as the daemon sees it: one record for it after %s that are not,\n"
        "segments 512; each call that answers 1 is followed by the daemon's poll interval (mipsel -O2,\n"
        "instructions; device time at 580 MHz and two cycles an instruction)\n",
        count_text(run.scale.records).c_str());
    flush();
    // Made here because the shared database has no such long stretch without a match, and before
    // the loop because each filter's run reads it.
    make_waiting_catch_up_database(run.dir + "/catchup.db", run.scale.records);
    bool counted = !std::string(JX_INSN_COUNT_PATH).empty() && !run.builds.mipsel.empty() &&
                   fs::exists(run.builds.mipsel + "/bench/emulator.sh");
    std::printf("  %-12s %6s %6s %11s %12s %14s %15s %9s %17s\n", "", "calls", "polls", "at 1 s poll", "at 10 s poll",
                "longest call", "in all", "device s", "unbounded scan");
    double longest = 0, first_ratio = 0, commit_poll = 0;
    for (const FilterCase &c : waiting_catch_up_cases()) {
        WaitingCatchUp w = waiting_catch_up(run, counted ? run.builds.mipsel : "", c);
        int64_t polls = w.calls - 1;  // every call but the one that hands the record over answered 1
        double all = 0, most = 0;
        // Without counts per_call is empty and both figures stay 0; the table then shows "-"
        // instead.
        for (double v : w.per_call) {
            all += v;
            most = std::max(most, v);
        }
        auto shown = [&](double v) { return w.per_call.empty() ? std::string("-") : grouped(v); };
        // Eleven polls are 11 s at one a second and 1.8 min at one every ten. The device column
        // divides by 290 million instructions a second, so 580 million in all are 2.0 s.
        std::printf("  %-12s %6lld %6lld %9lld s %8.1f min %14s %15s %9s %17s\n", c.label.c_str(),
                    static_cast<long long>(w.calls), static_cast<long long>(polls), static_cast<long long>(polls),
                    static_cast<double>(polls) * 10 / 60, shown(most).c_str(), shown(all).c_str(),
                    w.per_call.empty() ? "-" : fixed(all / kDeviceInstructionsPerSecond, 1).c_str(),
                    shown(w.unbounded).c_str());
        run.report.add("catchup", c.label, "polls", static_cast<double>(polls), "polls");
        // A filter of several patterns is allowed more polls than one with a single pattern.
        int64_t most_polls = c.patterns.size() > 1 ? 20 : 15;
        run.goal("catch-up of one record after " + count_text(run.scale.records) + ", " + c.label +
                     ": <= " + std::to_string(most_polls) + " polls of a waiting host",
                 polls <= most_polls, std::to_string(polls) + " polls");
        // The rows and the maxima below come from the marks; without them, dividing by an idle
        // poll of 0 would follow.
        if (w.per_call.empty()) continue;
        run.report.add("catchup", c.label, "longest call", most, "instructions");
        run.report.add("catchup", c.label, "in all", all, "instructions");
        run.report.add("catchup", c.label, "unbounded scan", w.unbounded, "instructions");
        run.report.add("catchup", c.label, "first poll after", w.first_poll, "instructions");
        run.report.add("catchup", c.label, "idle poll", w.idle_poll, "instructions");
        run.report.add("catchup", c.label, "poll after a commit", w.commit_poll, "instructions");
        std::printf("  %-12s first poll after it %s, a later one %s, one after a commit of 10 others %s\n", "",
                    grouped(w.first_poll).c_str(), grouped(w.idle_poll).c_str(), grouped(w.commit_poll).c_str());
        // The goals after the loop are judged on the worst filter for each figure, which need not
        // be the same filter in all three.
        longest = std::max(longest, most);
        first_ratio = std::max(first_ratio, w.first_poll / w.idle_poll);
        commit_poll = std::max(commit_poll, w.commit_poll);
    }
    const char *why = "no mipsel build with the instruction counter (make bench builds it)";
    // Enters each goal either way: without the mipsel build the comparisons would hold on zeros,
    // so they are recorded as unmeasured with the reason.
    auto goal = [&](const std::string &what, bool held, const std::string &figures) {
        if (counted)
            run.goal(what, held, figures);
        else
            run.unmeasured(what, why);
    };
    goal("every call of that catch-up <= 60M mipsel instructions", longest <= 60e6, grouped(longest));
    goal("first poll after the catch-up <= 3 x a later idle poll (mipsel)", first_ratio <= 3,
         fixed(first_ratio, 2) + " x");
    goal("filtered poll after a commit with nothing for it <= 100k mipsel", commit_poll <= 100e3, grouped(commit_poll));
    flush();
}

// ---- The run ----------------------------------------------------------------

struct Section {
    // The name is what --only accepts and run is called with the shared state. Sections run in the
    // order of the table below, and the usage text in main repeats the names by hand.
    const char *name;
    void (*run)(Run &);
};
constexpr Section kSections[] = {
    {"throughput", throughput_section},
    {"calls", calls_section},
    {"filtered", filtered_section},
    {"object", object_section},
    {"big", big_section},
    {"drain", drain_section},
    {"mqtt", mqtt_section},
    {"check", check_section},
    {"commit", commit_section},
    {"mipsel", mipsel_section},
    {"catchup", catchup_section},
};

// Used while the arguments are parsed, so a mistyped section ends in the usage text and not in a
// run that measures nothing.
bool known_section(const std::string &name) {
    for (const Section &s : kSections)
        if (name == s.name) return true;
    return false;
}

// Fixes the order that the sections rely on: ours at index 0 and, if its program exists, the real
// libubox at 1. When it is left out, no_real_layer says why.
void find_layers(Run &run) {
    run.counting = callgrind_available(&run.no_counting);
    // The program's real file and not argv[0], as it is started again as a child, under valgrind
    // too.
    run.layers.push_back({kOurLayer, self_path()});
    std::string real = run.builds.system_ubox + "/bench/jx-bench";
    if (run.builds.system_ubox.empty())
        run.no_real_layer = "no real-libubox build given (--system-ubox-build)";
    else if (!fs::exists(real))
        run.no_real_layer = "no real-libubox build at " + run.builds.system_ubox + " (see make bench's output)";
    else
        run.layers.push_back({kRealLayer, fs::absolute(real).string()});
}

// Sets up the folder, the layers and the database, runs the chosen sections in order, and then
// prints the goals and writes the CSV. A missed goal doesn't change the result: it returns 0
// whenever it reaches the end.
int bench_main(Run &run, const std::string &only, const std::string &csv_path) {
    jx::host::log_set_capture(false);
    jx::host::log_set_stderr_level(JX_LOG_ERROR);  // errors only; lines below are not even formatted

    // An array and not a pointer to the literal, because mkdtemp writes the folder's real name
    // over the X's.
    char shm_pattern[] = "/dev/shm/jx-bench-XXXXXX";
    if (!mkdtemp(shm_pattern)) die("cannot make a folder in /dev/shm");
    g_workdir = shm_pattern;
    // Registered as soon as the folder exists, so that an exit from any later failure clears it as
    // well.
    std::atexit(remove_workdir);
    run.dir = g_workdir;
    run.db = g_workdir + "/opcua.db";
    // Before the heading, which prints whether callgrind and a second layer were found.
    find_layers(run);

    const Machine &m = run.report.machine();
    std::printf("jx-bench: %s, %ld cores, %s, SQLite %s\n", m.cpu.c_str(), m.cores, m.kernel.c_str(),
                sqlite3_libversion());
    std::printf("database: %s records of 64 bytes, %d value groups, WAL, on tmpfs (%s)\n",
                count_text(run.scale.records).c_str(), kValueGroups, run.dir.c_str());
    std::printf("instructions: %s; real libubox: %s\n", run.counting ? "callgrind" : run.no_counting.c_str(),
                run.layers.size() > 1 ? run.layers[1].bench.c_str() : run.no_real_layer.c_str());
    flush();
    // Written once for all sections. They share its records and choose their own starting point by
    // start_sender, so one section can run without the others.
    make_database(run.db, run.scale.records, "wal");

    for (const Section &s : kSections)
        if (only.empty() || only == s.name) s.run(run);

    if (!run.goals.empty()) std::printf("\nGoals\n");
    for (const Goal &g : run.goals) {
        const char *verdict = g.verdict == Verdict::met ? "met" : g.verdict == Verdict::missed ? "MISS" : "n/a";
        std::printf("  %-4s %-60s %s\n", verdict, g.what.c_str(), g.figures.c_str());
        // The verdict's text goes where other rows name their metric, next to a value of 1 or 0.
        run.report.add("goal", g.what, verdict, g.verdict == Verdict::met ? 1 : 0, "bool");
    }
    // Last, after the goals have been added, and also for a run limited by --only; the file then
    // holds just that section's rows.
    if (!run.report.write_csv(csv_path)) die("cannot write " + csv_path);
    std::printf("\nCSV: %s\n", csv_path.c_str());
    return 0;
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char **argv) {
    using namespace jx::bench;
    // The program starts itself in these two roles, to measure a child and to run one workload.
    // They are handled before anything else so that no folder or database is made for them.
    if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return measure_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--workload") == 0) return workload_main(argc, argv);
    Report report(this_machine());
    // Filled in the order of Run's members. The two empty strings after false are dir and db,
    // which bench_main sets once the folder exists.
    Run run{full_scale(), false, "", "", JX_BENCH_DISK_DIR, report, {}, {}, false, "", {}, ""};
    std::string only, csv = JX_BENCH_CSV;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that needs a value but stands last matches no branch, and so ends in the usage
        // text.
        bool has_value = i + 1 < argc;
        if (a == "--quick") {
            // Replaces the whole scale and also sets the flag, which is what the workloads started
            // as children are told.
            run.scale = quick_scale();
            run.quick = true;
        } else if (a == "--only" && has_value && known_section(argv[i + 1])) {
            only = argv[++i];
        } else if (a == "--csv" && has_value) {
            csv = argv[++i];
        } else if (a == "--disk-dir" && has_value) {
            run.disk_dir = argv[++i];
        } else if (a == "--system-ubox-build" && has_value) {
            run.builds.system_ubox = argv[++i];
        } else if (a == "--mipsel-build" && has_value) {
            // Made absolute here, so the path stays right whatever folder it is used from. The
            // same goes for the two mipsel options below.
            run.builds.mipsel = fs::absolute(argv[++i]).string();
        } else if (a == "--mipsel-minsize-build" && has_value) {
            run.builds.mipsel_minsize = fs::absolute(argv[++i]).string();
        } else if (a == "--mipsel-system-ubox-build" && has_value) {
            run.builds.mipsel_system_ubox = fs::absolute(argv[++i]).string();
        } else {
            std::fprintf(stderr,
                         "usage: jx-bench [--quick] [--only SECTION] [--csv FILE] [--disk-dir DIR]\n"
                         "                [--system-ubox-build DIR] [--mipsel-build DIR] [--mipsel-minsize-build DIR]\n"
                         "                [--mipsel-system-ubox-build DIR]\n"
                         "  --quick     a tenth of the records, one run each (a check, not figures)\n"
                         "  --only      one of throughput, calls, filtered, object, big, drain, mqtt, check, commit, "
                         "mipsel, catchup\n"
                         "  --csv       where the rows go (default %s)\n"
                         "  --disk-dir  a folder on disk for the commit figures (default %s)\n"
                         "  --system-ubox-build      the bench build against the real libubox\n"
                         "  --mipsel-build           the mipsel bench build (-O2)\n"
                         "  --mipsel-minsize-build   a mipsel MinSizeRel build of the plugin\n"
                         "  --mipsel-system-ubox-build  the mipsel bench build against the real libubox\n",
                         JX_BENCH_CSV, JX_BENCH_DISK_DIR);
            // Asking for help is a success; an unknown option, a missing value or an unknown
            // section gives 2.
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    return bench_main(run, only, csv);
}
