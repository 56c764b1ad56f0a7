// A call's read, second stage: the rows of the plan's data query into the
// blob, until one named end.
#include <algorithm>

#include "blob_growth.h"
#include "layout_check.h"
#include "opcua_facts.h"
#include "opcua_priv.h"
#include "read_stages.h"
#include "record_blob.h"
#include "waiting_rows.h"

namespace {

// Ids travel as 32-bit values and the next read starts after the last one.
constexpr int64_t kLastCarriedId = OPCUA_LAST_CARRIED_ID;
static_assert(kLastCarriedId == INT32_MAX - 1, "an id and the one after it fit in 32 bits");
// A record whose data a call does not read only to learn that it waits.
constexpr size_t kLargeRecord = size_t{64} * 1024;
constexpr size_t kPresizeSlack = 512;

enum class id_check { OK, NOT_CARRIED, NOT_ASCENDING };

// A real is an integer when SQLite writes it as digits and ".0". Told from
// that text: the plugin does no floating-point arithmetic, as the device
// may have no FPU.
bool integral_real(const char *text) {
    if (!text) return false;
    if (*text == '-') text++;
    const char *digits = text;
    while (*text >= '0' && *text <= '9') text++;
    return text != digits && text[0] == '.' && text[1] == '0' && text[2] == '\0';
}

// Only an integer from 1 to kLastCarriedId can be carried: any other would
// be read as some other number (text as its leading digits, a large id as
// its low 32 bits) and move progress anywhere, even back. Within a read ids
// rise strictly: a row whose id is not above the one before would be
// passed over by the next read, which goes on after the higher one.
id_check check_id(sqlite3_stmt *stmt, int32_t before, int32_t *out) {
    int type = sqlite3_column_type(stmt, COL_ID);  // before anything converts it
    if (type != SQLITE_INTEGER &&
        (type != SQLITE_FLOAT || !integral_real(reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID)))))
        return id_check::NOT_CARRIED;
    int64_t id = sqlite3_column_int64(stmt, COL_ID);
    if (id < 1 || id > kLastCarriedId) return id_check::NOT_CARRIED;
    if (id <= before) return id_check::NOT_ASCENDING;
    *out = static_cast<int32_t>(id);
    return id_check::OK;
}

// Whether the row's id is at or below `after`, where a read stepping from
// below it goes on: an integer, or a real below it or equal to it (the one
// sort of real carried, told by its text as check_id does).
bool at_or_below(sqlite3_stmt *stmt, int32_t after) {
    int type = sqlite3_column_type(stmt, COL_ID);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;  // texts and blobs sort above numbers
    int64_t id = sqlite3_column_int64(stmt, COL_ID);                   // a real truncated toward 0
    if (type == SQLITE_INTEGER || id < after) return id <= after;
    return id == after && integral_real(reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID)));
}

// The row a read's budget stopped at, which the filter did not examine:
// every row before it was. Past the window it ends the window, as SQLite's
// test of the window's end would have.
void stop_at_budget(read_fill *r, const read_plan &p, int32_t rows) {
    int32_t id = -1;
    // No two rows share an id where a budget applies: the rows it examined
    // hold ids at least as far as so many ids on.
    int64_t next = check_id(p.data, r->before, &id) == id_check::OK
                       ? id
                       : std::min(int64_t{p.step_from} + rows, kLastCarriedId) + 1;
    r->end = p.window_cut && next > p.end ? read_end::RAN_OUT : read_end::SPENT;
    if (r->end == read_end::SPENT) r->next_id = next;
    r->to = next - 1;
}

read_end stop_at(read_fill *r, id_check why, int32_t delivered) {
    r->bad =
        bad_row{why == id_check::NOT_ASCENDING ? bad_row::NOT_ASCENDING : bad_row::NOT_CARRIED, r->before, delivered};
    return read_end::BAD_ID;
}

// Storage for as many records as the first one as may go into the blob,
// taken at once, up to what a blob may hold: growing by doubling copies the
// blob many times over (large records: their megabytes again at each
// doubling), and passes through more storage at its peak, the old and the
// new. The ids after `after` bound the rows. A failure leaves the growth to
// the adds.
void presize(blob_buf *buf, sqlite3_stmt *row, int32_t capacity, const table_facts &f, int32_t after) {
    int64_t rows = capacity;
    if (f.newest_known && f.newest - after < rows) rows = f.newest - after;
    if (rows <= 1) return;
    // Before the first record goes in, so that its bytes are not copied.
    size_t room = opcua_row_room(row, true);
    // With the root's header and the room the last add keeps for the
    // host's dates.
    auto n = static_cast<size_t>(rows);
    size_t want = room > (kOpcuaBlobMost - kPresizeSlack) / n ? kOpcuaBlobMost : room * n + kPresizeSlack;
    auto have = static_cast<size_t>(buf->buflen);
    if (want <= have) return;
    blob_attr *head = buf->head;  // kept by a growth that fails
    if (!blob_buf_grow(buf, static_cast<int>(want - have)) && !buf->head) buf->head = head;
}

