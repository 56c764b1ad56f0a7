// Database locks held by another connection: the writing service in the
// middle of a transaction, or a reader. Held for less than the busy timeout
// (1000 ms) everything waits and succeeds; held for longer, the set-up fails
// and runs again, a read hands over nothing, a status UPDATE fails with a
// line that says why while the sender goes on in memory, and a restart goes
// on from the stored value. Nothing is skipped, and delivery goes on once
// the lock is gone.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "reliability_util.h"

namespace jx::test::reliability {
namespace {

const Log kStatusLog{{JX_LOG_PROGRESS, "Status got from output plugin 0 sent ID 2\n"},
                     {JX_LOG_PROGRESS, "Status  0 updating\n"}};

// A lock on the database, held by its own connection on its own thread.
class LockHolder {
  public:
    // Returns once the lock is held. From start() on it is held for `hold`,
    // or with a zero hold until release(): counting from start(), not from
    // taking the lock, a slow machine cannot let it go before the call.
    LockHolder(const std::string &path, const char *sql, std::chrono::milliseconds hold) {
        std::promise<int> locked;
        std::future<int> taken = locked.get_future();
        std::future<void> started = start_.get_future();
        thread_ = std::thread([this, path, sql, hold, &locked, started = std::move(started)] {
            sqlite3 *db = nullptr;
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
            locked.set_value(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
            if (hold.count() > 0) {
                started.wait();
                std::this_thread::sleep_for(hold);
            } else {
                release_.get_future().wait();
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            released_ = true;
            sqlite3_close(db);
        });
        EXPECT_EQ(taken.get(), SQLITE_OK) << sql;
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // The call is about to start.
    void start() {
        if (!start_sent_) {
            start_sent_ = true;
            start_.set_value();
        }
    }

    // Ends the lock and waits until it is gone.
    void release() {
        if (!thread_.joinable()) return;
        start();
        if (!release_sent_) {
            release_sent_ = true;
            release_.set_value();
        }
        thread_.join();
    }
    bool released() const { return released_; }

  private:
    std::thread thread_;
    std::promise<void> start_;
    std::promise<void> release_;
    bool start_sent_ = false;
    bool release_sent_ = false;
    std::atomic<bool> released_{false};
};

constexpr auto kShorter = std::chrono::milliseconds(200);

struct LockCase {
    const char *name;
    const char *journal_sql;
    const char *lock_sql;
    bool longer;  // held past the busy timeout
    // What succeeds while the lock is held.
    bool set_up;  // the first call, which adds the sender's row
    bool read;    // a later call
    bool status;  // the status UPDATE
};

constexpr char kRollback[] = "";
constexpr char kWal[] = "PRAGMA journal_mode=WAL;";
constexpr char kWriter[] = "BEGIN IMMEDIATE";
constexpr char kExclusive[] = "BEGIN EXCLUSIVE";
constexpr char kReader[] = "BEGIN; SELECT COUNT(*) FROM opcua_data;";

const LockCase kCases[] = {
    {"RollbackWriterShorter", kRollback, kWriter, false, true, true, true},
    {"RollbackExclusiveShorter", kRollback, kExclusive, false, true, true, true},
    {"RollbackReaderShorter", kRollback, kReader, false, true, true, true},
    {"WalWriterShorter", kWal, kWriter, false, true, true, true},
    // A reserved lock lets readers in; committing a write needs them gone.
    {"RollbackWriterLonger", kRollback, kWriter, true, false, true, false},
    {"RollbackExclusiveLonger", kRollback, kExclusive, true, false, false, false},
    {"RollbackReaderLonger", kRollback, kReader, true, false, true, false},
    // In WAL mode nobody waits for readers, and readers wait for nobody.
    {"WalWriterLonger", kWal, kWriter, true, false, true, false},
    {"WalExclusiveLonger", kWal, kExclusive, true, false, true, false},
    {"WalReaderLonger", kWal, kReader, true, true, true, true},
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class Locks : public ::testing::TestWithParam<LockCase> {
  protected:
    void SetUp() override {
        prefer_memory_tmpdir();
        jx::host::log_set_stderr_level(jx::host::kLogQuiet);
    }
    // Holds the case's lock while body runs, then releases it.
    template <typename Body>
    void while_locked(const std::string &path, Body body) {
        const LockCase &c = GetParam();
        LockHolder lock(path, c.lock_sql, c.longer ? std::chrono::milliseconds(0) : kShorter);
        // The call must start while the lock is held, or it proves nothing.
        ASSERT_FALSE(lock.released());
        lock.start();
        body();
        lock.release();
    }
};

INSTANTIATE_TEST_SUITE_P(Locks, Locks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LockCase> &p) { return std::string(p.param.name); });

TEST_P(Locks, SetUpCollectionAndStatus) {
    const LockCase &c = GetParam();
    Template db(std::string(c.journal_sql) + records_sql(6, 16));
    std::string path = db.fresh_copy();
    Sender s(path, {{"opcua_segments", "2"}});

    // The set-up writes the sender's row.
    Call first;
    while_locked(path, [&] { first = s.call(); });
    if (c.set_up) {
        ASSERT_EQ(first.blobs.size(), 1u);
    } else {
        EXPECT_EQ(first.result, JX_ROUTINE_NOTHING);
        EXPECT_TRUE(first.blobs.empty());
        EXPECT_EQ(first.log, (Log{{JX_LOG_ERROR,
                                   "Failed to find/create sent_id_table table in the database and/or "
                                   "find/create sender row in the table\n"}}));
        EXPECT_EQ(s.priv().db, nullptr);
        first = s.call();
        ASSERT_EQ(first.blobs.size(), 1u) << "the set-up must run again once the lock is gone";
    }
    EXPECT_EQ(ids_of(first.blobs[0]), (Ids{1, 2}));
    s.status(0);
    EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), "2");

    // A read hands over nothing while it cannot get in.
    Call second;
    while_locked(path, [&] { second = s.call(); });
    if (!c.read) {
        EXPECT_EQ(second.result, JX_ROUTINE_NOTHING);
        EXPECT_TRUE(second.blobs.empty());
        EXPECT_EQ(second.log, (Log{{JX_LOG_ERROR, "Failed to count records: database is locked\n"}}));
        EXPECT_EQ(s.priv().pending_id, 2);
        second = s.call();
    }
    ASSERT_EQ(second.blobs.size(), 1u);
    EXPECT_EQ(ids_of(second.blobs[0]), (Ids{3, 4}));

    // The UPDATE of a delivered id: when it fails, the log says why.
    Log status_log;
    while_locked(path, [&] { status_log = s.status(0); });
    Log expected_status = kStatusLog;
    if (!c.status) {
        expected_status.push_back({JX_LOG_ERROR,
                                   "Failed to store last sent id 4: database is locked; a restart sends again the "
                                   "records after the last stored id\n"});
    }
    EXPECT_EQ(status_log, expected_status);
    EXPECT_EQ(s.priv().last_sent_id, 4);
    std::string stored = query_text(path, "SELECT last_sent_id FROM sent_id_table");
    EXPECT_EQ(stored, c.status ? "4" : "2");

    // A restart goes on from the stored value: what it does not cover comes
    // again, nothing is skipped.
    {
        Sender restarted(path, {{"opcua_segments", "2"}});
        EXPECT_EQ(drain(restarted), range(std::atoi(stored.c_str()) + 1, 6));
    }
    // The sender that stayed goes on after what it delivered.
    Call third = s.call();
    ASSERT_EQ(third.blobs.size(), 1u);
    EXPECT_EQ(ids_of(third.blobs[0]), (Ids{5, 6}));
    s.status(0);
    EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), "6");
    EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
}

}  // namespace

