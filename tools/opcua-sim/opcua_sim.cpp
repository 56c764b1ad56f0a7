// opcua-sim: writes OPC UA value-group records into an SQLite database the
// way the OPC UA client service does, so that the plugin can be run and
// tested against a live writer. It only ever writes opcua_data.
//   opcua-sim --db FILE --count N              N records, then exit
//   opcua-sim --db FILE --rate R --duration S  R records a second for S seconds
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "store/sqlite_raii.h"

namespace {

// An existing table is kept and appended to. AUTOINCREMENT makes ids only grow, so the id of a
// deleted record is not given out again.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS opcua_data(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "time INTEGER, name TEXT, size INTEGER, data BLOB)";
constexpr char kInsert[] = "INSERT INTO opcua_data(time, name, size, data) VALUES(?1, ?2, ?3, ?4)";

// Set by the handler and read by write_at_rate between writes, so records already due are finished
// and committed before the loop ends.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Settings {
    std::string db;
    int64_t count = 0;
    double rate = 0;
    double duration = 0;
    std::vector<std::string> names{"temperature", "pressure", "flow"};
    std::string size = "16";
    uint64_t seed = 1;
    int64_t batch = 1000;
    std::string journal = "wal";
    bool recreate = false;
    // The -1 cannot come from the command line, as --time accepts only 0 and up.
    int64_t time = -1;  // first record's time; -1: the clock at insertion
    int busy_timeout_ms = 10000;
};

// What one run wrote.
struct Written {
    int64_t count = 0;
    int64_t first_id = -1;
    int64_t last_id = -1;
};

// Owns the connection and the prepared insert for one run. open must succeed before write is
// called; write may then be called repeatedly, and the random sequence, the record index and the
// totals in done_ carry on from call to call. Methods that can fail return 0 or 1, with the
// message already printed.
class Writer {
  public:
    Writer(const Settings &s, size_t size_min, size_t size_max)
        : s_(s), size_min_(size_min), size_max_(size_max), rng_(s.seed) {}

    // 0, or 1 with a message on stderr.
    int open() {
        if (s_.recreate) {
            // The side files go too: a WAL or rollback journal left from the old database must not
            // be found beside the new one. A file that does not exist is no error.
            for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
                std::string path = s_.db + suffix;
                if (unlink(path.c_str()) != 0 && errno != ENOENT)
                    return fail("cannot remove " + path + ": " + std::strerror(errno));
            }
        }
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(s_.db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // SQLite usually hands out a handle even when opening fails; taking it over before the
        // check lets errmsg read the reason and gets the handle released.
        db_.reset(raw);
        if (rc != SQLITE_OK) return fail("cannot open " + s_.db + ": " + errmsg());
        sqlite3_busy_timeout(raw, s_.busy_timeout_ms);
        std::string pragma = "PRAGMA journal_mode=" + s_.journal;
        if (set_journal_mode(pragma.c_str()) != 0 || exec(kCreateTable) != 0) return 1;
        sqlite3_stmt *stmt = nullptr;
        // Comes after the table is created, since preparing an insert into a missing table fails.
        if (sqlite3_prepare_v2(raw, kInsert, -1, &stmt, nullptr) != SQLITE_OK)
            return fail(std::string("cannot prepare the insert: ") + errmsg());
        insert_.reset(stmt);
        return 0;
    }

    // Inserts n records in transactions of at most --batch records.
    int write(int64_t n) {
        while (n > 0) {
            // With 2500 records and a batch of 1000 the transactions hold 1000, 1000 and 500.
            int64_t chunk = std::min(n, s_.batch);
            // IMMEDIATE takes the write lock at once, so waiting for another writer happens here
            // under the busy timeout and not halfway through the batch.
            if (exec("BEGIN IMMEDIATE") != 0) return 1;
            // Kept local until the commit, so that a batch rolled back leaves no id in the totals.
            int64_t first = -1;
            for (int64_t i = 0; i < chunk; i++) {
                if (insert_one() != 0) {
                    exec("ROLLBACK");
                    return 1;
                }
                if (first < 0) first = sqlite3_last_insert_rowid(db_.get());
            }
            if (exec("COMMIT") != 0) {
                // A COMMIT that fails, for example as busy, can leave the transaction open; the
                // rollback ends it.
                exec("ROLLBACK");
                return 1;
            }
            // Only committed records count. write_at_rate works out what is due from this number,
            // and main reports it even after a failure.
            done_.count += chunk;
            if (done_.first_id < 0) done_.first_id = first;
            done_.last_id = sqlite3_last_insert_rowid(db_.get());
            n -= chunk;
        }
        return 0;
    }

