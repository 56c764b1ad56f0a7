// The ID cache file: 16 bytes, database id then last sent id, big-endian.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "files.h"
#include "jx_helpers.h"
#include "log_lines.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace jx::test::store {
namespace {

// Exercises the four cache functions (init, read, write, update) on real files and compares return
// codes, log lines and raw file bytes. Write replaces the whole file, update touches only the last
// sent id, and init creates a missing file or resets one that belongs to another database.
// Expected contents are built independently with record() and operator+, so a mistake shared by
// reader and writer still shows. Later tests cover short files, paths that cannot be opened,
// missing permissions and a full device. Each logs() call empties the log for the next check.
class IdCache : public LoggingTest {};

// The record as it must appear in the file, built byte by byte.
Bytes record(uint64_t db_id, uint64_t last_sent_id) {
    // Shifting by 56 first puts the most significant byte in front, whatever the byte order of the
    // machine: record(0xABC, 0) has 0x0A and 0xBC at offsets 6 and 7 and zeros elsewhere.
    Bytes out;
    for (uint64_t v : {db_id, last_sent_id})
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

Bytes operator+(Bytes a, const Bytes &b) {
    // The left operand is a copy, so appending to it changes neither argument.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A failed read logs two lines in this order: this one without a path, then the one from
// read_failed().
const LogLine kReadFailed{JX_LOG_ERROR, "Failed to read last sent id from file\n"};
LogLine read_failed(const std::string &path) {
    return {JX_LOG_ERROR, "Failed to read last sent id from file '" + path + "'\n"};
}
// Fits the messages of init, write and update, which quote the path. jx_read_id_cache logs it
// without quotes, so the test for a missing file spells that line out.
LogLine open_failed(const std::string &path, const char *error) {
    return {JX_LOG_ERROR, "Failed to open file '" + path + "': " + error + "\n"};
}
// Here the path stands without quotes, unlike in read_failed().
LogLine write_failed(const std::string &path) {
    return {JX_LOG_ERROR, "Failed to write last sent id to file " + path + "\n"};
}

TEST_F(IdCache, WrittenRecordsHaveTheFixedByteOrderAndReadBack) {
    TempDir tmp;
    const std::string path = tmp.path("cache");
    struct Case {
        uint64_t db_id;
        int64_t last_sent_id;
        Bytes bytes;
    };
    // The values make order and sign visible: 42 ends in 0x2A, INT64_MIN sets just the top bit and
    // so puts 0x80 at offset 8, and -1 fills its half with 0xFF.
    const Case cases[] = {
        {1, 42, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A}},
        {0x0102030405060708, INT64_MIN, {1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0xF0E0D0C0B0A09080,
         0x1122334455667788,
         {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {UINT64_MAX, -1, Bytes(16, 0xFF)},
        {0, 0, Bytes(16, 0)},
    };
    // Writing truncates whatever was there.
    write_file(path, Bytes(40, 0x5A));
    // The cases share one path, so each write has to replace the record before it and leave
    // exactly 16 bytes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.db_id);
        EXPECT_EQ(jx_write_id_cache(path.c_str(), c.db_id, c.last_sent_id), 0);
        EXPECT_EQ(read_file(path), c.bytes);
        // 3 occurs in none of the cases, so a read that stored nothing would be noticed.
        uint64_t db_id = 3;
        int64_t last = 3;
        EXPECT_EQ(jx_read_id_cache(path.c_str(), &db_id, &last), 0);
        EXPECT_EQ(db_id, c.db_id);
        EXPECT_EQ(last, c.last_sent_id);
    }
    EXPECT_EQ(logs(), Log{});
}

TEST_F(IdCache, InitCreatesAMissingFileWithTheIdAndZero) {
    TempDir tmp;
    // Database id 0 is stored and compared like any other.
    for (uint64_t id : {uint64_t{0x1A2B3C4D}, uint64_t{0}}) {
        // A path per id makes sure that the first init finds no file.
        const std::string path = tmp.path("cache-" + std::to_string(id));
        EXPECT_EQ(jx_init_id_cache(path.c_str(), id), 0);
        EXPECT_EQ(logs(), (Log{{JX_LOG_NOTICE, "Cache file '" + path + "' does not exist. Creating.\n"}}));
        EXPECT_EQ(read_file(path), record(id, 0));
        // The second init finds its own id and stays silent. For id 0 this shows that a stored
        // zero is not mistaken for a missing id.
        EXPECT_EQ(jx_init_id_cache(path.c_str(), id), 0);
        EXPECT_EQ(logs(), Log{});
    }
}

TEST_F(IdCache, InitLeavesAMatchingFileUnwrittenAndResetsAnother) {
    TempDir tmp;
    const std::string path = tmp.path("cache");
    const Bytes tail = {'t', 'a', 'i', 'l'};
    write_file(path, record(0xABC, 99) + tail);
    // Sets access and modification time to 1000 seconds after the epoch; a later write would move
    // the modification time to the present.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);

    EXPECT_EQ(jx_init_id_cache(path.c_str(), 0xABC), 0);
    EXPECT_EQ(logs(), Log{});
    EXPECT_EQ(read_file(path), record(0xABC, 99) + tail);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // The bytes alone could not reveal a rewrite with the same contents, but the time stamp does.
    EXPECT_EQ(sb.st_mtime, 1000) << "the file was written";

    // Another id: reset in place, later bytes kept.
    EXPECT_EQ(jx_init_id_cache(path.c_str(), 0xABD), 0);
    EXPECT_EQ(logs(), (Log{{JX_LOG_NOTICE, "Database file has been modified. Fixing cache file '" + path + "'\n"}}));
    // The sent id 99 belonged to the other database and drops to 0. The surviving tail shows that
    // init does not truncate here, while jx_write_id_cache does.
    EXPECT_EQ(read_file(path), record(0xABD, 0) + tail);
}

// Files of 0 to 20 bytes: readers need 16 and ignore the rest; updating the
// last sent id writes bytes 8 to 15 and keeps the others.
TEST_F(IdCache, FileSizes) {
    TempDir tmp;
    Bytes pattern;
    // Each byte is its offset plus one, so a misplaced byte stands out. The first eight read as
    // stored_id, the next eight as 0x090A0B0C0D0E0F10.
    for (uint8_t i = 1; i <= 20; ++i) pattern.push_back(i);
    const uint64_t stored_id = 0x0102030405060708;
    for (size_t size = 0; size <= pattern.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string path = tmp.path("cache-" + std::to_string(size));
        const Bytes content(pattern.begin(), pattern.begin() + static_cast<ptrdiff_t>(size));
        write_file(path, content);
        const bool whole = size >= 16;
        const Log read_failure = whole ? Log{} : Log{kReadFailed, read_failed(path)};

        // 77 must survive a read of fewer than 16 bytes: both outputs are set together or not at
        // all, even when the first eight bytes are there.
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
        EXPECT_EQ(read_file(path), content);

        // Unlike read and init, update accepts a file of any size, even an empty one, and leaves
        // it at least 16 bytes long.
        EXPECT_EQ(jx_update_id_cache(path.c_str(), 5), 0);
        EXPECT_EQ(logs(), Log{});
        // With size 3 the bytes 1, 2, 3 are kept, offsets 3 to 7 become zeros and the new id
        // follows, 16 bytes in all. With size 12 the first eight stay and offsets 8 to 11 are
        // overwritten. With size 20 the last four bytes are kept as well.
        Bytes expected(content.begin(), content.begin() + static_cast<ptrdiff_t>(std::min<size_t>(size, 8)));
        expected.resize(8, 0);
        expected = expected + Bytes{0, 0, 0, 0, 0, 0, 0, 5};
        if (size > 16) expected.insert(expected.end(), content.begin() + 16, content.end());
        EXPECT_EQ(read_file(path), expected);
    }
}

TEST_F(IdCache, UpdateSignExtendsTheLastSentId) {
    TempDir tmp;
    const std::string path = tmp.path("cache");
    // This starting value needs more than 32 bits, so an update that wrote only the low half would
    // leave part of it behind.
    ASSERT_EQ(jx_write_id_cache(path.c_str(), 7, 1234567890123), 0);
    struct Case {
        int32_t value;
        Bytes bytes;
    };
    // The 32-bit value has to be widened with its sign: -1 becomes eight bytes of 0xFF, where zero
    // extension would store 4294967295. The 5 after it must clear those upper bytes again.
    const Case cases[] = {
        {-1, Bytes(8, 0xFF)},
        {5, {0, 0, 0, 0, 0, 0, 0, 5}},
        {INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}},
        {INT32_MAX, {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(jx_update_id_cache(path.c_str(), c.value), 0);
        EXPECT_EQ(read_file(path), Bytes({0, 0, 0, 0, 0, 0, 0, 7}) + c.bytes);
        uint64_t db_id = 0;
        int64_t last = 0;
        EXPECT_EQ(jx_read_id_cache(path.c_str(), &db_id, &last), 0);
        EXPECT_EQ(db_id, 7u);
        EXPECT_EQ(last, c.value);
    }
    EXPECT_EQ(logs(), Log{});
}

TEST_F(IdCache, FilesThatCannotBeOpened) {
    TempDir tmp;
    const std::string missing = tmp.path("missing");
    const std::string in_missing_dir = tmp.path("no-dir/cache");
    const std::string &dir = tmp.dir();
    uint64_t db_id = 77;
    int64_t last = 77;
    // The lambdas bring functions with different arguments into one loop. They capture by
    // reference, so the paths and both outputs have to outlive the table.
    struct Case {
        const char *what;
        std::function<int()> call;
        Log log;
    };
    // Linux lets a directory be opened for reading and fails only the read itself, hence the two
    // read lines for that case. Opening it for writing fails at once with "Is a directory". Init
    // in a missing directory first announces the creation, then reports that the open failed.
    const Case cases[] = {
        {"read: missing",
         [&] { return jx_read_id_cache(missing.c_str(), &db_id, &last); },
         {{JX_LOG_ERROR, "Failed to open file " + missing + ": No such file or directory\n"}}},
        {"update: missing",
         [&] { return jx_update_id_cache(missing.c_str(), 1); },
         {open_failed(missing, "No such file or directory")}},
        {"write: no directory",
         [&] { return jx_write_id_cache(in_missing_dir.c_str(), 1, 2); },
         {open_failed(in_missing_dir, "No such file or directory")}},
        {"init: no directory",
         [&] { return jx_init_id_cache(in_missing_dir.c_str(), 1); },
         {{JX_LOG_NOTICE, "Cache file '" + in_missing_dir + "' does not exist. Creating.\n"},
          open_failed(in_missing_dir, "No such file or directory")}},
        // Only a missing file is created; any other error is reported.
        {"init: a directory", [&] { return jx_init_id_cache(dir.c_str(), 1); }, {open_failed(dir, "Is a directory")}},
        {"update: a directory",
         [&] { return jx_update_id_cache(dir.c_str(), 1); },
         {open_failed(dir, "Is a directory")}},
        {"read: a directory",
         [&] { return jx_read_id_cache(dir.c_str(), &db_id, &last); },
         {kReadFailed, read_failed(dir)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(logs(), c.log);
    }
    // Neither failing read may have stored anything.
    EXPECT_EQ(db_id, 77u);
    EXPECT_EQ(last, 77);
    // An update does not create the file it cannot find.
    EXPECT_FALSE(exists(missing));
    EXPECT_FALSE(exists(tmp.path("no-dir")));
}

TEST_F(IdCache, FileTheProcessMayOnlyRead) {
    TempDir tmp;
    const Bytes content = record(0xABC, 42);
    write_file(tmp.path("cache"), content);
    // The mode is enforced only for a process without root's rights, so the calls run in a child.
    ASSERT_EQ(chmod(tmp.path("cache").c_str(), 0444), 0);

    // The child uses the relative name "cache", which therefore also appears in the log lines. It
    // returns its differences as text, empty when all agree.
    std::string failure = in_unprivileged_child(tmp.dir(), [] {
        std::string out;
        const Log refused{open_failed("cache", "Permission denied")};
        // Even with the stored id, init needs to open the file for writing.
        out += differ("init", jx_init_id_cache("cache", 0xABC), 1);
        out += differ("init log", logs(), refused);
        out += differ("update", jx_update_id_cache("cache", 1), 1);
        out += differ("update log", logs(), refused);
        out += differ("write", jx_write_id_cache("cache", 1, 1), 1);
        out += differ("write log", logs(), refused);
        // Reading is the one operation that needs no write permission, and it has to work after
        // the three refusals.
        uint64_t db_id = 0;
        int64_t last = 0;
        out += differ("read", jx_read_id_cache("cache", &db_id, &last), 0);
        out += differ("db id", db_id, uint64_t{0xABC});
        out += differ("last sent id", last, int64_t{42});
        out += differ("read log", logs(), Log{});
        return out;
    });
    EXPECT_EQ(failure, "");
    // The refused write must not have truncated the file either.
    EXPECT_EQ(read_file(tmp.path("cache")), content);
}

// A write that stdio accepted into its buffer but that never reached the
// file is a failed write.
TEST_F(IdCache, WritesThatDoNotReachTheFileFail) {
    // This device opens normally and reads as zeros, but each write to it fails for lack of space.
    // Buffered output meets that error only when it is flushed.
    const std::string full = "/dev/full";
    if (!exists(full)) GTEST_SKIP() << full << " is needed to make writes fail";
    EXPECT_EQ(jx_write_id_cache(full.c_str(), 1, 2), 1);
    EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "Failed to update ID cache\n"}, write_failed(full)}));
    // The update logs one line where the full write logs two.
    EXPECT_EQ(jx_update_id_cache(full.c_str(), 2), 1);
    EXPECT_EQ(logs(), Log{write_failed(full)});
    // It reads as zeros, so another id makes init reset it.
    EXPECT_EQ(jx_init_id_cache(full.c_str(), 5), 1);
    // The reset fails with the same two lines as jx_write_id_cache, after the notice that
    // announces it.
    EXPECT_EQ(logs(), (Log{{JX_LOG_NOTICE, "Database file has been modified. Fixing cache file '" + full + "'\n"},
                           {JX_LOG_ERROR, "Failed to update ID cache\n"},
                           write_failed(full)}));
}

}  // namespace
}  // namespace jx::test::store
