// Blobs at the 16 MiB edge. A root's 24-bit length states its extent, at
// most 0xfffffc bytes (a multiple of 4). At exactly 16 MiB libubox lets it
// wrap to 0, and a host would then be handed an empty or overrunning blob
// while the plugin counts its records as delivered. Every blob handed over
// here must state its true extent and carry exactly the records the plugin
// counts as handed over; records that do not fit wait, none is skipped.
//
// Each blob is checked on its stored bytes before anything renders it, with
// the checks that are safe on malformed input.
#include <cstdio>
#include <string>
#include <vector>

#include "blob_buf.h"
#include "blob_growth.h"
#include "collection_fixture.h"
#include "jx_blobmsg.h"

namespace {

using jx::test::Log;
using jx::test::collection::Database;

constexpr size_t kLargestExtent = 0xfffffc;

// One record as the stored bytes show it.
struct Record {
    std::string name;
    size_t data_len;
    bool operator==(const Record &o) const { return name == o.name && data_len == o.data_len; }
};

std::ostream &operator<<(std::ostream &os, const Record &r) { return os << r.name << "/" << r.data_len; }

// The attributes of one record: its name and the length of its data.
Record record_of(blob_attr *first, size_t len) {
    Record r{"?", 0};
    blob_attr *a;
    size_t rem = len;
    __blob_for_each_attr(a, first, rem) {
        EXPECT_TRUE(blobmsg_check_attr_len(a, true, rem));
        std::string name = blobmsg_name(a);
        if (name == "name") r.name = blobmsg_get_string(a);
        if (name == "data") r.data_len = blobmsg_data_len(a);
    }
    EXPECT_EQ(rem, 0u) << "attributes stop short of the record's end";
    return r;
}

// The records in one delivered blob (a copy of its stored length), checked
// to cover the stored extent exactly.
std::vector<Record> records_in(std::vector<uint8_t> bytes, bool array) {
    std::vector<Record> out;
    EXPECT_GE(bytes.size(), sizeof(blob_attr)) << "the root states less than its own header";
    if (bytes.size() < sizeof(blob_attr)) return out;
    auto *root = reinterpret_cast<blob_attr *>(bytes.data());
    EXPECT_EQ(bytes.size() % 4, 0u);
    if (!array) {
        out.push_back(record_of(static_cast<blob_attr *>(blob_data(root)), blob_len(root)));
        return out;
    }
    blob_attr *table;
    size_t rem = blob_len(root);
    __blob_for_each_attr(table, static_cast<blob_attr *>(blob_data(root)), rem) {
        EXPECT_TRUE(blobmsg_check_attr_len(table, false, rem));
        out.push_back(record_of(static_cast<blob_attr *>(blobmsg_data(table)), blobmsg_data_len(table)));
    }
    EXPECT_EQ(rem, 0u) << "records stop short of the root's end";
    return out;
}

std::string name_of(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", i);
    return name;
}

// Records named r001, r002, ... (names of one length, so that all records of
// one data size take the same room), all of one time, with the given sizes.
void add_records(const Database &db, const std::vector<size_t> &sizes) {
    std::string sql = "BEGIN;";
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string n = std::to_string(sizes[i]);
        sql += "INSERT INTO opcua_data(time, name, size, data) VALUES(1700000000, '" +
               name_of(static_cast<int>(i) + 1) + "', " + n + ", zeroblob(" + n + "));";
    }
    jx::test::exec_sql(db.path(), sql + "COMMIT;");
}

// A sender driven call by call, its blobs checked before they are rendered.
class Sender {
  public:
    Sender(const std::string &db, bool array) : inst_(jx::test::plugin_under_test(), "sender-1"), array_(array) {
        std::string error;
        EXPECT_TRUE(inst_.set("opcua_db", db, &error)) << error;
        EXPECT_TRUE(inst_.set("opcua_segments", "512", &error)) << error;
        if (!array) EXPECT_TRUE(inst_.set("opcua_object", "1", &error)) << error;
        EXPECT_EQ(inst_.format(), 0);
    }
    ~Sender() { inst_.teardown(); }

    struct Call {
        int result;
        std::vector<size_t> extents;  // the stored root length of each blob
        std::vector<Record> records;  // in all of them, in order
        Log log;
    };
    Call call() {
        jx::host::log_clear();
        inst_.delivered.clear();
        Call c;
        c.result = inst_.routine();
        c.log = jx::host::log_take();
        for (auto &bytes : inst_.delivered) {
            c.extents.push_back(bytes.size());
            for (Record &r : records_in(bytes, array_)) c.records.push_back(r);
        }
        return c;
    }
    void confirm() { inst_.status(0); }
    const opcua_priv &priv() { return *static_cast<const opcua_priv *>(inst_.priv()); }