// At a full blob in array mode, whether more wait can be known without
// the next row's data: from the newest id, or for large records from the
// waiting rows. True with r->end set when the fill ends; false: the row
// after the blob is read. A table-mode blob is full at its one record.
bool ends_at_capacity(read_fill *r, const read_plan &p, const table_facts &f, size_t largest) {
    r->end = read_end::FULL;
    if (!p.nested) return true;  // table mode answers
    if (p.newest_tells) {
        r->more = f.newest > r->before;
        if (!r->more) r->end = read_end::RAN_OUT;
        return true;
    }
    if (largest <= kLargeRecord) return false;
    waiting_count w = opcua_waiting_after(p.waiting, r->before, p.end, 1, true);
    r->more = !w.failed && w.count > 0;
    r->next_id = w.first;
    if (!w.failed && w.count == 0) r->end = read_end::RAN_OUT;
    return true;
}

// Whether the next record may not fit what is left, known before its data
// is read: true with r->end set when the fill ends before it.
bool ends_before_next(read_fill *r, const read_plan &p, const blob_buf *buf, size_t largest) {
    if (opcua_blob_has_room(buf, 2 * largest)) return false;
    waiting_count w = opcua_waiting_after(p.waiting, r->before, p.end, 1, p.nested);
    if (!w.failed && w.count > 0 && opcua_blob_has_room(buf, w.first_room)) return false;
    r->end = w.failed ? read_end::FAILED : w.count == 0 ? read_end::RAN_OUT : read_end::NO_ROOM;
    if (r->end == read_end::NO_ROOM) r->next_id = w.first;
    return true;
}

}  // namespace

read_fill opcua_fill_batch(opcua_priv *priv, const read_plan &p, const table_facts &f, blob_buf *buf) {
    // Grows only through opcua_blob_grow, so that no blob handed over can
    // state a length other than its extent.
    opcua_blob_buf_init(buf, static_cast<int>(priv->blob_type));
    read_fill r{read_end::RAN_OUT, 0, -1, p.after, -1, p.end, false, {}};
    size_t largest = 0;             // the most room a record of this call took
    size_t length_before_last = 0;  // the blob's length before its last record
    int32_t id_before_last = -1;
    for (;;) {
        if (r.rows == p.capacity ? ends_at_capacity(&r, p, f, largest)
                                 : r.rows > 0 && ends_before_next(&r, p, buf, largest))
            return r;
        int step = sqlite3_step(p.data);
        if (step != SQLITE_ROW) {
            r.end = step == SQLITE_DONE ? read_end::RAN_OUT : read_end::FAILED;
            if (p.budget_ends) r.to = f.newest;  // it examined rows past the window to the table's end
            return r;
        }
        const name_match &m = priv->session->match;
        if (m.stopped) {
            stop_at_budget(&r, p, m.rows);
            return r;
        }
        if (r.rows == 0 && !opcua_layout_holds(priv, p.data)) {
            r.end = read_end::REFUSED;
            return r;
        }
        // A restarted read steps over the rows up to where it goes on.
        if (p.step_from < p.after && r.before == p.after && at_or_below(p.data, p.after)) continue;
        int32_t id = -1;
        id_check check = check_id(p.data, r.before, &id);
        if (check == id_check::NOT_ASCENDING && r.rows > 0) {
            // Progress cannot tell two rows of one id apart: the record
            // added under it goes back, and delivery stops before both.
            opcua_blob_cut(buf, length_before_last);
            r.rows--;
            r.last_id = id_before_last;
            r.end = stop_at(&r, check, id_before_last);
            return r;
        }
        if (r.rows == p.capacity) {
            r.more = true;
            if (check == id_check::OK) r.next_id = id;
            r.end = read_end::FULL;
            return r;
        }
        if (check != id_check::OK) {
            r.end = stop_at(&r, check, r.before);
            return r;
        }
        if (r.rows == 0 && p.nested && buf->head) presize(buf, p.data, p.capacity, f, p.after);
        length_before_last = opcua_blob_length(buf);
        id_before_last = r.before;
        // A record that cannot be added whole is left out, never handed
        // over half-built; it waits for the next call.
        if (!buf->head || !opcua_add_record(buf, p.data, p.nested)) {
            r.next_id = id;
            r.end = r.rows == 0 ? read_end::UNADDABLE : read_end::NO_ROOM;
            return r;
        }
        size_t room = opcua_blob_length(buf) - length_before_last;
        if (room > largest) largest = room;
        priv->session->match.units += kRecordUnits;  // counted where a budget applies
        r.rows++;
        r.last_id = id;
        r.before = id;
    }
}