    const Written &written() const { return done_; }

  private:
    // Draws name, size and payload bytes from the one generator in this order, so the same seed
    // and options give the same records; changing the order or adding a draw changes everything
    // after it.
    int insert_one() {
        sqlite3_stmt *st = insert_.get();
        // With --time 1000 the records get 1000, 1001, 1002 and so on, across batches too;
        // otherwise the clock is read for each insert.
        int64_t when = s_.time >= 0 ? s_.time + index_ : static_cast<int64_t>(std::time(nullptr));
        const std::string &name = s_.names[static_cast<size_t>(rng_() % s_.names.size())];
        // Both ends are included: for 8-64 the remainder of 57 is 0 to 56, so sizes run from 8 to
        // 64. parse_size guarantees min <= max, which keeps the divisor above zero.
        size_t size = size_min_ + static_cast<size_t>(rng_() % (size_max_ - size_min_ + 1));
        payload_.resize(size);
        for (uint8_t &b : payload_) b = static_cast<uint8_t>(rng_());
        // A zero-length payload stays an empty blob, never NULL.
        static const uint8_t empty = 0;
        sqlite3_bind_int64(st, 1, when);
        // SQLITE_STATIC makes SQLite use the bytes in place without a copy. That holds because the
        // name and payload_ stay unchanged until the step is done, and all four parameters are
        // bound anew for the next record.
        sqlite3_bind_text(st, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 3, static_cast<int64_t>(size));
        sqlite3_bind_blob(st, 4, size ? payload_.data() : &empty, static_cast<int>(size), SQLITE_STATIC);
        int rc = sqlite3_step(st);
        // Done on failure as well, so that the statement is not left active when write rolls back;
        // the step's error is still there for errmsg.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) return fail(std::string("insert failed: ") + errmsg());
        index_++;
        return 0;
    }

    // A reader that opens the new file at once (a plugin that saw the old
    // one go) may hold a lock on it. Changing the journal mode upgrades a
    // read lock, and SQLite refuses that at once rather than wait, as it
    // could deadlock; so it is tried again for as long as the busy timeout.
    int set_journal_mode(const char *pragma) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_.busy_timeout_ms);
        int rc;
        while ((rc = sqlite3_exec(db_.get(), pragma, nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rc == SQLITE_OK ? 0 : fail(std::string(pragma) + ": " + errmsg());
    }

    int exec(const char *sql) {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
        return fail(std::string(sql) + ": " + errmsg());
    }

    // Returns 1 so that a caller can report and leave in one statement.
    int fail(const std::string &what) {
        std::fprintf(stderr, "opcua-sim: %s\n", what.c_str());
        return 1;
    }

    const char *errmsg() const { return db_ ? sqlite3_errmsg(db_.get()) : "out of memory"; }

    // A reference, so the Settings must outlive the Writer; main holds both and declares the
    // Settings first.
    const Settings &s_;
    size_t size_min_, size_max_;
    std::mt19937_64 rng_;
    jx::store::Connection db_;
    // Declared after db_ and therefore destroyed before it: the statement goes before its
    // connection.
    jx::store::Stmt insert_;
    std::vector<uint8_t> payload_;
    int64_t index_ = 0;
    Written done_;
};

// "MIN" or "MIN-MAX", in bytes.
bool parse_size(const std::string &text, size_t *min, size_t *max) {
    constexpr unsigned long long kLimit = 16u << 20;
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so it starts
    // from zero here.
    errno = 0;
    unsigned long long lo = std::strtoull(text.c_str(), &end, 10);
    unsigned long long hi = lo;
    if (end == text.c_str() || errno) return false;
    if (*end == '-') {
        const char *start = end + 1;
        // "8-64" gives 8 and 64, a plain "16" gives 16 for both, and "8-" fails because no digits
        // follow the dash.
        hi = std::strtoull(start, &end, 10);
        if (end == start || errno) return false;
    }
    // strtoull accepts a leading minus and wraps the value, hence the look at the first character.
    // Checking hi against the limit bounds lo as well, since lo <= hi.
    if (*end || text[0] == '-' || lo > hi || hi > kLimit) return false;
    *min = static_cast<size_t>(lo);
    *max = static_cast<size_t>(hi);
    return true;
}

// Writes rate records a second, each second's share in its own transactions,
// until the duration is over (0: until SIGINT/SIGTERM).
int write_at_rate(Writer &w, const Settings &s) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // One record's interval, but at least 10 ms: 50 a second wakes every 20 ms, while 1000 a
    // second wakes every 10 ms and writes about ten at a time.
    const auto tick = std::chrono::milliseconds(std::max(10, static_cast<int>(1000.0 / s.rate)));
    while (!g_stop) {
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        bool last = s.duration > 0 && elapsed >= s.duration;
        // Cut to the exact duration, so that waking late adds nothing: rate 10 for 3 seconds ends
        // at 30 records even if the last pass comes at 3.008 s.
        if (last) elapsed = s.duration;
        // Measured against the whole run rather than the last tick, so slow writes and late
        // wake-ups are caught up. At 50 a second, 2.5 s in and with 120 written, 125 - 120 = 5 are
        // due.
        auto due = static_cast<int64_t>(elapsed * s.rate) - w.written().count;
        if (due > 0 && w.write(due) != 0) return 1;
        if (last) break;
        std::this_thread::sleep_for(tick);
    }
    return 0;
}