namespace {

// Between two calls the plugin holds no lock: a writer that waits for nobody
// (busy timeout 0) takes the exclusive lock of a rollback-journal database,
// which no reader may share, after every call and every status, whatever
// the call did.
TEST(LocksBetweenCalls, WriterTakesTheExclusiveLockAfterEveryCall) {
    struct Config {
        const char *what;
        Options options;
    };
    const Config configs[] = {
        {"array, more waiting", {{"opcua_segments", "2"}}},
        {"table mode", {{"opcua_segments", "1"}, {"opcua_object", "1"}}},
        {"filtered", {{"opcua_segments", "2"}, {"opcua_filter", "name"}, {"opcua_filter_name", "%1,%3,%5"}}},
    };
    for (const Config &config : configs) {
        SCOPED_TRACE(config.what);
        prefer_memory_tmpdir();
        jx::host::log_set_stderr_level(jx::host::kLogQuiet);
        Template db(records_sql(6, 16));
        std::string path = db.fresh_copy();
        Db writer("", path);
        sqlite3_busy_timeout(writer.get(), 0);
        auto writer_gets_in = [&] {
            return sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr);
        };

        Sender s(path, config.options);
        // The second round meets a table made again below the progress.
        const std::string made_again = std::string("DROP TABLE opcua_data;") + kOpcuaSchema +
                                       "INSERT INTO opcua_data VALUES(1, 1, 'r1', 0, NULL), (2, 1, 'r2', 0, NULL);";
        for (const std::string &before : {std::string(), made_again}) {
            writer.exec(before);
            int calls = 0;
            for (; calls < 20; calls++) {
                Call c = s.call();
                EXPECT_EQ(writer_gets_in(), SQLITE_OK) << "after call " << calls;
                if (c.blobs.empty()) break;
                s.status(0);
                EXPECT_EQ(writer_gets_in(), SQLITE_OK) << "after the status of call " << calls;
            }
            EXPECT_GE(calls, 1);
        }
    }
}

}  // namespace
}  // namespace jx::test::reliability
