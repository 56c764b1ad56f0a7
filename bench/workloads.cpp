/*
 * Drives a plugin through a host-side instance and measures it against a plain SQLite read that
 * writes as many bytes per record. workload_main parses the arguments into Args, looks the
 * workload up by name and runs that one function. A typical plugin workload sets the stored
 * progress with start_sender, builds a Sender, then alternates routine(), whose blob reaches the
 * sink and is tallied there, with confirm(), which reports status 0 and adds the tally to
 * confirmed. Region brackets the stretch callgrind should count, so set-up work has to come before
 * it. measure_rates does the same comparison by the clock, in pairs of runs.
 */
#include "workloads.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "bench_util.h"
#include "databases.h"
#include "instruction_counts.h"
#include "jx_blobmsg.h"
#include "store/sent_id_sql.h"

// Counted regions for callgrind. Where valgrind's header is missing (the
// cross build) the marks do nothing: qemu counts whole runs instead.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif

namespace jx::bench {

const jx::host::Plugin &plugin_at(const std::string &path) {
    // The map outlives the callers, so a returned reference stays good when a later path is
    // loaded. A failed load ends in die(), which must not return: the last line dereferences p.
    static std::map<std::string, const jx::host::Plugin *> loaded;
    const jx::host::Plugin *&p = loaded[path];
    if (!p) {
        std::string error;
        p = jx::host::load_plugin(path, &error);
        if (!p) die(error);
    }
    return *p;
}

// Order matters here: the options go in first, then the sink, and format() last, once both are in
// place. The && chain stops at the first option refused, so error still holds that option's
// message when die() prints it.
Sender::Sender(const jx::host::Plugin &plugin, const std::string &db, const std::string &id, int segments,
               const std::vector<std::string> &patterns, bool object)
    : inst_(plugin, id), db_(db), id_(id), filtered_(!patterns.empty()) {
    std::string error;
    bool ok = inst_.set("opcua_db", db, &error) && inst_.set("opcua_segments", std::to_string(segments), &error);
    if (ok && !patterns.empty())
        ok = inst_.set("opcua_filter", "name", &error) && inst_.set_list("opcua_filter_name", patterns, &error);
    if (ok && object) ok = inst_.set("opcua_object", "1", &error);
    if (!ok) die(error);
    // The lambda holds this, so the Sender must stay at one address while inst_ can call it. bytes
    // grows with each blob handed over, confirmed or not, while last_records describes the latest
    // blob alone.
    inst_.sink = [this, object](const blob_attr *head) {
        bytes += blob_raw_len(head);
        last_records = 0;
        if (object) {
            last_records = 1;
            return;
        }
        // Walks the array's elements by their padded lengths. With left = 40 and elements of 16
        // and 24 bytes, left goes 40, 24, 0 and last_records ends at 2.
        size_t left = blob_len(head);
        for (const auto *a = static_cast<const blob_attr *>(blob_data(head)); left >= sizeof(blob_attr);
             a = blob_next(a)) {
            size_t len = blob_pad_len(a);
            // A length below the header size might not advance the walk, and one above left would
            // wrap the unsigned subtraction, so both end the count.
            if (len < sizeof(blob_attr) || len > left) break;
            left -= len;
            last_records++;
        }
    };
    if (inst_.format() != 0) die("the format callback failed");
}

Sender::~Sender() { inst_.teardown(); }

// Returns whether the stored progress differs from *stored, then updates *stored. A missing row
// reads as -1. For an unfiltered sender it returns false at once and leaves *stored alone.
bool Sender::passed_rows(int64_t *stored) {
    if (!filtered_) return false;
    if (!progress_stmt_) {
        // Opened on first use, so an unfiltered sender has no second connection. The statement
        // member is declared after the connection and is therefore destroyed before it.
        progress_db_ = open_db(db_);
        progress_stmt_ = prepare(progress_db_.get(), jx::store::kSelectLastSentId);
        sqlite3_bind_text(progress_stmt_.get(), 1, id_.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_stmt *q = progress_stmt_.get();
    int64_t now = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    // The reset ends the read, so the next step sees what has been committed since. The bound id
    // survives it and need not be bound again.
    sqlite3_reset(q);
    bool moved = now != *stored;
    *stored = now;
    return moved;
}

int Sender::routine() {
    // A call that hands over nothing does not run the sink; without this, a following confirm()
    // would add the previous blob's records a second time.
    last_records = 0;
    return inst_.routine();
}

void Sender::confirm() {
    inst_.status(0);
    confirmed += last_records;
}

// Whole batches are confirmed, so the total can overshoot: asking for 1000 with batches of 512
// takes 2 calls and confirms 1024. Callers therefore divide by the change in confirmed and not by
// the number they asked for.
int64_t collect_records(Sender &s, int64_t records) {
    int64_t calls = 0;
    for (int64_t start = s.confirmed; s.confirmed - start < records; calls++) {
        // Treats an empty call as the end of the data, which suits unfiltered senders. A filtered
        // one may hand over nothing and still have records ahead; catch_up handles that.
        if (s.routine() == JX_ROUTINE_NOTHING)
            die("the plugin handed over nothing after " + std::to_string(s.confirmed - start) + " of " +
                std::to_string(records) + " records");
        s.confirm();
    }
    return calls;
}

int64_t catch_up(Sender &s, double *longest_us) {
    // Starts at 1 because the break skips the increment: two deliveries followed by a final empty
    // call return 3.
    int64_t calls = 1;
    // -2 can't be mistaken for the -1 of a missing row. The first passed_rows call only takes the
    // baseline, and its result is dropped.
    int64_t stored = -2;
    s.passed_rows(&stored);
    for (;; calls++) {
        auto start = Clock::now();
        int rc = s.routine();
        // Only routine() is timed; the commit in confirm() and the progress query stay outside the
        // figure.
        if (longest_us) *longest_us = std::max(*longest_us, seconds_since(start) * 1e6);
        if (rc == JX_ROUTINE_NOTHING) {
            if (s.passed_rows(&stored)) continue;
            break;
        }
        s.confirm();
        // Takes in the progress that the confirmed delivery made. Otherwise the next empty call
        // would see that old move as its own and cause one call too many.
        s.passed_rows(&stored);
    }
    return calls;
}

Db open_bare_db(const std::string &path) { return open_db(path, SQLITE_OPEN_NOMUTEX); }

Stmt prepare_bare_loop(sqlite3 *db) { return prepare(db, kBareDataQuery); }

// Reads batch after batch, each starting one past the last value of column 0, until at least
// `records` rows are read. Like collect_records it finishes the batch it is in, so the return
// value can exceed `records`, and callers divide by what is returned.
int64_t bare_loop(sqlite3_stmt *raw, int segments, int64_t records, size_t blob_bytes) {
    sqlite3_bind_int(raw, 2, segments);
    int64_t read = 0, last = 0;
    uint64_t checksum = 0;
    // The batch's buffer, kept from call to call as a grown blob would be,
    // and grown as the plugin grows its own: at least twofold, not zeroed.
    struct Buffer {
        uint8_t *bytes = nullptr;
        size_t size = 0;
        ~Buffer() { std::free(bytes); }
        uint8_t *at(size_t used, size_t more) {
            if (used + more > size) {
                // With 100 bytes a record the size goes 100, 200, 400: the third record needs 300,
                // and doubling gives more. realloc keeps the records already written but may move
                // them, so out is fetched anew for each row.
                size_t grown = std::max(size * 2, used + more);
                auto *p = static_cast<uint8_t *>(std::realloc(bytes, grown));
                if (!p) die("the bare loop ran out of memory");
                bytes = p;
                size = grown;
            }
            return bytes + used;
        }
    } batch;
    while (read < records) {
        sqlite3_bind_int(raw, 1, static_cast<int>(last + 1));
        int64_t rows = 0;
        size_t used = 0;
        while (sqlite3_step(raw) == SQLITE_ROW) {
            uint8_t *out = batch.at(used, blob_bytes);
            last = sqlite3_column_int(raw, 0);
            int64_t time = sqlite3_column_int64(raw, 1);
            const unsigned char *name = sqlite3_column_text(raw, 2);
            // The text is fetched before its length, so that the byte count is that of the UTF-8
            // form. The 1 added takes in the terminating NUL.
            size_t name_len = name ? static_cast<size_t>(sqlite3_column_bytes(raw, 2)) + 1 : 0;
            int size = sqlite3_column_int(raw, 3);
            const auto *data = static_cast<const unsigned char *>(sqlite3_column_blob(raw, 4));
            // SQLite returns a null pointer for a zero-length blob as well as for NULL; both count
            // as 0 bytes and are not copied.
            size_t data_len = data ? static_cast<size_t>(sqlite3_column_bytes(raw, 4)) : 0;
            size_t at = 0;
            auto put = [&](const void *p, size_t n) {
                // Cuts the copy at the record's share of the buffer. With blob_bytes = 64, time
                // and size take 12, a name of 10 brings at to 22, and 100 bytes of data are cut to
                // 42. Lengths vary by record while blob_bytes is an average, so the cut does
                // happen for records above it.
                n = std::min(n, blob_bytes - at);
                std::memcpy(out + at, p, n);
                at += n;
            };
            put(&time, sizeof time);
            put(&size, sizeof size);
            if (name) put(name, name_len);
            if (data) put(data, data_len);
            std::memset(out + at, 0, blob_bytes - at);  // headers and padding
            // Gives the reads and copies a result that the check after the loop depends on.
            checksum += static_cast<uint64_t>(time) + out[blob_bytes / 2] + data_len;
            used += blob_bytes;
            rows++;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before the next pass binds its start.
        sqlite3_reset(raw);
        // An empty batch means the table has run out; the check below then dies if too few rows
        // were read.
        if (rows == 0) break;
        read += rows;
    }
    if (read < records || checksum == 0) die("the bare loop read " + std::to_string(read) + " records");
    return read;
}

// The average is sound because collect_records confirms each blob it receives, so bytes and
// confirmed cover the same records. It includes each blob's outer header, shared among its
// records, and the division rounds down.
size_t blob_bytes_per_record(const std::string &plugin, const std::string &db, int segments, int64_t records) {
    std::string id = "blob-bytes-" + std::to_string(segments);
    start_sender(db, id, 0);
    Sender s(plugin_at(plugin), db, id, segments);
    collect_records(s, records);
    if (s.confirmed == 0) die("the plugin handed over no records");
    return static_cast<size_t>(s.bytes / static_cast<uint64_t>(s.confirmed));
}

// Sizes the bare loop's writes from a sample of at least min(records, 1000) records, then runs
// plugin and bare loop back to back in each repetition. The ratio is taken within the pair, before
// the medians.
Rates measure_rates(const std::string &plugin, const std::string &db, int segments, int64_t records, int reps) {
    std::vector<double> p, b, r;
    size_t blob_bytes = blob_bytes_per_record(plugin, db, segments, std::min<int64_t>(records, 1000));
    for (int rep = 0; rep < reps; rep++) {
        std::string id = "rate-" + std::to_string(segments);
        start_sender(db, id, 0);
        {
            // The inner block tears the sender down before the bare loop starts. The clock starts
            // after construction, so setting options is untimed, but the sender's first call, with
            // its set-up, is timed.
            Sender s(plugin_at(plugin), db, id, segments);
            auto start = Clock::now();
            collect_records(s, records);
            p.push_back(static_cast<double>(s.confirmed) / seconds_since(start));
            if (s.bytes == 0) die("the plugin handed over empty blobs");
        }
        Db conn = open_bare_db(db);
        Stmt bare = prepare_bare_loop(conn.get());
        auto start = Clock::now();
        int64_t read = bare_loop(bare.get(), segments, records, blob_bytes);
        b.push_back(static_cast<double>(read) / seconds_since(start));
        r.push_back(p.back() / b.back());
    }
    return {median(p), median(b), median(r)};
}

std::vector<FilterCase> filter_cases() {
    // One pattern naming ten of the thousand value groups, or ten naming
    // one each: 1% of the records either way. "retired-" names no group.
    std::vector<std::string> ten_match, ten_none;
    // Produces 042, 142 and so on up to 942. These patterns hold no wildcard, so each can match a
    // single name, whereas group-04% covers group-040 to group-049.
    for (int i = 0; i < 10; i++) {
        char group[16];
        std::snprintf(group, sizeof group, "%d42", i);
        ten_match.push_back(std::string("group-") + group);
        ten_none.push_back(std::string("retired-") + group);
    }
    return {
        {"1 pattern, 1% match", "1p-1pc", {"group-04%"}},
        {"10 patterns, 1% match", "10p-1pc", ten_match},
        {"1 pattern, no match", "1p-none", {"retired-04%"}},
        {"10 patterns, no match", "10p-none", ten_none},
    };
}

std::vector<FilterCase> waiting_catch_up_cases() {
    // "retired-042" is no value group of the database: only its last record.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; i++) ten.push_back("retired-" + std::to_string(i) + "42");
    return {{"1 pattern", "1p", {"retired-04%"}}, {"10 patterns", "10p", ten}};
}

// The extra row goes in after the others, so a sender must pass the whole backlog to reach it. Its
// name fits both cases: retired-04% by its prefix, and the first of the ten patterns exactly.
void make_waiting_catch_up_database(const std::string &path, int64_t records) {
    make_database(path, records, "wal");
    Db db = open_db(path);
    exec(db.get(), "INSERT INTO opcua_data(time, name, size, data) VALUES(1800000000, 'retired-042', 1, x'01')");
}

namespace {

// One counted region: instructions from here to end(), minus what is
// excluded with collect(false) on the way.
class Region {
  public:
    // Callgrind's toggle only flips its state, so the run must start with collection off for this
    // first collect(true) to turn it on. That state is shared by the process: end one region
    // before constructing the next.
    Region() {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
        collect(true);
    }
    void collect(bool on) {
        // Toggling when the state is already right would invert it; end() relies on this after a
        // caller has switched collection off itself.
        if (on == collecting_) return;
        CALLGRIND_TOGGLE_COLLECT;
        collecting_ = on;
    }
    // Units: the records, calls or commits that the count is divided by.
    void end(const std::string &label, int64_t units) {
        // Collection stops before the dump, and the printing comes after both, so neither adds to
        // the count. Region lines appear in the same order as the dumps.
        collect(false);
        CALLGRIND_DUMP_STATS_AT(label.c_str());
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("region %s %" PRId64 "\n", label.c_str(), units);
        std::fflush(stdout);
    }

  private:
    bool collecting_ = false;
};

// Not every workload reads every field: segments serves only loop and bareloop, calls only loop
// and catchup, records and blob_bytes only bareloop. The others take their sizes from scale or fix
// them in the code.
struct Args {
    std::string workload, dir, plugin = JX_PLUGIN_PATH, sender = "loop";
    Scale scale = full_scale();
    int segments = 512;
    int64_t calls = 1;
    int64_t records = 0;
    size_t blob_bytes = 0;
    std::string filter;
};

std::string db_in(const Args &a) { return a.dir + "/opcua.db"; }

// Per segments: the plugin, its first call (the set-up) left out, then the
// bare loop over as many records.
void throughput_counts(const Args &a) {
    for (size_t i = 0; i < a.scale.segments.size(); i++) {
        int seg = a.scale.segments[i];
        // counted runs parallel to segments: entry i is the number of records to count at segment
        // setting i.
        int64_t n = a.scale.counted[i];
        std::string id = "counted-rate-" + std::to_string(seg);
        start_sender(db_in(a), id, 0);
        Sender s(plugin_at(a.plugin), db_in(a), id, seg);
        collect_records(s, 1);
        Region plugin;
        int64_t before = s.confirmed;
        collect_records(s, n);
        plugin.end("plugin-" + std::to_string(seg), s.confirmed - before);

        Db db = open_bare_db(db_in(a));
        Stmt stmt = prepare_bare_loop(db.get());
        // Averages over all the sender has confirmed, the uncounted first batch included, so the
        // bare loop writes as much per record as this very sender received.
        auto blob_bytes = static_cast<size_t>(s.bytes / static_cast<uint64_t>(s.confirmed));
        Region bare;
        int64_t read = bare_loop(stmt.get(), seg, n, blob_bytes);
        bare.end("bare-" + std::to_string(seg), read);
    }
}

// One call with 512 handed over and nothing confirmed, by backlog.
void call_counts(const Args &a) {
    for (int64_t waiting : a.scale.waiting) {
        std::string id = "counted-call-" + std::to_string(waiting);
        // Sets the stored progress so that exactly `waiting` records remain: with 1000000 records
        // and 1000 waiting, it starts at 999000.
        start_sender(db_in(a), id, a.scale.records - waiting);
        Sender s(plugin_at(a.plugin), db_in(a), id, 512);
        if (s.routine() != JX_ROUTINE_MORE) die("the set-up call did not hand over 512 of " + count_text(waiting));
        Region r;
        for (int i = 0; i < a.scale.counted_calls; i++)
            if (s.routine() != JX_ROUTINE_MORE) die("a call with a backlog did not return JX_ROUTINE_MORE");
        r.end("call-" + std::to_string(waiting), a.scale.counted_calls);
    }
}

// A filtered sender that has caught up polls once more, nothing new written.
void filtered_counts(const Args &a) {
    for (const FilterCase &c : filter_cases()) {
        for (int64_t waiting : a.scale.waiting) {
            std::string id = "counted-" + c.key + "-" + std::to_string(waiting);
            start_sender(db_in(a), id, a.scale.records - waiting);
            Sender s(plugin_at(a.plugin), db_in(a), id, 512, c.patterns);
            // Brings the sender to the end of the data first, so that the region holds a single
            // poll with nothing to find.
            catch_up(s);
            Region r;
            if (s.routine() != JX_ROUTINE_NOTHING) die("a caught-up sender was handed records");
            r.end("poll-" + c.key + "-" + std::to_string(waiting), 1);
        }
    }
}

// Object mode, one record a call, at segments 1 and 512: per record, the
// first call (the set-up) left out.
void object_counts(const Args &a) {
    for (int seg : {1, 512}) {
        std::string id = "counted-object-" + std::to_string(seg);
        start_sender(db_in(a), id, 0);
        Sender s(plugin_at(a.plugin), db_in(a), id, seg, {}, true);
        collect_records(s, 1);
        Region r;
        int64_t before = s.confirmed;
        collect_records(s, a.scale.counted_object);
        r.end("object-" + std::to_string(seg), s.confirmed - before);
    }
}

// Records of 1 MB (big.db): a drain at segments 1 and 512 per record, the
// first call left out, and the bare read of as many records writing the
// bytes the plugin's blobs take for them.
void big_counts(const Args &a) {
    std::string db = a.dir + "/big.db";
    size_t blob_bytes = 0;
    for (int seg : {1, 512}) {
        std::string id = "counted-big-" + std::to_string(seg);
        start_sender(db, id, 0);
        Sender s(plugin_at(a.plugin), db, id, seg);
        collect_records(s, 1);
        Region r;
        int64_t before = s.confirmed;
        // Drains what is left, so the region also holds the final call that finds nothing, spread
        // over the records confirmed.
        catch_up(s);
        r.end("big-" + std::to_string(seg), s.confirmed - before);
        // Overwritten on each pass: the bare loop below uses the figure from segments 512, the
        // last one run.
        blob_bytes = static_cast<size_t>(s.bytes / static_cast<uint64_t>(s.confirmed));
    }
    Db conn = open_bare_db(db);
    Stmt stmt = prepare_bare_loop(conn.get());
    Region bare;
    // As many records to a query as fit a blob of the plugin's.
    int64_t read = bare_loop(stmt.get(), 15, a.scale.big_records, blob_bytes);
    bare.end("big-bare", read);
}

// The status callback's commit alone, each after a call of one record.
void commit_counts(const Args &a) {
    for (const char *journal : {"wal", "delete"}) {
        std::string db = a.dir + "/commit-" + journal + ".db";
        start_sender(db, "counted-commit", 0);
        Sender s(plugin_at(a.plugin), db, "counted-commit", 1);
        collect_records(s, 1);
        Region r;
        for (int i = 0; i < a.scale.counted_commits; i++) {
            // The region opens with collection on, so it is switched off before the first
            // routine() and back on just for confirm(). Each pass needs its own record to commit,
            // hence the die() when the database runs out.
            r.collect(false);
            if (s.routine() == JX_ROUTINE_NOTHING) die("the commit database ran out of records");
            r.collect(true);
            s.confirm();
        }
        r.end(std::string("commit-") + journal, a.scale.counted_commits);
    }
}

// The timed throughput, for a build other than the one printing the table.
void rates(const Args &a) {
    for (size_t i = 0; i < a.scale.segments.size(); i++) {
        int seg = a.scale.segments[i];
        // Capped at the size of the database, since collect_records dies if asked for more than it
        // holds.
        Rates r = measure_rates(a.plugin, db_in(a), seg, std::min(a.scale.drained[i], a.scale.records), a.scale.reps);
        std::printf("rates %d %.6g %.6g %.6g\n", seg, r.plugin, r.bare, r.ratio);
    }
}

// The bare loop over `records` records; qemu counts the whole run.
void bare_run(const Args &a) {
    Db db = open_bare_db(db_in(a));
    Stmt stmt = prepare_bare_loop(db.get());
    std::printf("records %" PRId64 "\n", bare_loop(stmt.get(), a.segments, a.records, a.blob_bytes));
}

// A fresh filtered sender with every record waiting makes `calls` calls,
// each delivery confirmed; qemu counts the whole run.
void catch_up_run(const Args &a) {
    for (const FilterCase &c : filter_cases()) {
        if (c.key != a.filter) continue;
        start_sender(db_in(a), a.sender, 0);
        Sender s(plugin_at(a.plugin), db_in(a), a.sender, 512, c.patterns);
        // An empty call is no error here: a filtered read can pass a window without a match. It
        // still uses up one of the calls, and with a pattern that matches nothing the printed
        // count is 0.
        for (int64_t i = 0; i < a.calls; i++)
            if (s.routine() != JX_ROUTINE_NOTHING) s.confirm();
        std::printf("records %" PRId64 "\n", s.confirmed);
        return;
    }
    die("workload: unknown filter '" + a.filter + "'");
}

// The plugin's data query of one call over the whole backlog, as a read
// without a window or a memo of the names would step it.
int64_t unbounded_scan(const std::string &db_path, const std::vector<std::string> &patterns) {
    std::string sql = "SELECT *, length(data) AS len FROM opcua_data WHERE id > 0 AND (";
    for (size_t i = 0; i < patterns.size(); i++) sql += (i ? " OR " : "") + std::string("name LIKE ?");
    sql += ") ORDER BY id ASC";
    Db db = open_bare_db(db_path);
    Stmt stmt = prepare(db.get(), sql.c_str());
    for (size_t i = 0; i < patterns.size(); i++)
        sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), patterns[i].c_str(), -1, SQLITE_TRANSIENT);
    int64_t rows = 0;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) rows++;
    return rows;
}

// The steps are told apart by the order of their marks: one before the first call, one after each
// call, two for the polls, one each after the insert and the poll that follows, and one on either
// side of the scan. That makes calls + 7, so 3 calls leave 10 marks; a step added or moved shifts
// those after it.
void waiting_catch_up_run(const Args &a) {
    for (const FilterCase &c : waiting_catch_up_cases()) {
        if (c.key != a.filter) continue;
        std::string db = a.dir + "/catchup.db";
        start_sender(db, a.sender, 0);
        int64_t calls = 0;
        {
            Sender s(plugin_at(a.plugin), db, a.sender, 512, c.patterns);
            mark_point();
            // rc starts as JX_ROUTINE_NOTHING just to enter the loop. The delivering call is
            // counted too, and the limit of 1000 keeps a sender that makes no progress from
            // looping forever.
            for (int rc = JX_ROUTINE_NOTHING; rc == JX_ROUTINE_NOTHING; calls++) {
                if (calls == 1000) die("the catch-up did not come to its record");
                rc = s.routine();
                if (rc != JX_ROUTINE_NOTHING) s.confirm();
                mark_point();
            }
            for (int poll = 0; poll < 2; poll++) {
                if (s.routine() != JX_ROUTINE_NOTHING) die("a caught-up sender was handed records");
                mark_point();
            }
            {
                // The block closes the writer before the next mark, which keeps its cost out of
                // the poll that follows.
                Db writer = open_db(db);
                exec(writer.get(),
                     "INSERT INTO opcua_data(time, name, size, data) SELECT time, name, size, data FROM opcua_data "
                     "WHERE id <= 10");
            }
            mark_point();
            if (s.routine() != JX_ROUTINE_NOTHING) die("records of other value groups were handed over");
            mark_point();
            std::printf("records %" PRId64 " calls %" PRId64 "\n", s.confirmed, calls);
        }
        // Comes after the sender's block, so its teardown is not charged to the scan. The scan's
        // own span does include opening the connection and preparing the query.
        mark_point();
        // Still one record after the insert, because the ten copied rows carry names the patterns
        // don't match.
        if (unbounded_scan(db, c.patterns) != 1) die("the unbounded scan found other than one record");
        mark_point();
        return;
    }
    die("workload: unknown filter '" + a.filter + "'");
}

// A fresh sender collects `calls` calls; qemu counts the whole run.
void loop(const Args &a) {
    // Progress starts at 0, so the database must hold enough records for all the calls: 3 calls at
    // 512 segments need more than 1024, or the run dies on an empty one.
    start_sender(db_in(a), a.sender, 0);
    Sender s(plugin_at(a.plugin), db_in(a), a.sender, a.segments);
    for (int64_t i = 0; i < a.calls; i++) {
        if (s.routine() == JX_ROUTINE_NOTHING) die("the plugin handed over nothing");
        s.confirm();
    }
    std::printf("records %" PRId64 "\n", s.confirmed);
}

}  // namespace

int workload_main(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // An option given last without its value falls through to the final branch and is reported
        // as an unknown argument.
        bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            a.scale = quick_scale();
        } else if (arg == "--workload" && has_value) {
            a.workload = argv[++i];
        } else if (arg == "--dir" && has_value) {
            a.dir = argv[++i];
        } else if (arg == "--plugin" && has_value) {
            a.plugin = argv[++i];
        } else if (arg == "--sender" && has_value) {
            a.sender = argv[++i];
        } else if (arg == "--segments" && has_value) {
            a.segments = std::atoi(argv[++i]);
        } else if (arg == "--calls" && has_value) {
            a.calls = std::atoll(argv[++i]);
        } else if (arg == "--records" && has_value) {
            a.records = std::atoll(argv[++i]);
        } else if (arg == "--blob-bytes" && has_value) {
            a.blob_bytes = static_cast<size_t>(std::atoll(argv[++i]));
        } else if (arg == "--filter" && has_value) {
            a.filter = argv[++i];
        } else {
            die("workload: unknown argument '" + arg + "'");
        }
    }
    if (a.dir.empty()) die("workload: --dir is needed");
    jx::host::log_set_capture(false);
    jx::host::log_set_stderr_level(JX_LOG_ERROR);

    // Each function takes the whole Args and picks what it needs, so adding a workload means one
    // function and one entry here. Without --workload the name stays empty, matches no entry and
    // ends in the die() below.
    const std::map<std::string, void (*)(const Args &)> workloads{
        {"throughput", throughput_counts},
        {"calls", call_counts},
        {"filtered", filtered_counts},
        {"object", object_counts},
        {"big", big_counts},
        {"commit", commit_counts},
        {"loop", loop},
        {"rates", rates},
        {"bareloop", bare_run},
        {"catchup", catch_up_run},
        {"waitingcatchup", waiting_catch_up_run},
    };
    auto w = workloads.find(a.workload);
    if (w == workloads.end()) die("workload: unknown workload '" + a.workload + "'");
    w->second(a);
    return 0;
}

}  // namespace jx::bench