// CLI11's own number checks print their bounds as long decimals.
CLI::Validator number_check(bool zero_ok) {
    return CLI::Validator(
        [zero_ok](std::string &text) -> std::string {
            char *end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            // Written as a negated comparison so that NaN, which compares false with everything,
            // is refused too.
            if (end == text.c_str() || *end || !(v > 0 || (zero_ok && v == 0)))
                return "'" + text + "' is not a " + (zero_ok ? "non-negative" : "positive") + " number";
            return {};
        },
        zero_ok ? "NUMBER>=0" : "NUMBER>0");
}

}  // namespace

// Exit codes: 0 done, 1 when the database cannot be opened or written, 2 for bad arguments.
int main(int argc, char **argv) {
    Settings s;
    CLI::App app{"Writes OPC UA value-group records into opcua_data, as the OPC UA client service does", "opcua-sim"};
    app.set_version_flag("--version", "opcua-sim " JX_VERSION);
    app.add_option("--db", s.db, "Database file (created if missing)")->required();
    auto *count = app.add_option("--count", s.count, "Write N records, then exit (default: 0, only create)")
                      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
    auto *rate = app.add_option("--rate", s.rate, "Write R records a second (continuous writing)")
                     ->check(number_check(false))
                     ->excludes(count);
    app.add_option("--duration", s.duration, "With --rate: seconds to write; 0 = until SIGINT/SIGTERM")
        ->check(number_check(true))
        ->needs(rate);
    app.add_option("--names", s.names, "Value-group names to pick from (comma-separated)")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--size", s.size, "Payload size in bytes: MIN or MIN-MAX")->capture_default_str();
    app.add_option("--seed", s.seed, "Seed for names and payloads")->capture_default_str();
    app.add_option("--batch", s.batch, "Records per transaction")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 30))
        ->capture_default_str();
    app.add_option("--journal", s.journal, "Journal mode of the database")
        ->check(CLI::IsMember({"wal", "delete", "truncate", "persist", "memory"}))
        ->capture_default_str();
    app.add_option("--time", s.time, "Unix time of the first record, each next one a second later (default: now)")
        ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
    app.add_option("--busy-timeout", s.busy_timeout_ms, "Milliseconds to wait for a lock")->capture_default_str();
    app.add_flag("--recreate", s.recreate, "Delete the database file (and its -wal/-shm) first");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // --help and --version arrive here as exceptions. Success derives from ParseError, so it
        // has to be caught first.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // One line, with the tool's name.
        std::string text = e.what();
        for (char &c : text)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "opcua-sim: %s (see --help)\n", text.c_str());
        return 2;
    }

    size_t size_min = 0, size_max = 0;
    if (!parse_size(s.size, &size_min, &size_max)) {
        std::fprintf(stderr, "opcua-sim: --size: '%s' is not MIN or MIN-MAX (bytes, at most 16 MiB)\n", s.size.c_str());
        return 2;
    }
    if (s.names.empty()) {
        std::fprintf(stderr, "opcua-sim: --names: give at least one name\n");
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    Writer w(s, size_min, size_max);
    if (w.open() != 0) return 1;
    // rate is above 0 exactly when --rate was given, as its check refuses 0. With neither option
    // count is 0, and write returns at once after open has created the table.
    int rc = s.rate > 0 ? write_at_rate(w, s) : w.write(s.count);
    const Written &d = w.written();
    if (d.count)
        std::printf("opcua-sim: wrote %lld records to %s, ids %lld..%lld\n", static_cast<long long>(d.count),
                    s.db.c_str(), static_cast<long long>(d.first_id), static_cast<long long>(d.last_id));
    else
        std::printf("opcua-sim: wrote 0 records to %s\n", s.db.c_str());
    return rc;
}
