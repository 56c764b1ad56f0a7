/*
 * Builds the one-line progress text of a run from per-sender delivery counts and the number of
 * records that still wait in each sender's database. text() pairs entries with counts by index, so
 * senders must be added in the order in which their counts are passed. For each pair part() stores
 * a sample for the rate, then asks waiting(), which goes to the database through probe() about
 * once a second and in between subtracts what was delivered since. The samples and the last
 * probe's result live in the Entry, so the times passed in must not go backwards.
 */
#include "progress_view.h"

#include <cstdio>

#include "db_probe.h"
#include "message_text.h"

namespace jx::host {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::seconds(1);
// A filtered sender's waiting records are counted at each look when at most
// this many follow its progress: a short walk of the table's key.
constexpr int64_t kFilterCountMax = 20000;

}  // namespace

// The largest unit is not padded and the smaller ones are: 59 gives "59s", 125 gives "2:05" and
// 3725 gives "1:02:05".
std::string duration_text(int64_t s) {
    char buf[32];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

void ProgressView::add_sender(std::string id, std::string db_path, PluginProfile profile, NameFilter filter) {
    Entry e;
    e.filter = std::move(filter);
    e.id = std::move(id);
    e.db_path = std::move(db_path);
    e.profile = std::move(profile);
    entries_.push_back(std::move(e));
}

// Returns -1 when the number is unknown. A probe that found 500 at 1000 delivered records gives
// 380 once 1120 are delivered, without another look at the database.
int64_t ProgressView::waiting(Entry &e, uint64_t records, Clock::time_point now) {
    if (e.probed == Clock::time_point{} || now - e.probed >= kProbeEvery) {
        // Set before the probe runs, so a database that cannot be read is also tried just once per
        // interval.
        e.probed = now;
        e.records_then = records;
        e.waiting = probe(e, &e.up_to);
    }
    if (e.waiting < 0) return -1;
    auto since = static_cast<int64_t>(records - e.records_then);
    return e.waiting > since ? e.waiting - since : 0;
}

int64_t ProgressView::probe(const Entry &e, bool *up_to) {
    *up_to = false;
    if (e.db_path.empty() || e.profile.source_table.empty()) return -1;
    DbProbe db;
    std::string error;
    StoredProgress p;
    bool found = false, empty = false;
    int64_t newest = 0;
    if (!db.open(e.db_path, &error) || !db.newest_id(e.profile.source_table, &newest, &empty, &error) ||
        !db.sender(e.id, &p, &found, &error))
        return -1;
    // A sender without a row, or with progress that is not an integer, counts from id 0.
    int64_t last = found && p.is_integer ? p.last_sent_id : 0;
    // This is a distance between ids, not a count of rows, so gaps in the ids are included.
    // Progress past the newest id gives 0.
    int64_t after = newest > last ? newest - last : 0;
    if (!e.filter.on || after == 0) return after;
    int64_t passing = 0;
    if (db.count_passing_after(e.profile.source_table, last, e.filter, kFilterCountMax, &passing, &error))
        return passing;
    // A false result without an error text means the count was given up; the unfiltered distance
    // then serves as an upper bound, marked by up_to.
    if (!error.empty()) return -1;
    *up_to = true;
    return after;
}

std::string ProgressView::part(Entry &e, const SenderCounts &c, Clock::time_point now, bool named) {
    // The front sample is dropped only once the one after it is 10 seconds old, so the rate spans
    // at least the window when the run is long enough. With samples at 0, 4 and 9 seconds, a look
    // at 15 drops the first and measures from 4.
    e.samples.emplace_back(now, c.records);
    while (e.samples.size() > 2 && now - e.samples[1].first >= kRateWindow) e.samples.pop_front();
    double seconds = std::chrono::duration<double>(now - e.samples.front().first).count();
    // Under half a second the quotient would jump about, so -1 leaves the rate out.
    double rate = seconds >= 0.5 ? static_cast<double>(c.records - e.samples.front().second) / seconds : -1;
    // Must come before the text is put together, because it also refreshes e.up_to.
    const int64_t left = waiting(e, c.records, now);

    std::string out = named ? shown(e.id, 24) + ": " : "";
    out += std::to_string(c.records) + " delivered";
    if (left >= 0) out += std::string(", ") + (e.up_to ? "up to " : "") + std::to_string(left) + " waiting";
    if (rate >= 0) {
        char r[32];
        std::snprintf(r, sizeof r, ", %.0f/s", rate);
        out += r;
        // No time is given for an upper bound or for a rate below 1/s, where it would be
        // meaningless or huge. 380 left at 40/s gives "9s".
        if (left > 0 && rate >= 1 && !e.up_to)
            out += ", " + duration_text(static_cast<int64_t>(static_cast<double>(left) / rate)) + " left";
    }
    if (c.failed_deliveries) out += ", " + std::to_string(c.failed_deliveries) + " failed deliveries";
    if (c.failed_collections) out += ", " + std::to_string(c.failed_collections) + " failed collections";
    if (c.failed_saves) out += ", " + std::to_string(c.failed_saves) + " failed saves";
    if (c.table_resets) out += ", " + std::to_string(c.table_resets) + " table resets";
    if (c.replaced_databases) out += ", " + std::to_string(c.replaced_databases) + " replaced databases";
    return out;
}

std::string ProgressView::text(const std::vector<SenderCounts> &counts, Clock::time_point now, size_t width) {
    std::string out = "jx-host: ";
    for (size_t i = 0; i < entries_.size() && i < counts.size(); i++)
        out += (i ? " | " : "") + part(entries_[i], counts[i], now, entries_.size() > 1);
    // A width of 0 means no limit. The length is counted in bytes, and the text stays one short of
    // the width: at 80 it keeps at most 79 bytes.
    if (width && out.size() >= width) {
        size_t cut = width - 1;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
        out.resize(cut);
    }
    return out;
}

}  // namespace jx::host
