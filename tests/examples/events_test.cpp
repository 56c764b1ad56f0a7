// The example input plugin driven through the host stand-in library, the
// way a plugin author tests a plugin: load it, set its options, call its
// callbacks and read what it handed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database.h"
#include "jx_host.h"
#include "log_lines.h"
#include "plugin_under_test.h"
#include "temp_dir.h"

namespace jx::test {
namespace {

constexpr char kSchema[] = "CREATE TABLE events(id INTEGER PRIMARY KEY, time INTEGER, source TEXT, message TEXT);";

const jx::host::Plugin &events_plugin() { return load_plugin_or_exit(JX_EVENTS_PLUGIN_PATH); }

class Events : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = tmp_.path("events.db");
        db_ = std::make_unique<Db>(kSchema, path_);
        jx::host::log_clear();
    }

    // A sender of the plugin with its options; false on a refused value.
    std::unique_ptr<jx::host::Instance> sender(const std::string &id, const std::vector<std::string> &sources = {},
                                               int batch = 2) {
        auto inst = std::make_unique<jx::host::Instance>(events_plugin(), id);
        std::string error;
        EXPECT_TRUE(inst->set("events_db", path_, &error)) << error;
        EXPECT_TRUE(inst->set("events_batch", std::to_string(batch), &error)) << error;
        if (!sources.empty()) EXPECT_TRUE(inst->set_list("events_source", sources, &error)) << error;
        EXPECT_EQ(inst->format(), 0);
        return inst;
    }

    // One call: its result and the ids of the events it handed over. Every
    // call keeps to the host interface's contract.
    static std::pair<int, std::vector<int64_t>> call(jx::host::Instance &inst) {
        inst.delivered.clear();
        int result = inst.routine();
        EXPECT_EQ(inst.take_contract_warnings(), std::vector<std::string>{});
        std::vector<int64_t> ids;
        for (const auto &bytes : inst.delivered)
            for (const auto &event : jx::host::blob_to_json(reinterpret_cast<const blob_attr *>(bytes.data())))
                ids.push_back(event["id"].get<int64_t>());
        return {result, ids};
    }

    std::vector<std::string> progress() { return db_->rows("SELECT sender_id, last_sent_id FROM sent_id_table"); }

    TempDir tmp_;
    std::string path_;
    std::unique_ptr<Db> db_;
};

using Ids = std::vector<int64_t>;

TEST_F(Events, HandsOverBatchesAndMovesOnlyOnDelivery) {
    db_->exec(
        "INSERT INTO events(time, source, message) VALUES (1700000000, 'net0', 'link up'),"
        " (1700000001, 'disk', 'full'), (1700000002, 'net1', 'link down'), (1700000003, 'disk', 'ok'),"
        " (1700000004, 'net0', 'link up');");
    auto a = sender("a");
    // Each step: the status the host reports for the call's blob (-1: none).
    struct Step {
        int result;
        Ids ids;
        int status;
        const char *stored;
    };
    const Step steps[] = {
        {JX_ROUTINE_MORE, {1, 2}, 1, "a|0"},  // not delivered: the same events again
        {JX_ROUTINE_MORE, {1, 2}, 0, "a|2"}, {JX_ROUTINE_MORE, {3, 4}, 0, "a|4"},
        {JX_ROUTINE_DONE, {5}, 0, "a|5"},    {JX_ROUTINE_NOTHING, {}, -1, "a|5"},  // nothing new
    };
    for (const Step &s : steps) {
        auto [result, ids] = call(*a);
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(ids, s.ids);
        if (s.status >= 0) a->status(s.status);
        EXPECT_EQ(progress(), std::vector<std::string>{s.stored});
    }
    EXPECT_EQ(a->teardown(), 0);
    EXPECT_EQ(logs(), Log{});

    // The record itself, as the host renders it.
    auto b = sender("b", {}, 1);
    b->delivered.clear();
    EXPECT_EQ(b->routine(), JX_ROUTINE_MORE);
    ASSERT_EQ(b->delivered.size(), 1u);
    EXPECT_EQ(jx::host::blob_to_json(reinterpret_cast<const blob_attr *>(b->delivered[0].data())).dump(),
              R"([{"id":1,"time":1700000000,"date_iso_8601":"2023-11-14T22:13:20Z","source":"net0",)"
              R"("message":"link up"}])");
    b->teardown();
}

