// jx-bench: the figures of the collection path, in one table and as CSV.
//   jx-bench [--quick] [--only SECTION] [--csv FILE] [--disk-dir DIR]
// Databases are written by opcua-sim on tmpfs (/dev/shm), as on the device,
// whose database lives under /var/run: 64-byte payloads, WAL journal.
//
// 1. Collection throughput: the plugin through the host stand-in, every batch
//    confirmed (so committed to sent_id_table), against a bare SQLite loop
//    stepping the same data query and reading the same five columns.
// 2. One routine call against the number of records waiting.
// 3. jx-host run draining the database to a JSON-lines file against
//    sqlite3 -json exporting the same rows; wall time and peak RSS.
// 4. One sent_id_table commit on tmpfs and on disk, WAL and rollback journal.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jx_blobmsg.h"

#include "jx_host.h"
#include "opcua_priv.h"
#include "opcua_sql.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string g_workdir;  // removed at exit, whatever the way out

void remove_workdir() {
    if (g_workdir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(g_workdir, ec);
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "jx-bench: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- What was run, how large ------------------------------------------------

struct Scale {
    int64_t records = 1000000;                           // the database
    std::vector<int> segments{1, 16, 512};
    std::vector<int64_t> drained{20000, 200000, 1000000};  // records per throughput run, by segments
    std::vector<int64_t> waiting{1000, 100000, 1000000};
    int reps = 5;          // throughput and drain runs; the median is shown
    int calls = 300;       // timed routine calls per backlog
    int commits_tmpfs = 5000;
    int commits_disk = 300;
};

Scale quick_scale() {
    Scale s;
    s.records = 100000;
    s.drained = {5000, 50000, 100000};
    s.waiting = {1000, 10000, 100000};
    s.reps = 1;
    s.calls = 50;
    s.commits_tmpfs = 500;
    s.commits_disk = 50;
    return s;
}

struct Machine {
    std::string cpu;
    long cores = 0;
    std::string kernel;
};

Machine machine() {
    Machine m;
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon != std::string::npos) m.cpu = line.substr(line.find_first_not_of(" \t", colon + 1));
        break;
    }
    if (m.cpu.empty()) m.cpu = "unknown CPU";
    m.cores = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname u {};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
    return m;
}

// ---- Results: the printed table and the CSV ---------------------------------

struct Row {
    std::string group, name, metric;
    double value;
    std::string unit;
};

class Report {
  public:
    explicit Report(Machine m) : m_(std::move(m)) {}
    void add(const std::string &group, const std::string &name, const std::string &metric, double value,
             const std::string &unit) {
        rows_.push_back(Row{group, name, metric, value, unit});
    }
    bool write_csv(const std::string &path) const {
        std::ofstream out(path);
        if (!out) return false;
        out << "cpu,cores,group,case,metric,value,unit\n";
        for (const Row &r : rows_) {
            char value[64];
            std::snprintf(value, sizeof value, "%.6g", r.value);
            out << quote(m_.cpu) << ',' << m_.cores << ',' << quote(r.group) << ',' << quote(r.name) << ','
                << quote(r.metric) << ',' << value << ',' << quote(r.unit) << '\n';
        }
        return static_cast<bool>(out);
    }

  private:
    static std::string quote(const std::string &s) {
        if (s.find_first_of(",\"\n") == std::string::npos) return s;
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }
    Machine m_;
    std::vector<Row> rows_;
};

std::string count_text(int64_t n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

// ---- Child processes --------------------------------------------------------

struct ChildResult {
    int status = -1;  // exit code, or -1 when killed
    double seconds = 0;
    long max_rss_kb = 0;
};

// This program's own file, read through the link so that a run under
// valgrind starts the real program, not the tool.
std::string self_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("cannot read /proc/self/exe");
    return std::string(path, static_cast<size_t>(n));
}