  private:
    jx::host::Instance inst_;
    bool array_;
};

// The plugin's grower on its own, with the layer this program is built
// with: 12-byte values up to the edge. Real libubox on its own accepts the
// 1,398,101st, which ends at exactly 16 MiB, and its root then reads 0.
TEST(BlobLimit, GrowerStopsShortOf16MiB) {
    jx::test::BlobBuf buf;
    ASSERT_EQ(opcua_blob_buf_init(buf.get(), BLOBMSG_TYPE_TABLE), 0);
    const uint8_t byte = 7;
    size_t added = 0;
    while (added < 1398101 && blobmsg_add_field(buf.get(), BLOBMSG_TYPE_UNSPEC, "", &byte, 1) == 0) added++;
    EXPECT_EQ(added, 1398100u);
    EXPECT_EQ(blob_raw_len(buf->head), 4 + added * 12);
    EXPECT_LE(static_cast<size_t>(buf->buflen), kLargestExtent);
    EXPECT_EQ(static_cast<void *>(buf->head), buf->buf);
}

// The root length of a blob holding one record with 4 bytes of data.
size_t one_record_extent(bool array) {
    Database db;
    add_records(db, {4});
    Sender s(db.path(), array);
    Sender::Call c = s.call();
    EXPECT_EQ(c.extents.size(), 1u);
    return c.extents.empty() ? 0 : c.extents[0];
}

// Object mode: the largest record a blob can state is handed over whole; the
// next size up ends at exactly 16 MiB, is refused with its id, and blocks.
TEST(BlobLimit, SingleRecordAtTheEdge) {
    size_t fit = kLargestExtent - one_record_extent(false) + 4;  // the data that fills the root
    Database db;
    add_records(db, {fit, fit + 1, 4});
    Sender s(db.path(), false);

    Sender::Call first = s.call();
    EXPECT_NE(first.result, JX_ROUTINE_NOTHING);
    EXPECT_EQ(first.extents, std::vector<size_t>{kLargestExtent});
    EXPECT_EQ(first.records, (std::vector<Record>{{"r001", fit}}));
    EXPECT_EQ(s.priv().pending_id, 1);
    s.confirm();

    for (int i = 0; i < 2; i++) {
        Sender::Call c = s.call();
        EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
        EXPECT_TRUE(c.extents.empty()) << c.extents.at(0);
        EXPECT_EQ(c.log, (Log{{JX_LOG_ERROR,
                               "Record 2 cannot be added to a blob (out of memory or too large); "
                               "it is retried on the next call\n"}}));
        EXPECT_EQ(s.priv().pending_id, 1);
        EXPECT_EQ(s.priv().last_sent_id, 1);
    }
}

// Array mode: a batch of equal records whose last one ends exactly at the
// largest extent goes out whole; one whose last record would end at 16 MiB
// goes out without it. Either way the rest follows in the next call, in
// order, none skipped.
TEST(BlobLimit, FullBatchAtTheEdge) {
    struct Case {
        const char *what;
        size_t records;   // of one size, so that they end exactly at `end`
        size_t end;       // where the last of them ends
        size_t in_first;  // records in the first blob
    };
    const Case cases[] = {
        {"ends at the largest extent", 254, kLargestExtent, 254},
        {"ends at 16 MiB", 267, kLargestExtent + 4, 266},
    };
    size_t fixed = one_record_extent(true) - 4 - 4;  // a record's room besides its data
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t room = (c.end - 4) / c.records;
        ASSERT_EQ(room * c.records + 4, c.end);
        size_t data = room - fixed;
        ASSERT_EQ(data % 4, 0u);
        std::vector<size_t> sizes(c.records + 2, data);
        Database db;
        add_records(db, sizes);
        Sender s(db.path(), true);

        std::vector<Record> all;
        for (size_t i = 0; i < sizes.size(); i++) all.push_back({name_of(static_cast<int>(i) + 1), data});
        std::vector<Record> seen;
        Sender::Call first = s.call();
        EXPECT_EQ(first.result, JX_ROUTINE_MORE);
        EXPECT_EQ(first.extents, std::vector<size_t>{4 + c.in_first * room});
        EXPECT_EQ(first.records.size(), c.in_first);
        EXPECT_EQ(s.priv().pending_id, static_cast<int32_t>(first.records.size()));
        seen = first.records;
        s.confirm();
        Sender::Call second = s.call();
        EXPECT_EQ(second.result, JX_ROUTINE_DONE);
        EXPECT_EQ(second.extents.size(), 1u);
        seen.insert(seen.end(), second.records.begin(), second.records.end());
        s.confirm();
        EXPECT_EQ(seen, all);
        EXPECT_EQ(s.priv().last_sent_id, static_cast<int32_t>(all.size()));
        EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
    }
}

}  // namespace
