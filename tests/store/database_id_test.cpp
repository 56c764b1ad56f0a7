// jx_get_db_id: the first group of the metadata fingerprint as a number.
#include "database.h"
#include "jx_helpers.h"
#include "log_lines.h"

namespace jx::test::store {
namespace {

// Runs jx_get_db_id against small databases built from SQL text and checks the returned number
// together with the log lines. The id is read from the hex digits in front of the first dash. A
// result of 0 means that no id was found, and the log tells a malformed fingerprint from a table,
// column or row that is absent, which stays silent. logs() hands over the lines since its last
// call, so each case starts with an empty log.
class DatabaseId : public LoggingTest {};

// A metadata table whose one row holds the SQL expression as fingerprint.
std::string metadata(const std::string &expr) {
    // expr goes in unquoted so that a case can store NULL or a cast of raw bytes; fingerprint()
    // adds the quotes for plain text.
    return "CREATE TABLE metadata(fingerprint TEXT); INSERT INTO metadata VALUES (" + expr + ");";
}
std::string fingerprint(const std::string &text) { return metadata("'" + text + "'"); }

TEST_F(DatabaseId, FingerprintsAndTheirIds) {
    const Log kInvalidUuid{{JX_LOG_ERROR, "Invalid UUID\n"}};
    const Log kInvalidId{{JX_LOG_ERROR, "Invalid database ID\n"}};
    struct Case {
        const char *what;
        std::string setup;
        uint64_t id;
        Log log;
    };
    // At most eight digits count: "abc-..." gives 0xABC, and 36 digits without a dash give the
    // first eight, 0x01234567. The malformed groups mostly sit in texts of exactly 36 characters,
    // so it is the digit check and not the length check that refuses them.
    const Case cases[] = {
        {"mixed-case first group", fingerprint("1a2B3c4D-1111-2222-3333-444455556666"), 0x1A2B3C4D, {}},
        {"largest first group", fingerprint("ffffFFFF-1111-2222-3333-444455556666"), 0xFFFFFFFF, {}},
        {"eight zeros", fingerprint("00000000-1111-2222-3333-444455556666"), 0, kInvalidUuid},
        {"leading dash", fingerprint("-1a2b3c4-1111-2222-3333-444455556666"), 0, kInvalidUuid},
        {"short first group", fingerprint("abc-1a2b3c4d-2222-3333-4444555566667"), 0xABC, {}},
        {"no dash at all", fingerprint("012345670123456701234567012345670123"), 0x01234567, {}},
        {"'g' in the first group", fingerprint("1a2b3g4d-1111-2222-3333-444455556666"), 0, kInvalidUuid},
        {"'g' after the first dash", fingerprint("1a2b-g4d-1111-2222-3333-44445555666g"), 0x1A2B, {}},
        {"longer than a UUID", fingerprint("1a2b3c4d-1111-2222-3333-444455556666-extra"), 0x1A2B3C4D, {}},
        {"35 characters", fingerprint("1a2b3c4d-1111-2222-3333-44445555666"), 0, kInvalidId},
        {"empty text", fingerprint(""), 0, kInvalidId},
        {"braces", fingerprint("{1a2b3c4d-1111-2222-3333-444455556666}"), 0, kInvalidUuid},
        {"byte above 0x7f", metadata("CAST(X'31E9' AS TEXT) || '2b3c4d-1111-2222-3333-444455556666'"), 0, kInvalidUuid},
        {"NULL fingerprint", metadata("NULL"), 0, {{JX_LOG_ERROR, "Failed to retrieve database ID\n"}}},
        {"no metadata table", "CREATE TABLE other(x);", 0, {}},
        {"empty metadata table", "CREATE TABLE metadata(fingerprint TEXT);", 0, {}},
        {"no fingerprint column", "CREATE TABLE metadata(x); INSERT INTO metadata VALUES (1);", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Db db(c.setup);
        EXPECT_EQ(jx_get_db_id(db.get()), c.id);
        EXPECT_EQ(logs(), c.log);
        // With a null second argument sqlite3_next_stmt returns the connection's first statement,
        // so null proves that none is left.
        EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr) << "a statement was left unfinalized";
    }
}

// The fingerprints differ only in their eighth digit: 0xA can come only from the row inserted
// first.
TEST_F(DatabaseId, FirstRowDecides) {
    Db db(fingerprint("0000000a-1111-2222-3333-444455556666") +
          "INSERT INTO metadata VALUES ('0000000b-1111-2222-3333-444455556666');");
    EXPECT_EQ(jx_get_db_id(db.get()), 0xAu);
    EXPECT_EQ(logs(), Log{});
}

}  // namespace
}  // namespace jx::test::store