// Runs argv with stdout and stderr sent to files and returns what wait4
// saw. A child forked straight from this process would report this
// process's own peak memory as its own (Linux keeps the pre-exec high-water
// mark), so the measured program is started by a freshly exec'd copy of this
// program (see measure_main), which reports back through a pipe.
ChildResult run_measured(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    std::vector<std::string> helper{self_path(), "--measure", out, err};
    helper.insert(helper.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &a : helper) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    if (std::sscanf(reply.c_str(), "%d %lf %ld", &r.status, &r.seconds, &r.max_rss_kb) != 3)
        die("could not run " + argv[0]);
    return r;
}

// The helper side of run_measured: jx-bench --measure OUT ERR PROGRAM ARGS...
int measure_main(int argc, char **argv) {
    if (argc < 5) return 2;
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) return 1;
    double seconds = seconds_since(start);
    std::printf("%d %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, ru.ru_maxrss);
    return 0;
}

ChildResult run_or_die(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
    ChildResult r = run_measured(argv, out, err);
    if (r.status != 0) die(argv[0] + " failed (exit " + std::to_string(r.status) + "): " + read_file(err));
    return r;
}

// ---- Databases --------------------------------------------------------------

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

constexpr int64_t kFirstTime = 1700000000;  // 2023-11-14T22:13:20Z, one record a second

Db open_db(const std::string &path) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) die("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    return db;
}

void exec(sqlite3 *db, const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        die(sql + ": " + sqlite3_errmsg(db));
}

// The writer stand-in fills the database, as the OPC UA client service would.
void make_database(const std::string &path, int64_t records, const char *journal) {
    run_or_die({JX_SIM_PATH, "--db", path, "--count", std::to_string(records), "--size", "64", "--journal", journal,
                "--batch", "100000", "--time", std::to_string(kFirstTime), "--recreate"},
               path + ".sim.out", path + ".sim.err");
}

// Makes `sender` start with `waiting` records left, as after earlier
// deliveries.
void set_progress(const std::string &path, const std::string &sender, int64_t last_sent_id) {
    Db db = open_db(path);
    std::unique_ptr<char, decltype(&sqlite3_free)> create(
        sqlite3_mprintf(kCreateSentIdRowFormat, sender.c_str(), sender.c_str()), sqlite3_free);
    exec(db.get(), create.get());
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kUpdateLastSentId, -1, &raw, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db.get()));
    Stmt update(raw);
    sqlite3_bind_int64(update.get(), 1, last_sent_id);
    sqlite3_bind_text(update.get(), 2, sender.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(update.get()) != SQLITE_DONE) die(std::string("set_progress: ") + sqlite3_errmsg(db.get()));
}

int64_t stored_progress(const std::string &path, const std::string &sender) {
    Db db = open_db(path);
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kSelectLastSentId, -1, &raw, nullptr) != SQLITE_OK) return -1;
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, sender.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : -1;
}

// ---- 1. Collection throughput -----------------------------------------------

const jxh::Plugin &plugin() {
    static const jxh::Plugin *p = [] {
        std::string error;
        const jxh::Plugin *loaded = jxh::load_plugin(JX_PLUGIN_PATH, &error);
        if (!loaded) die(error);
        return loaded;
    }();
    return *p;
}

// One sender of the plugin whose deliveries only count their bytes.
class Sender {
  public:
    Sender(const std::string &db, const std::string &id, int segments) : inst_(plugin(), id) {
        std::string error;
        if (!inst_.set("opcua_db", db, &error) || !inst_.set("opcua_segments", std::to_string(segments), &error))
            die(error);
        inst_.sink = [this](const blob_attr *head) { bytes += blob_raw_len(head); };
        if (inst_.format() != 0) die("the format callback failed");
    }
    ~Sender() { inst_.teardown(); }

    int routine() { return inst_.routine(); }
    void confirm() { inst_.status(0); }

    // The ids are 1, 2, ...: the last confirmed id counts the records
    // delivered since a fresh start.
    int64_t confirmed() { return static_cast<const opcua_priv *>(inst_.priv())->last_sent_id; }

    uint64_t bytes = 0;

