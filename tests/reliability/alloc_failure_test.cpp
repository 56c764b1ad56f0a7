// Allocation failures: the k-th allocation that SQLite makes, or the k-th
// growth of a blob buffer, fails, for k = 1, 2, ... until a run meets no
// failure at all. Every run must end in the failure result or in a correct
// success, leak nothing (LSan watches the sanitized build), and leave the
// sender where clean calls deliver exactly the records still due: none
// skipped, none lost, in ascending order.
//
// SQLite is set up here with an allocator that can fail and without
// lookaside memory, so that every allocation of every connection passes
// through it; the plugin shares the process's SQLite. Blob growth fails
// through jx_test_blob_grow_fails, which the grower of the plugin's buffers
// consults when the plugin is built with JX_TEST_HOOKS, whichever blob layer
// it uses. A sweep that reaches no failure point at all fails.
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <functional>

#include "jx_blobmsg.h"

#include "filter_list.h"
#include "jx_helpers.h"
#include "reliability_util.h"

namespace jx::test::reliability {
namespace {

// Fails the k-th event counted while armed.
class FailNth {
  public:
    void arm(long k) {
        nth_ = k;
        seen_ = 0;
        fired_ = false;
    }
    // True when the failure was injected since arm.
    bool disarm() {
        nth_ = 0;
        return fired_;
    }
    // Events counted since arm.
    long seen() const { return seen_; }
    bool should_fail() {
        if (nth_ == 0 || ++seen_ != nth_) return false;
        fired_ = true;
        return true;
    }

  private:
    long nth_ = 0;
    long seen_ = 0;
    bool fired_ = false;
};

FailNth sqlite_allocs;
FailNth blob_growths;
sqlite3_mem_methods real_allocator;

void *failing_malloc(int n) { return sqlite_allocs.should_fail() ? nullptr : real_allocator.xMalloc(n); }
void *failing_realloc(void *p, int n) { return sqlite_allocs.should_fail() ? nullptr : real_allocator.xRealloc(p, n); }

}  // namespace
}  // namespace jx::test::reliability

extern "C" int jx_test_blob_grow_fails(void) { return jx::test::reliability::blob_growths.should_fail() ? 1 : 0; }

namespace jx::test::reliability {
namespace {

class FailingAllocator : public ::testing::Environment {
  public:
    void SetUp() override {
        prefer_memory_tmpdir();
        jx::host::log_set_stderr_level(jx::host::kLogQuiet);
        // Nothing has opened a database yet; start SQLite again with ours.
        ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &real_allocator), SQLITE_OK);
        sqlite3_mem_methods failing = real_allocator;
        failing.xMalloc = failing_malloc;
        failing.xRealloc = failing_realloc;
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &failing), SQLITE_OK);
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0), SQLITE_OK);
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    }
};
[[maybe_unused]] ::testing::Environment *const kAllocator = ::testing::AddGlobalTestEnvironment(new FailingAllocator);

// While in scope, the k-th event of the injector fails.
class Fault {
  public:
    Fault(FailNth &injector, long k) : injector_(injector) { injector_.arm(k); }
    ~Fault() { injector_.disarm(); }
    Fault(const Fault &) = delete;
    Fault &operator=(const Fault &) = delete;
    // Ends the fault now: true when it was injected.
    bool end() { return injector_.disarm(); }

  private:
    FailNth &injector_;
};

constexpr long kMaxPoints = 100000;

// run(k) for k = 1, 2, ... until a run reports that no failure was injected
// or a check failed; the number of failure points tried.
long sweep(const char *area, const std::function<bool(long)> &run) {
    for (long k = 1; k <= kMaxPoints; ++k) {
        SCOPED_TRACE(std::string(area) + ", failing event " + std::to_string(k));
        bool fired = run(k);
        if (::testing::Test::HasFailure()) return k;
        if (!fired) {
            if (k == 1) ADD_FAILURE() << area << ": no failure was injected, so nothing was tested";
            std::printf("[ points   ] %s: %ld\n", area, k - 1);
            ::testing::Test::RecordProperty(area, static_cast<int>(k - 1));
            return k - 1;
        }
    }
    ADD_FAILURE() << area << ": still failing after " << kMaxPoints << " points";
    return kMaxPoints;
}

