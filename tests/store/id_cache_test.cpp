// The ID cache file: 16 bytes, database id then last sent id, big-endian.
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "store_test_util.h"

namespace {

using st::Bytes;
using st::logs;
using Logs = st::Logs;

class IdCache : public st::StoreTest {};

// The record as it must appear in the file, built byte by byte.
Bytes record(uint64_t db_id, uint64_t last_sent_id) {
    Bytes out;
    for (uint64_t v : {db_id, last_sent_id})
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kReadFailed = "4 Failed to read last sent id from file\n";
std::string read_failed(const std::string &path) {
    return "4 Failed to read last sent id from file '" + path + "'\n";
}
std::string open_failed(const std::string &path, const char *error) {
    return "4 Failed to open file '" + path + "': " + error + "\n";
}
std::string write_failed(const std::string &path) { return "4 Failed to write last sent id to file " + path + "\n"; }

TEST_F(IdCache, WrittenRecordsHaveTheFixedByteOrderAndReadBack) {
    st::TempDir tmp;
    const std::string path = tmp.path("cache");
    struct Case {
        uint64_t db_id;
        int64_t last_sent_id;
        Bytes bytes;
    };
    const Case cases[] = {
        {1, 42, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A}},
        {0x0102030405060708, INT64_MIN, {1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0xF0E0D0C0B0A09080, 0x1122334455667788,
         {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {UINT64_MAX, -1, Bytes(16, 0xFF)},
        {0, 0, Bytes(16, 0)},
    };
    // Writing truncates whatever was there.
    st::write_file(path, Bytes(40, 0x5A));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.db_id);
        EXPECT_EQ(jx_write_id_cache(path.c_str(), c.db_id, c.last_sent_id), 0);
        EXPECT_EQ(st::read_file(path), c.bytes);
        uint64_t db_id = 3;
        int64_t last = 3;
        EXPECT_EQ(jx_read_id_cache(path.c_str(), &db_id, &last), 0);
        EXPECT_EQ(db_id, c.db_id);
        EXPECT_EQ(last, c.last_sent_id);
    }
    EXPECT_EQ(logs(), Logs{});
}

TEST_F(IdCache, InitCreatesAMissingFileWithTheIdAndZero) {
    st::TempDir tmp;
    // Database id 0 is stored and compared like any other.
    for (uint64_t id : {uint64_t{0x1A2B3C4D}, uint64_t{0}}) {
        const std::string path = tmp.path("cache-" + std::to_string(id));
        EXPECT_EQ(jx_init_id_cache(path.c_str(), id), 0);
        EXPECT_EQ(logs(), Logs{"1 Cache file '" + path + "' does not exist. Creating.\n"});
        EXPECT_EQ(st::read_file(path), record(id, 0));
        EXPECT_EQ(jx_init_id_cache(path.c_str(), id), 0);
        EXPECT_EQ(logs(), Logs{});
    }
}

TEST_F(IdCache, InitLeavesAMatchingFileUnwrittenAndResetsAnother) {
    st::TempDir tmp;
    const std::string path = tmp.path("cache");
    const Bytes tail = {'t', 'a', 'i', 'l'};
    st::write_file(path, record(0xABC, 99) + tail);
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);

    EXPECT_EQ(jx_init_id_cache(path.c_str(), 0xABC), 0);
    EXPECT_EQ(logs(), Logs{});
    EXPECT_EQ(st::read_file(path), record(0xABC, 99) + tail);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1000) << "the file was written";

    // Another id: reset in place, later bytes kept.
    EXPECT_EQ(jx_init_id_cache(path.c_str(), 0xABD), 0);
    EXPECT_EQ(logs(), Logs{"1 Database file has been modified. Fixing cache file '" + path + "'\n"});
    EXPECT_EQ(st::read_file(path), record(0xABD, 0) + tail);
}

// Files of 0 to 20 bytes: readers need 16 and ignore the rest; updating the
// last sent id writes bytes 8 to 15 and keeps the others.
TEST_F(IdCache, FileSizes) {
    st::TempDir tmp;
    Bytes pattern;
    for (uint8_t i = 1; i <= 20; ++i) pattern.push_back(i);
    const uint64_t stored_id = 0x0102030405060708;
    for (size_t size = 0; size <= pattern.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string path = tmp.path("cache-" + std::to_string(size));
        const Bytes content(pattern.begin(), pattern.begin() + static_cast<ptrdiff_t>(size));
        st::write_file(path, content);
        const bool whole = size >= 16;
        const Logs read_failure = whole ? Logs{} : Logs{kReadFailed, read_failed(path)};

        uint64_t db_id = 77;
        int64_t last = 77;
        EXPECT_EQ(jx_read_id_cache(path.c_str(), &db_id, &last), whole ? 0 : 1);
        EXPECT_EQ(db_id, whole ? stored_id : 77);
        EXPECT_EQ(last, whole ? 0x090A0B0C0D0E0F10 : 77);
        EXPECT_EQ(logs(), read_failure);

        // With the stored id a whole file is left alone; a short one is
        // reported and left as it is, never repaired.
        EXPECT_EQ(jx_init_id_cache(path.c_str(), stored_id), whole ? 0 : 1);
        EXPECT_EQ(logs(), read_failure);
        EXPECT_EQ(st::read_file(path), content);

        EXPECT_EQ(jx_update_id_cache(path.c_str(), 5), 0);
        EXPECT_EQ(logs(), Logs{});
        Bytes expected(content.begin(), content.begin() + static_cast<ptrdiff_t>(std::min<size_t>(size, 8)));
        expected.resize(8, 0);
        expected = expected + Bytes{0, 0, 0, 0, 0, 0, 0, 5};
        if (size > 16) expected.insert(expected.end(), content.begin() + 16, content.end());
        EXPECT_EQ(st::read_file(path), expected);
    }
}