  private:
    jxh::Instance inst_;
};

// Records per second through the plugin, every batch confirmed.
double plugin_rate(const std::string &db, const std::string &id, int segments, int64_t records) {
    Sender s(db, id, segments);
    auto start = Clock::now();
    while (s.confirmed() < records) {
        if (s.routine() == 1) break;
        s.confirm();
    }
    double seconds = seconds_since(start);
    if (s.confirmed() < records || s.bytes == 0)
        die("the plugin delivered " + std::to_string(s.confirmed()) + " of " + std::to_string(records) + " records");
    return static_cast<double>(s.confirmed()) / seconds;
}

// Records per second of the plugin's data query stepped bare: the same five
// columns read, no blob, no commit.
double bare_rate(const std::string &path, int segments, int64_t records) {
    Db db = open_db(path);
    char sql[256];
    std::snprintf(sql, sizeof sql, kDataQueryFormat, kOpcuaTable, "", "");
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db.get()));
    Stmt stmt(raw);
    sqlite3_bind_int(raw, 2, segments);
    int64_t read = 0, last = 0;
    uint64_t checksum = 0;
    auto start = Clock::now();
    while (read < records) {
        sqlite3_bind_int(raw, 1, static_cast<int>(last + 1));
        int64_t rows = 0;
        while (sqlite3_step(raw) == SQLITE_ROW) {
            last = sqlite3_column_int(raw, 0);
            checksum += static_cast<uint64_t>(sqlite3_column_int64(raw, 1));
            const unsigned char *name = sqlite3_column_text(raw, 2);
            checksum += name ? name[0] : 0u;
            checksum += static_cast<uint64_t>(sqlite3_column_int(raw, 3));
            const auto *data = static_cast<const unsigned char *>(sqlite3_column_blob(raw, 4));
            checksum += data ? data[0] + static_cast<uint64_t>(sqlite3_column_bytes(raw, 4)) : 0u;
            rows++;
        }
        sqlite3_reset(raw);
        if (rows == 0) break;
        read += rows;
    }
    double seconds = seconds_since(start);
    if (read < records || checksum == 0) die("the bare loop read " + std::to_string(read) + " records");
    return static_cast<double>(read) / seconds;
}

// ---- 2. One routine call against the backlog --------------------------------

// Median microseconds of one call with 512 records handed over each time
// and nothing confirmed, so that every call sees the same backlog. The
// backlogs take turns, so that drift in the machine's speed hits all alike.
std::vector<double> call_costs(const std::string &db, const Scale &scale) {
    std::vector<std::unique_ptr<Sender>> senders;
    for (int64_t waiting : scale.waiting) {
        std::string id = "call-" + std::to_string(waiting);
        set_progress(db, id, scale.records - waiting);
        senders.push_back(std::make_unique<Sender>(db, id, 512));
        if (senders.back()->routine() != 2) die("the set-up call did not hand over 512 of " + count_text(waiting));
    }
    std::vector<std::vector<double>> us(senders.size());
    for (int i = 0; i < scale.calls; i++) {
        for (size_t k = 0; k < senders.size(); k++) {
            auto start = Clock::now();
            int rc = senders[k]->routine();
            us[k].push_back(seconds_since(start) * 1e6);
            if (rc != 2) die("a call with a backlog did not return 2");
        }
    }
    std::vector<double> out;
    for (auto &v : us) out.push_back(median(v));
    return out;
}

// ---- 3. The drain: jx-host against sqlite3 -json ----------------------------

struct Drain {
    double seconds = 0;
    double rss_mb = 0;
    double out_mb = 0;
};