// ---- The routine and the status callback --------------------------------

constexpr int kRecords = 6;
constexpr int kDataSize = 300;  // several growths of a blob per call

constexpr int kFromSetUp = -2;

// One way to configure a sender, with the records it must deliver.
struct Config {
    const char *name;  // a test name
    Options options;
    const char *stored_row;  // SQL run on the template, or ""
    int segments;
    bool table_mode;
    Ids due;  // what the sender delivers, in order, from a fresh start
};

const Config kConfigs[] = {
    {"ArrayNewSender", {{"opcua_segments", "2"}}, "", 2, false, range(1, kRecords)},
    // A plain filter: a pattern bound wrongly would let records through or
    // hold them back.
    {"TablePlainFilterStored1",
     {{"opcua_segments", "1"}, {"opcua_object", "1"}, {"opcua_filter", "name"}, {"opcua_filter_name", "%2,%4,r5"}},
     JX_TEST_SENT_ID_SCHEMA "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES('sender-1', 1);",
     1,
     true,
     {2, 4, 5}},
    {"ArrayInvertedFilter",
     {{"opcua_segments", "2"}, {"opcua_filter", "name"}, {"opcua_filter_name", "%3,%6"}, {"opcua_filter_invert", "1"}},
     "",
     2,
     false,
     {1, 2, 4, 5}},
};

// The known messages of a collection; any other is a fault.
bool known_message(const jx::host::LogLine &line) {
    static const char *const known[] = {
        "Repeat\n",
        "Unable to allocate memory for the plugin's state\n",
        "Failed to open database '",
        "Failed to find/create sent_id_table table in the database and/or find/create sender row in the table\n",
        "Failed to retrieve last sent id\n",
        "Error preparing statement",
        "Record ",
        "Failed to count records: out of memory\n",
        "Failed to read records: out of memory\n",
    };
    for (const char *k : known)
        if (line.text.rfind(k, 0) == 0) return true;
    return false;
}

class Collection {
  public:
    explicit Collection(const Config &config)
        : config_(config), template_(records_sql(kRecords, kDataSize) + config.stored_row) {
        records_ = reference_records(template_.fresh_copy());
        EXPECT_EQ(records_.size(), static_cast<size_t>(kRecords));
    }

    std::string fresh_copy() const { return template_.fresh_copy(); }
    std::unique_ptr<Sender> sender(const std::string &path) const {
        return std::make_unique<Sender>(path, config_.options);
    }