TEST_F(Events, SourcePatternsAreLikeTestsJoinedWithOr) {
    db_->exec("INSERT INTO events(source) VALUES ('net0'), ('disk'), ('NET1'), ('net_x'), ('it''s'), ('netxx');");
    struct Case {
        std::vector<std::string> sources;
        Ids ids;
    };
    const Case cases[] = {
        {{"net%"}, {1, 3, 4, 6}},    // case-insensitive for ASCII
        {{"net_"}, {1, 3}},          // _ is one character
        {{"disk", "it's"}, {2, 5}},  // bound, never pasted into SQL
        {{"nothing"}, {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        auto inst = sender("s" + std::to_string(n++), c.sources, 100);
        auto [result, ids] = call(*inst);
        EXPECT_EQ(ids, c.ids) << c.sources[0];
        EXPECT_EQ(result, c.ids.empty() ? JX_ROUTINE_NOTHING : JX_ROUTINE_DONE);
        inst->teardown();
    }
    EXPECT_EQ(logs(), Log{});
}

// Progress is 64-bit in sent_id_table; jx_count_rows counts from a 32-bit id.
TEST_F(Events, IdsPastTheCountsRangeStopDeliveryWithAnError) {
    db_->exec("INSERT INTO events(id, source) VALUES (2147483647, 'a'), (2147483648, 'b');");
    auto a = sender("a");
    EXPECT_EQ(call(*a), (std::pair<int, Ids>{JX_ROUTINE_MORE, {2147483647}}));
    a->status(0);
    EXPECT_EQ(call(*a), (std::pair<int, Ids>{JX_ROUTINE_NOTHING, {}}));
    EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "events: event id 2147483648 is past 2147483647\n"}}));
    a->teardown();

    db_->exec("UPDATE sent_id_table SET last_sent_id = 2147483648;");
    auto again = sender("a");
    EXPECT_EQ(call(*again), (std::pair<int, Ids>{JX_ROUTINE_NOTHING, {}}));
    EXPECT_EQ(logs(),
              (Log{{JX_LOG_ERROR, "events: sender 'a': stored id 2147483648 is not an id from 0 to 2147483647\n"}}));
    again->teardown();
}

// A blob's lengths have 24 bits: an event that cannot fit stops delivery
// before it, never skipped, never cut.
TEST_F(Events, AnEventTooLargeForABlobStopsDeliveryWithAnError) {
    db_->exec(
        "INSERT INTO events(source, message) VALUES ('a', 'small'), ('b', hex(zeroblob(9 << 19))),"
        " ('c', 'after');");
    auto a = sender("a", {}, 3);
    EXPECT_EQ(call(*a), (std::pair<int, Ids>{JX_ROUTINE_MORE, {1}}));
    a->status(0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(call(*a), (std::pair<int, Ids>{JX_ROUTINE_NOTHING, {}}));
        EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "events: event 2 is too large for a blob\n"}}));
    }
    EXPECT_EQ(progress(), std::vector<std::string>{"a|1"});
    a->teardown();
}

TEST_F(Events, AMissingTableIsAnErrorEveryCall) {
    db_->exec("DROP TABLE events;");
    auto a = sender("a");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(call(*a), (std::pair<int, Ids>{JX_ROUTINE_NOTHING, {}}));
        EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "events: cannot query table 'events': no such table: events\n"}}));
    }
    a->teardown();
}

// Loading a plugin that links jx_input_opcua.so registers the OPC UA plugin
// too; each library's descriptor stays its own.
TEST(EventsLoad, EachLibraryGetsItsOwnDescriptor) {
    EXPECT_STREQ(events_plugin().desc->name, "events");
    EXPECT_STREQ(plugin_under_test().desc->name, "opcua");
    EXPECT_STREQ(events_plugin().desc->name, "events");
}

}  // namespace
}  // namespace jx::test
