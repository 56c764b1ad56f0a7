// What the benchmark measures: the plugin driven through the host stand-in
// (collection, single calls, filtered polls, commits) and the bare SQLite
// loop. The same code runs timed in jx-bench, counted under callgrind
// (jx-bench --workload, marking each counted region) and counted under
// qemu (jx-bench --workload loop, one run per count).
#ifndef JX_BENCH_WORKLOADS_H
#define JX_BENCH_WORKLOADS_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "databases.h"
#include "jx_host.h"

namespace jx::bench {

// The plugin at path, loaded once for the life of the process.
const jx::host::Plugin &plugin_at(const std::string &path);

// One sender of the plugin, in array mode (or object mode: one record a
// blob), whose deliveries only count their records and bytes. Progress comes from what it confirms, never from
// the plugin's state, which is the plugin's own.
class Sender {
  public:
    Sender(const jx::host::Plugin &plugin, const std::string &db, const std::string &id, int segments,
           const std::vector<std::string> &patterns = {}, bool object = false);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    int routine();
    void confirm();  // the delivery succeeded: status 0

    // A filtered read that examined a window with nothing for the sender
    // stores its progress past it and hands over nothing: the catch-up goes
    // on while that progress moves.
    bool passed_rows(int64_t *stored);

    int64_t confirmed = 0;     // records of the confirmed blobs
    int64_t last_records = 0;  // records of the last blob handed over
    uint64_t bytes = 0;

  private:
    jx::host::Instance inst_;
    std::string db_, id_;
    bool filtered_;
    // The sender's stored progress, read on a connection kept for the run.
    Db progress_db_;
    Stmt progress_stmt_;
};

// Calls and confirms until `records` are confirmed; the number of calls.
int64_t collect_records(Sender &s, int64_t records);
// Calls and confirms until a call hands over nothing and, for a filtered
// sender, moved its stored progress no further: a sender catching up; the
// number of calls. *longest_us, when given: the longest
// single call, in microseconds.
int64_t catch_up(Sender &s, double *longest_us = nullptr);

// The plugin's data query stepped bare, from the first record, on a
// connection opened as the plugin opens its own (SQLITE_OPEN_NOMUTEX): the
// five columns read and, for each record, `blob_bytes` written into a
// buffer of the batch, as many bytes as the plugin's blob takes for it (the
// columns copied, the rest filled); no blob layer, no commit. The records
// read. The statement comes from prepare_bare_loop, outside what is
// measured, as the plugin's is prepared once.
Db open_bare_db(const std::string &path);
Stmt prepare_bare_loop(sqlite3 *db);
int64_t bare_loop(sqlite3_stmt *stmt, int segments, int64_t records, size_t blob_bytes);

// The bytes the plugin's blobs take per record, in array mode at
// `segments`, over the first `records` records of the database.
size_t blob_bytes_per_record(const std::string &plugin, const std::string &db, int segments, int64_t records);

// Records per second through the plugin (every batch confirmed) and of
// the bare loop, `reps` pairs of runs over `records` from the first; the
// medians, and the median of each pair's ratio, which cancels out the
// machine's changing speed.
struct Rates {
    double plugin = 0, bare = 0, ratio = 0;
};
Rates measure_rates(const std::string &plugin, const std::string &db, int segments, int64_t records, int reps);

// Name filters of the filtered sender: the patterns and what they match of
// the benchmark's value groups.
struct FilterCase {
    std::string label;  // "1 pattern, 1%"
    std::string key;    // "1p-1pc", for labels and sender ids
    std::vector<std::string> patterns;
};
std::vector<FilterCase> filter_cases();

// The catch-up that a host waiting its interval after each 1 sees: one
// record for the sender written after 1M records that are not its
// (waiting_catch_up_database, in DIR as catchup.db), by one pattern or ten.
std::vector<FilterCase> waiting_catch_up_cases();
void make_waiting_catch_up_database(const std::string &path, int64_t records);

// jx-bench --workload NAME --dir DIR [--quick] [--plugin PATH] ...: runs
// one section's work on the databases the parent made in DIR, marking each
// counted region for callgrind and printing "region LABEL UNITS" for it.
// NAME "loop" (--segments S --calls K --sender ID) instead collects K
// calls from a fresh start and prints "records N", for counting a whole
// run; "bareloop" (--segments S --records N --blob-bytes B) runs the bare
// loop over N records and prints "records N"; "catchup" (--calls K
// --filter KEY) makes K calls of a fresh filtered sender that has every
// record waiting; "waitingcatchup" (--filter KEY) makes the calls of a
// fresh filtered sender on catchup.db until it hands over its record, a
// first poll after, a later one, one after a commit of records that are not
// its, and the whole backlog as one unbounded scan, marking each
// (mark_point) and printing "records N calls K"; NAME "rates" times the
// throughput and prints "rates S PLUGIN BARE RATIO" per segments.
int workload_main(int argc, char **argv);

}  // namespace jx::bench

#endif