    // A call made under a fault, when `due` was still to come: either nothing
    // was handed over, or the next records due, whole and in order. A handed
    // over blob is confirmed. Then clean calls must deliver exactly the rest,
    // and the stored progress end at the last record due.
    // pending_before: the pending id before the call, or kFromSetUp for a
    // first call, whose set-up sets it.
    void check(const std::string &path, Sender &s, const Call &c, int pending_before, const Ids &due) const {
        for (const jx::host::LogLine &line : c.log) EXPECT_TRUE(known_message(line)) << line.level << " " << line.text;
        const opcua_priv &priv = s.priv();
        Ids rest = due;
        if (c.blobs.empty()) {
            EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
            if (pending_before != kFromSetUp) {
                EXPECT_EQ(priv.pending_id, pending_before);
            }
            // A failed set-up leaves nothing open.
            if (!priv.db) {
                EXPECT_TRUE(!priv.data_stmt &&
                            (!priv.session || (!priv.session->watch.newest_stmt && !priv.session->save.stmt)));
            }
        } else {
            ASSERT_EQ(c.blobs.size(), 1u);
            auto records = records_of(c.blobs[0]);
            size_t most = config_.table_mode ? 1u : static_cast<size_t>(config_.segments);
            ASSERT_GE(records.size(), 1u);
            ASSERT_LE(records.size(), std::min(most, due.size()));
            for (size_t i = 0; i < records.size(); i++) {
                ASSERT_EQ(id_of(records[i]), due[i]) << "record " << i << " of the blob";
                EXPECT_EQ(records[i], records_.at(due[i])) << "record " << due[i] << " handed over changed";
            }
            EXPECT_EQ(priv.pending_id, due[records.size() - 1]);
            // More waiting, whether the count said so or the blob was cut
            // short; or perhaps, where the read stopped at the failure.
            bool interrupted = std::any_of(c.log.begin(), c.log.end(), [](const jx::host::LogLine &l) {
                return l.text.rfind("Failed to read records: ", 0) == 0;
            });
            bool more = due.size() > static_cast<size_t>(config_.segments) || interrupted ||
                        (!config_.table_mode && records.size() < std::min(most, due.size()));
            EXPECT_EQ(c.result, more ? JX_ROUTINE_MORE : JX_ROUTINE_DONE);
            s.status(0);
            rest.erase(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(records.size()));
        }
        EXPECT_EQ(drain(s), rest);
        EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table WHERE sender_id = 'sender-1'"),
                  std::to_string(due.back()));
    }

    const Config &config() const { return config_; }

  private:
    const Config &config_;
    Template template_;
    std::map<int, nlohmann::ordered_json> records_;
};

// The first call: set-up and collection.
bool first_call_under_fault(const Collection &col, long k) {
    std::string path = col.fresh_copy();
    auto s = col.sender(path);
    Call c;
    bool fired;
    {
        Fault f(sqlite_allocs, k);
        c = s->call();
        fired = f.end();
    }
    if (!fired) {
        EXPECT_NE(c.result, JX_ROUTINE_NOTHING) << "a clean first call must deliver";
    }
    col.check(path, *s, c, kFromSetUp, col.config().due);
    return fired;
}

// How a run in a forked child ended.
struct ChildEnd {
    int status;
    std::string output;  // what it wrote to stderr
};

ChildEnd in_child(const std::function<int()> &body) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {-1, ""};
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        // The fatal message reaches the parent through the pipe.
        jx::host::log_set_stderr_level(JX_LOG_FATAL);
        int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    close(fds[1]);
    ChildEnd end{-1, ""};
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) end.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(waitpid(pid, &end.status, 0), pid);
    return end;
}

void PrintTo(const Config &config, std::ostream *os) { *os << config.name; }

class Collections : public ::testing::TestWithParam<Config> {};

INSTANTIATE_TEST_SUITE_P(AllocationFailure, Collections, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config> &p) { return std::string(p.param.name); });

// A set-up whose statement text cannot be allocated ends the process with
// exit(1). The set-up opens the database first, with jx_open_db; runs that
// fail one of its allocations run here, later ones go to a forked child
// until the statement text has been passed, and from then on they run here
// again, where LSan sees them.
TEST_P(Collections, FirstCallSetUpAndCollection) {
    Collection col(GetParam());
    long open_allocations;
    {
        std::string path = col.fresh_copy();
        Fault counting(sqlite_allocs, kMaxPoints * 10);
        sqlite3_close(jx_open_db(path.c_str(), SQLITE_OPEN_READWRITE));
        open_allocations = sqlite_allocs.seen();
    }
    long exits = 0;
    bool here = false;
    sweep(GetParam().name, [&](long k) {
        if (!here && k > open_allocations) {
            constexpr int kFired = 0, kFailed = 2, kClean = 3;
            ChildEnd end = in_child([&] {
                bool fired = first_call_under_fault(col, k);
                return ::testing::Test::HasFailure() ? kFailed : fired ? kFired : kClean;
            });
            bool exited = WIFEXITED(end.status);
            int code = exited ? WEXITSTATUS(end.status) : -1;
            if (code == 1) {
                EXPECT_NE(end.output.find("<5> Unable to allocate memory\n"), std::string::npos) << end.output;
                ++exits;
                return true;
            }
            EXPECT_TRUE(exited && (code == kFired || code == kClean))
                << "child ended with status " << end.status << ": " << end.output;
            if (exits == 0) return code == kFired;
            here = true;
        }
        return first_call_under_fault(col, k);
    });
    EXPECT_GE(exits, 1) << "the statement text of the set-up was never failed";
    std::printf("[ points   ] %s: %ld of them end the process\n", GetParam().name, exits);
}