Drain jx_host_drain(const std::string &db, const std::string &dir, const std::string &sender, int64_t expect_last) {
    std::string out = dir + "/" + sender + ".jsonl";
    std::filesystem::remove(out);
    ChildResult r = run_or_die({JX_HOST_PATH, "run", "--plugin", JX_PLUGIN_PATH, "--sender", sender, "-o",
                                "opcua_db=" + db, "-o", "opcua_segments=512", "--output", out, "--no-progress",
                                "--log-level", "4"},
                               dir + "/jx-host.stdout", dir + "/jx-host.stderr");
    int64_t last = stored_progress(db, sender);
    if (last != expect_last)
        die("jx-host left sender '" + sender + "' at " + std::to_string(last) + ", not " + std::to_string(expect_last));
    Drain d{r.seconds, static_cast<double>(r.max_rss_kb) / 1024.0,
            static_cast<double>(std::filesystem::file_size(out)) / 1e6};
    std::filesystem::remove(out);
    return d;
}

Drain sqlite3_export(const std::string &db, const std::string &dir) {
    std::string out = dir + "/sqlite3.json";
    ChildResult r = run_or_die(
        {"sqlite3", "-json", db, "SELECT id, time, name, size, hex(data) AS data FROM opcua_data ORDER BY id"}, out,
        dir + "/sqlite3.stderr");
    Drain d{r.seconds, static_cast<double>(r.max_rss_kb) / 1024.0,
            static_cast<double>(std::filesystem::file_size(out)) / 1e6};
    std::filesystem::remove(out);
    return d;
}

// ---- 4. sent_id_table commits -----------------------------------------------

// Median microseconds of the plugin's own commit statement, run as it runs
// it: one autocommit UPDATE, prepared once, the id bound per commit.
double commit_cost(const std::string &path, int commits) {
    set_progress(path, "commit", 0);
    Db db = open_db(path);
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kUpdateLastSentId, -1, &raw, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db.get()));
    Stmt update(raw);
    sqlite3_bind_text(update.get(), 2, "commit", -1, SQLITE_STATIC);
    std::vector<double> us;
    for (int i = 1; i <= commits; i++) {
        auto start = Clock::now();
        sqlite3_bind_int(update.get(), 1, i);
        int rc = sqlite3_step(update.get());
        sqlite3_reset(update.get());
        us.push_back(seconds_since(start) * 1e6);
        if (rc != SQLITE_DONE) die(std::string("commit failed: ") + sqlite3_errmsg(db.get()));
    }
    return median(us);
}

bool on_tmpfs(const std::string &dir) {
    struct statfs fs {};
    return statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

// ---- The run ----------------------------------------------------------------

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Goal {
    std::string what;
    bool held;
    std::string figures;
};

struct Run {
    const Scale &scale;
    std::string dir;      // on tmpfs
    std::string db;       // the database of scale.records records
    std::string disk_dir;
    Report &report;
    std::vector<Goal> goals;
};

void throughput_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf("\nCollection throughput, records/s (median of %d runs; ratio: median of the runs' ratios;\n"
                "plugin: every batch confirmed and committed to sent_id_table)\n",
                scale.reps);
    std::printf("  %-9s %9s %14s %14s %12s\n", "segments", "records", "plugin", "bare loop", "plugin/bare");
    std::fflush(stdout);
    for (size_t i = 0; i < scale.segments.size(); i++) {
        int seg = scale.segments[i];
        int64_t n = std::min(scale.drained[i], scale.records);
        // The ratio is taken per pair of runs next to each other in time, so
        // that the machine's changing speed cancels out.
        std::vector<double> p, b, r;
        for (int rep = 0; rep < scale.reps; rep++) {
            p.push_back(plugin_rate(run.db, "rate-" + std::to_string(seg) + "-" + std::to_string(rep), seg, n));
            b.push_back(bare_rate(run.db, seg, n));
            r.push_back(p.back() / b.back());
        }
        double pm = median(p), bm = median(b), ratio = median(r);
        std::printf("  %-9d %9s %14.0f %14.0f %12.2f\n", seg, count_text(n).c_str(), pm, bm, ratio);
        std::fflush(stdout);
        std::string name = "segments " + std::to_string(seg);
        run.report.add("throughput", name, "plugin", pm, "records/s");
        run.report.add("throughput", name, "bare loop", bm, "records/s");
        run.report.add("throughput", name, "plugin/bare", ratio, "ratio");
        if (seg == scale.segments.back())
            run.goals.push_back({"plugin >= half the bare loop at segments " + std::to_string(seg), ratio >= 0.5,
                                 fixed(ratio, 2) + " of bare"});
    }
}