TEST_F(IdCache, UpdateSignExtendsTheLastSentId) {
    st::TempDir tmp;
    const std::string path = tmp.path("cache");
    ASSERT_EQ(jx_write_id_cache(path.c_str(), 7, 1234567890123), 0);
    struct Case {
        int32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {-1, Bytes(8, 0xFF)},
        {5, {0, 0, 0, 0, 0, 0, 0, 5}},
        {INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}},
        {INT32_MAX, {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(jx_update_id_cache(path.c_str(), c.value), 0);
        EXPECT_EQ(st::read_file(path), Bytes({0, 0, 0, 0, 0, 0, 0, 7}) + c.bytes);
        uint64_t db_id = 0;
        int64_t last = 0;
        EXPECT_EQ(jx_read_id_cache(path.c_str(), &db_id, &last), 0);
        EXPECT_EQ(db_id, 7u);
        EXPECT_EQ(last, c.value);
    }
    EXPECT_EQ(logs(), Logs{});
}

TEST_F(IdCache, FilesThatCannotBeOpened) {
    st::TempDir tmp;
    const std::string missing = tmp.path("missing");
    const std::string in_missing_dir = tmp.path("no-dir/cache");
    const std::string dir = tmp.dir();
    uint64_t db_id = 77;
    int64_t last = 77;
    struct Case {
        const char *what;
        std::function<int()> call;
        Logs log;
    };
    const Case cases[] = {
        {"read: missing", [&] { return jx_read_id_cache(missing.c_str(), &db_id, &last); },
         {"4 Failed to open file " + missing + ": No such file or directory\n"}},
        {"update: missing", [&] { return jx_update_id_cache(missing.c_str(), 1); },
         {open_failed(missing, "No such file or directory")}},
        {"write: no directory", [&] { return jx_write_id_cache(in_missing_dir.c_str(), 1, 2); },
         {open_failed(in_missing_dir, "No such file or directory")}},
        {"init: no directory", [&] { return jx_init_id_cache(in_missing_dir.c_str(), 1); },
         {"1 Cache file '" + in_missing_dir + "' does not exist. Creating.\n",
          open_failed(in_missing_dir, "No such file or directory")}},
        // Only a missing file is created; any other error is reported.
        {"init: a directory", [&] { return jx_init_id_cache(dir.c_str(), 1); }, {open_failed(dir, "Is a directory")}},
        {"update: a directory", [&] { return jx_update_id_cache(dir.c_str(), 1); },
         {open_failed(dir, "Is a directory")}},
        {"read: a directory", [&] { return jx_read_id_cache(dir.c_str(), &db_id, &last); },
         {kReadFailed, read_failed(dir)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(logs(), c.log);
    }
    EXPECT_EQ(db_id, 77u);
    EXPECT_EQ(last, 77);
    EXPECT_FALSE(st::exists(missing));
    EXPECT_FALSE(st::exists(tmp.path("no-dir")));
}

TEST_F(IdCache, FileTheProcessMayOnlyRead) {
    st::TempDir tmp;
    const Bytes content = record(0xABC, 42);
    st::write_file(tmp.path("cache"), content);
    ASSERT_EQ(chmod(tmp.path("cache").c_str(), 0444), 0);

    std::string failure = st::in_unprivileged_child(tmp.dir(), [] {
        std::string out;
        const Logs refused{open_failed("cache", "Permission denied")};
        // Even with the stored id, init needs to open the file for writing.
        out += st::differ("init", jx_init_id_cache("cache", 0xABC), 1);
        out += st::differ("init log", logs(), refused);
        out += st::differ("update", jx_update_id_cache("cache", 1), 1);
        out += st::differ("update log", logs(), refused);
        out += st::differ("write", jx_write_id_cache("cache", 1, 1), 1);
        out += st::differ("write log", logs(), refused);
        uint64_t db_id = 0;
        int64_t last = 0;
        out += st::differ("read", jx_read_id_cache("cache", &db_id, &last), 0);
        out += st::differ("db id", db_id, uint64_t{0xABC});
        out += st::differ("last sent id", last, int64_t{42});
        out += st::differ("read log", logs(), Logs{});
        return out;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(st::read_file(tmp.path("cache")), content);
}

// A write that stdio accepted into its buffer but that never reached the
// file is a failed write.
TEST_F(IdCache, WritesThatDoNotReachTheFileFail) {
    const std::string full = "/dev/full";
    if (!st::exists(full)) GTEST_SKIP() << full << " is needed to make writes fail";
    EXPECT_EQ(jx_write_id_cache(full.c_str(), 1, 2), 1);
    EXPECT_EQ(logs(), (Logs{"4 Failed to update ID cache\n", write_failed(full)}));
    EXPECT_EQ(jx_update_id_cache(full.c_str(), 2), 1);
    EXPECT_EQ(logs(), Logs{write_failed(full)});
    // It reads as zeros, so another id makes init reset it.
    EXPECT_EQ(jx_init_id_cache(full.c_str(), 5), 1);
    EXPECT_EQ(logs(), (Logs{"1 Database file has been modified. Fixing cache file '" + full + "'\n",
                            "4 Failed to update ID cache\n", write_failed(full)}));
}

}  // namespace