// A later call: the statements are prepared, the count, the read and the
// blob are at stake.
bool later_call_under_fault(const Collection &col, FailNth &injector, long k) {
    std::string path = col.fresh_copy();
    auto s = col.sender(path);
    Call first = s->call();
    EXPECT_EQ(first.blobs.size(), 1u);
    if (first.blobs.empty()) return false;
    s->status(0);
    Ids due = col.config().due;
    size_t taken = ids_of(first.blobs[0]).size();
    due.erase(due.begin(), due.begin() + static_cast<ptrdiff_t>(taken));

    int pending_before = s->priv().pending_id;
    Call c;
    bool fired;
    {
        Fault f(injector, k);
        c = s->call();
        fired = f.end();
    }
    col.check(path, *s, c, pending_before, due);
    return fired;
}

TEST_P(Collections, LaterCall) {
    struct Source {
        const char *name;
        FailNth &injector;
    };
    const Source sources[] = {{"SQLite allocation", sqlite_allocs}, {"blob growth", blob_growths}};
    Collection col(GetParam());
    for (const Source &source : sources) {
        if (&source.injector == &blob_growths && !JX_TEST_HOOKS)
            GTEST_SKIP() << "the plugin is built without JX_TEST_HOOKS: its blob growth cannot be failed";
        std::string area = std::string(GetParam().name) + ", later call, " + source.name;
        sweep(area.c_str(), [&](long k) { return later_call_under_fault(col, source.injector, k); });
    }
}

// A status UPDATE that fails is logged with SQLite's reason: in memory the
// sender goes on after the delivered records; the stored value is what a
// restart goes on from, so what it does not cover is delivered again, never
// skipped.
TEST(AllocationFailure, StatusCallback) {
    const Config &config = kConfigs[0];
    Collection col(config);
    sweep("status callback", [&](long k) {
        std::string path = col.fresh_copy();
        auto s = col.sender(path);
        Call c = s->call();
        EXPECT_EQ(c.blobs.size(), 1u);
        Log log;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            log = s->status(0);
            fired = f.end();
        }
        EXPECT_EQ(s->priv().last_sent_id, 2);
        std::string stored = query_text(path, "SELECT last_sent_id FROM sent_id_table");
        EXPECT_TRUE(stored == "0" || stored == "2") << stored;
        Log expected{{JX_LOG_PROGRESS, "Status got from output plugin 0 sent ID 0\n"},
                     {JX_LOG_PROGRESS, "Status  0 updating\n"}};
        if (stored == "0") {
            expected.push_back({JX_LOG_ERROR,
                                "Failed to store last sent id 2: out of memory; a restart sends again the records "
                                "after the last stored id\n"});
        }
        EXPECT_EQ(log, expected);
        if (!fired) {
            EXPECT_EQ(stored, "2");
        }

        Call next = s->call();
        EXPECT_EQ(next.blobs.size() == 1 ? ids_of(next.blobs[0]) : Ids{}, (Ids{3, 4}));
        s->status(1);
        s.reset();

        auto restarted = col.sender(path);
        EXPECT_EQ(drain(*restarted), range(std::atoi(stored.c_str()) + 1, kRecords));
        return fired;
    });
}