void calls_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf("\nOne routine call, segments 512, nothing confirmed (median of %d calls)\n", scale.calls);
    std::printf("  %-9s %12s\n", "waiting", "us/call");
    std::vector<double> calls = call_costs(run.db, scale);
    for (size_t i = 0; i < calls.size(); i++) {
        std::printf("  %-9s %12.1f\n", count_text(scale.waiting[i]).c_str(), calls[i]);
        run.report.add("routine call", count_text(scale.waiting[i]) + " waiting", "time", calls[i], "us");
    }
    double ratio = calls.back() / calls.front();
    std::string label = count_text(scale.waiting.back()) + "/" + count_text(scale.waiting.front());
    std::printf("  %-9s %12.2f\n", label.c_str(), ratio);
    run.report.add("routine call", label, "ratio", ratio, "ratio");
    run.goals.push_back({"one call, " + label + " waiting <= 1.5", ratio <= 1.5, fixed(ratio, 2) + " x"});
    std::fflush(stdout);
}

void drain_section(Run &run) {
    const Scale &scale = run.scale;
    std::printf("\nDrain of %s records to a file on tmpfs (median of %d)\n", count_text(scale.records).c_str(),
                scale.reps);
    std::printf("  %-38s %9s %12s %9s\n", "", "wall s", "peak RSS MB", "out MB");
    std::fflush(stdout);
    std::vector<double> host_s, host_rss, lite_s, lite_rss;
    Drain host{}, lite{};
    for (int rep = 0; rep < scale.reps; rep++) {
        host = jx_host_drain(run.db, run.dir, "drain-" + std::to_string(rep), scale.records);
        lite = sqlite3_export(run.db, run.dir);
        host_s.push_back(host.seconds);
        host_rss.push_back(host.rss_mb);
        lite_s.push_back(lite.seconds);
        lite_rss.push_back(lite.rss_mb);
    }
    host.seconds = median(host_s);
    host.rss_mb = median(host_rss);
    lite.seconds = median(lite_s);
    lite.rss_mb = median(lite_rss);
    const int64_t small = scale.waiting.front();
    set_progress(run.db, "drain-small", scale.records - small);
    Drain host_small = jx_host_drain(run.db, run.dir, "drain-small", scale.records);

    std::string all_label = "jx-host run, JSON lines, " + count_text(scale.records) + " waiting";
    std::string small_label = "jx-host run, JSON lines, " + count_text(small) + " waiting";
    double ratio = host.seconds / lite.seconds;
    std::printf("  %-38s %9.2f %12.1f %9.0f\n", all_label.c_str(), host.seconds, host.rss_mb, host.out_mb);
    std::printf("  %-38s %9.2f %12.1f %9.0f\n", "sqlite3 -json (data as hex)", lite.seconds, lite.rss_mb,
                lite.out_mb);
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

    double growth = host.rss_mb - host_small.rss_mb;
    run.goals.push_back({"jx-host drain no slower than sqlite3 -json", ratio <= 1, fixed(ratio, 2) + " x sqlite3"});
    run.goals.push_back({"jx-host peak RSS, " + count_text(scale.records) + " vs " + count_text(small) +
                             " waiting, < 10 MB apart",
                         growth < 10,
                         fixed(growth, 1) + " MB (" + fixed(host_small.rss_mb, 1) + " -> " + fixed(host.rss_mb, 1) +
                             ")"});
    std::fflush(stdout);
}