// ---- The exported helpers ---------------------------------------------------

// The values that a statement "SELECT ?3, ?4, ..." has bound, as text.
std::vector<std::string> bound_values(sqlite3_stmt *stmt) {
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        const unsigned char *t = sqlite3_column_text(stmt, i);
        out.push_back(t ? reinterpret_cast<const char *>(t) : "NULL");
    }
    sqlite3_reset(stmt);
    return out;
}

// What a binder left on "SELECT ?3, ?4, ?5" under a fault: each value bound
// right or, reported once in the log, not at all (NULL).
void check_binding(sqlite3_stmt *stmt, const std::vector<std::string> &expected) {
    std::vector<std::string> got = bound_values(stmt);
    ASSERT_EQ(got.size(), expected.size());
    size_t unbound = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] == "NULL" && expected[i] != "NULL") {
            unbound++;
        } else {
            EXPECT_EQ(got[i], expected[i]) << "parameter " << i + 3;
        }
    }
    EXPECT_EQ(logs(), Log(unbound, {JX_LOG_ERROR, "Error preparing statement\n"}));
}

class Helpers : public ::testing::Test {
  protected:
    Helpers()
        : template_(
              "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'a', 0, NULL), (2, 'b', 0, NULL),"
              " (3, 'c', 0, NULL);"
              "CREATE TABLE metadata(fingerprint TEXT);"
              "INSERT INTO metadata VALUES('1a2b3c4d-0000-4000-8000-000000000000');") {}

    // A fresh copy, opened here with a few SQL lines run on it.
    Db open(const std::string &extra_sql = "") {
        path_ = template_.fresh_copy();
        Db db(extra_sql, path_);
        jx::host::log_clear();
        return db;
    }

    Template template_;
    std::string path_;
};

constexpr char kRow7[] =
    "CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id TEXT, last_sent_id INTEGER);"
    "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES('other', 3), ('sender-1', 7);";

TEST_F(Helpers, OpenDb) {
    sweep("jx_open_db", [&](long k) {
        path_ = template_.fresh_copy();
        jx::host::log_clear();
        Connection db;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            db.reset(jx_open_db(path_.c_str(), SQLITE_OPEN_READWRITE));
            fired = f.end();
        }
        if (db) {
            EXPECT_EQ(logs(), Log{});
            EXPECT_EQ(rows(db.get(), "SELECT COUNT(*) FROM opcua_data"), std::vector<std::string>{"3"});
        } else {
            EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "Failed to open database '" + path_ + "'\n"}}));
        }
        return fired;
    });
}

TEST_F(Helpers, SentIdTable) {
    sweep("jx_init_sent_id_table", [&](long k) {
        Db db = open();
        int rc;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            rc = jx_init_sent_id_table(db.get(), "sender-1");
            fired = f.end();
        }
        Log log = logs();
        if (rc == 0) {
            EXPECT_EQ(log, Log{});
        }
        if (rc != 0) {
            EXPECT_EQ(log.size(), 1u);
        }
        // Whatever stayed from a failed call, a clean one leaves the one row.
        EXPECT_EQ(jx_init_sent_id_table(db.get(), "sender-1"), 0);
        EXPECT_EQ(db.rows("SELECT sender_id || ':' || last_sent_id FROM sent_id_table"),
                  std::vector<std::string>{"sender-1:0"});
        return fired;
    });
    sweep("jx_update_sent_id_table", [&](long k) {
        Db db = open(kRow7);
        int rc;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            rc = jx_update_sent_id_table(db.get(), "sender-1", 42);
            fired = f.end();
        }
        EXPECT_EQ(logs().size(), rc == 0 ? 0u : 1u);
        EXPECT_EQ(db.rows("SELECT last_sent_id FROM sent_id_table ORDER BY id"),
                  (std::vector<std::string>{"3", rc == 0 ? "42" : "7"}));
        return fired;
    });
    sweep("jx_get_sent_id_table", [&](long k) {
        Db db = open(kRow7);
        int64_t value = -5;
        int rc;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            rc = jx_get_sent_id_table(db.get(), "sender-1", &value);
            fired = f.end();
        }
        EXPECT_EQ(logs().size(), rc == 0 ? 0u : 1u);
        EXPECT_EQ(value, rc == 0 ? 7 : -5);
        return fired;
    });
}