void commit_section(Run &run) {
    std::printf("\nOne sent_id_table commit (median)\n");
    std::printf("  %-38s %12s\n", "", "us/commit");
    bool disk_is_tmpfs = on_tmpfs(run.disk_dir);
    for (const char *journal : {"wal", "delete"}) {
        for (bool on_disk : {false, true}) {
            std::string path = (on_disk ? run.disk_dir : run.dir) + "/commit-" + journal + ".db";
            make_database(path, 1000, journal);
            double us = commit_cost(path, on_disk ? run.scale.commits_disk : run.scale.commits_tmpfs);
            for (const char *suffix : {"", "-wal", "-shm", "-journal", ".sim.out", ".sim.err"})
                std::filesystem::remove(path + suffix);
            std::string name = std::string(on_disk ? (disk_is_tmpfs ? "disk? (tmpfs)" : "disk") : "tmpfs") + ", " +
                               (std::strcmp(journal, "wal") == 0 ? "WAL" : "rollback journal");
            std::printf("  %-38s %12.1f\n", name.c_str(), us);
            run.report.add("commit", name, "time", us, "us");
        }
    }
    std::fflush(stdout);
}

struct Section {
    const char *name;
    void (*run)(Run &);
};
constexpr Section kSections[] = {
    {"throughput", throughput_section},
    {"calls", calls_section},
    {"drain", drain_section},
    {"commit", commit_section},
};

int bench_main(const Scale &scale, const std::string &only, const std::string &csv_path,
               const std::string &disk_dir) {
    jxh::log_set_capture(false);
    jxh::log_set_stderr_level(4);  // errors only; progress lines are formatted but not shown

    char shm_pattern[] = "/dev/shm/jx-bench-XXXXXX";
    if (!mkdtemp(shm_pattern)) die("cannot make a folder in /dev/shm");
    g_workdir = shm_pattern;
    std::atexit(remove_workdir);

    Machine m = machine();
    Report report(m);
    Run run{scale, g_workdir, g_workdir + "/opcua.db", disk_dir, report, {}};
    std::printf("jx-bench: %s, %ld cores, %s, SQLite %s\n", m.cpu.c_str(), m.cores, m.kernel.c_str(),
                sqlite3_libversion());
    std::printf("database: %s records of 64 bytes, WAL, on tmpfs (%s)\n", count_text(scale.records).c_str(),
                run.dir.c_str());
    std::fflush(stdout);
    make_database(run.db, scale.records, "wal");

    for (const Section &s : kSections)
        if (only.empty() || only == s.name) s.run(run);

    if (!run.goals.empty()) std::printf("\nGoals\n");
    for (const Goal &g : run.goals) {
        std::printf("  %-4s %-52s %s\n", g.held ? "met" : "MISS", g.what.c_str(), g.figures.c_str());
        report.add("goal", g.what, g.held ? "met" : "missed", g.held ? 1 : 0, "bool");
    }
    if (!report.write_csv(csv_path)) die("cannot write " + csv_path);
    std::printf("\nCSV: %s\n", csv_path.c_str());
    return 0;
}

bool known_section(const std::string &name) {
    for (const Section &s : kSections)
        if (name == s.name) return true;
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return measure_main(argc, argv);
    Scale scale;
    std::string only;
    std::string csv = JX_BENCH_CSV;
    std::string disk = JX_BENCH_DISK_DIR;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            scale = quick_scale();
        } else if (a == "--only" && i + 1 < argc && known_section(argv[i + 1])) {
            only = argv[++i];
        } else if (a == "--csv" && i + 1 < argc) {
            csv = argv[++i];
        } else if (a == "--disk-dir" && i + 1 < argc) {
            disk = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: jx-bench [--quick] [--only SECTION] [--csv FILE] [--disk-dir DIR]\n"
                         "  --quick     a tenth of the records, one run each (a check, not figures)\n"
                         "  --only      one of throughput, calls, drain, commit (to profile it)\n"
                         "  --csv       where the rows go (default %s)\n"
                         "  --disk-dir  a folder on disk for the commit figures (default %s)\n",
                         JX_BENCH_CSV, JX_BENCH_DISK_DIR);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    return bench_main(scale, only, csv, disk);
}