TEST_F(Helpers, DatabaseIdAndCount) {
    sweep("jx_get_db_id", [&](long k) {
        Db db = open();
        uint64_t id;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            id = jx_get_db_id(db.get());
            fired = f.end();
        }
        EXPECT_TRUE(id == 0 || id == 0x1A2B3C4D) << id;
        if (!fired) {
            EXPECT_EQ(id, 0x1A2B3C4Du);
        }
        EXPECT_EQ(logs(), Log{});
        return fired;
    });
    sweep("jx_count_rows", [&](long k) {
        Db db = open();
        Stmt stmt = db.prepare("SELECT COUNT(*) FROM opcua_data WHERE id > ?1");
        int32_t n;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            n = jx_count_rows(stmt.get(), 1);
            fired = f.end();
        }
        // A failed step counts as 0.
        EXPECT_TRUE(n == 2 || n == 0) << n;
        EXPECT_EQ(jx_count_rows(stmt.get(), 1), 2);
        EXPECT_EQ(logs(), Log{});
        return fired;
    });
}

TEST(AllocationFailure, QueryTexts) {
    sweep("jx_prepare_query_ext", [&](long k) {
        char *text;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            text = jx_prepare_query_ext(3, 1, 1, "name", 3);
            fired = f.end();
        }
        if (text) {
            EXPECT_STREQ(text, "( name NOT LIKE ?3 AND name NOT LIKE ?4 AND name NOT LIKE ?5)");
        }
        sqlite3_free(text);
        return fired;
    });
    List list({str("a"), i32(5), str("b")});
    sweep("prepare_query", [&](long k) {
        char *text;
        bool fired;
        {
            Fault f(sqlite_allocs, k);
            text = prepare_query(list.holder(), "(name LIKE ?%d", " OR name LIKE ?%d", -1, nullptr);
            fired = f.end();
        }
        if (text) {
            EXPECT_STREQ(text, "(name LIKE ?3 OR name LIKE ?4 OR name LIKE ?5)");
        }
        sqlite3_free(text);
        return fired;
    });
}

TEST_F(Helpers, Binders) {
    List list({str("x%"), i32(5), str("y'z")});
    struct Binder {
        const char *name;
        std::function<void(sqlite3_stmt *)> bind;
        std::vector<std::string> expected;
    };
    const Binder binders[] = {
        {"jx_bind_query_ext",
         [&](sqlite3_stmt *stmt) { jx_bind_query_ext(list.holder()->head, stmt, 3, BLOBMSG_TYPE_STRING); },
         {"x%", "y'z", "NULL"}},
        {"filters_to_query", [&](sqlite3_stmt *stmt) { filters_to_query(list.holder(), stmt); }, {"x%", "5", "y'z"}},
    };
    for (const Binder &binder : binders) {
        sweep(binder.name, [&](long k) {
            Db db = open();
            Stmt stmt = db.prepare("SELECT ?3, ?4, ?5");
            bool fired;
            {
                Fault f(sqlite_allocs, k);
                binder.bind(stmt.get());
                fired = f.end();
            }
            check_binding(stmt.get(), binder.expected);
            sqlite3_clear_bindings(stmt.get());
            binder.bind(stmt.get());
            EXPECT_EQ(bound_values(stmt.get()), binder.expected);
            return fired;
        });
    }
}

}  // namespace
}  // namespace jx::test::reliability
