/*
 * Builds the progress line from the counts the caller passes in and from short reads of each
 * sender's database. For each sender text calls part, which keeps the rate samples and asks
 * waiting for the backlog; waiting calls probe at most once a second and corrects the last answer
 * in between. Each piece of the line carries a level, and text renders at rising levels until the
 * result fits. Samples and last looks live in entries_, so rates appear only when the same view is
 * used from call to call.
 */
#include "progress_view.h"

#include <cstdio>

#include "db_probe.h"
#include "message_text.h"

namespace jx::host {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::seconds(1);
constexpr auto kIdRateWindow = std::chrono::seconds(60);
// A filtered sender's waiting records are counted at each look when at most
// this many follow its progress: a short walk of the table's key.
constexpr int64_t kFilterCountMax = 20000;

}  // namespace

std::string duration_text(int64_t s) {
    char buf[48];
    // Smaller units are dropped, not rounded: 93784 seconds are 26 whole hours, so 1 day and 26 %
    // 24 = 2 hours, shown as "1d 2h".
    if (s >= 86400)
        std::snprintf(buf, sizeof buf, "%lldd %lldh", static_cast<long long>(s / 86400),
                      static_cast<long long>(s / 3600 % 24));
    else if (s < 60)
        std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

void ProgressView::add_sender(const Sender &sender) {
    Entry e;
    e.sender = &sender;
    entries_.push_back(std::move(e));
}

int64_t ProgressView::waiting(Entry &e, uint64_t records, Clock::time_point now) {
    // A default time point marks a sender not looked at yet. records_then ties the answer to the
    // count at that moment: 50 waiting at 100 delivered reads as 20 once 130 are delivered. A
    // failed look also counts as a look, so an unreadable database is tried once a second, not at
    // each redraw.
    if (e.probed == Clock::time_point{} || now - e.probed >= kProbeEvery) {
        e.probed = now;
        e.records_then = records;
        e.waiting = probe(e, now);
    }
    if (e.waiting < 0) return -1;
    auto since = static_cast<int64_t>(records - e.records_then);
    // More may have been delivered since the look than waited then, as new rows keep coming; the
    // difference must not go negative, because -1 means unknown.
    return e.waiting > since ? e.waiting - since : 0;
}

int64_t ProgressView::probe(Entry &e, Clock::time_point now) {
    bool *up_to = &e.up_to;
    *up_to = false;
    if (e.sender->db_path.empty() || e.sender->profile.source_table.empty()) return -1;
    DbProbe db;
    std::string error;
    StoredProgress p;
    bool found = false, empty = false;
    int64_t newest = 0;
    if (!db.open(e.sender->db_path, &error) || !db.newest_id(e.sender->profile.source_table, &newest, &empty, &error) ||
        !db.sender(e.sender->id, &p, &found, &error))
        return -1;
    if (!empty) {
        // The front sample goes only when the one behind it is a minute old already, so front to
        // back still spans the whole window.
        e.newest.emplace_back(now, newest);
        while (e.newest.size() > 2 && now - e.newest[1].first >= kIdRateWindow) e.newest.pop_front();
    }
    // Without a stored integer position the whole range from 0 counts as waiting. This is a
    // difference of ids, so gaps between ids are included.
    int64_t last = found && p.is_integer ? p.last_sent_id : 0;
    // A table that started again can have its newest id below the stored one; nothing is waiting
    // then.
    int64_t after = newest > last ? newest - last : 0;
    if (!e.sender->filter.on || after == 0) return after;
    int64_t passing = 0;
    if (db.count_passing_after(e.sender->profile.source_table, last, e.sender->filter, kFilterCountMax, &passing,
                               &error))
        return passing;
    // A false result with no error text is taken as too many rows to count, and the plain
    // difference then serves as an upper bound.
    if (!error.empty()) return -1;
    *up_to = true;
    return after;
}

std::string ProgressView::ids_left(const Entry &e) {
    const int64_t last = e.sender->profile.max_progress_id;
    if (last <= 0 || e.newest.empty() || e.newest.back().second < kIdsNoticeFrom) return "";
    const int64_t newest = e.newest.back().second, left = last > newest ? last - newest : 0;
    std::string out = counted(static_cast<uint64_t>(left), "id left", "ids left");
    // With 1200 new ids over 60 seconds the rate is 20 a second, so 100000000 ids left last
    // 5000000 seconds, shown as "57d 20h". Under one second of samples no time is given.
    const double seconds = std::chrono::duration<double>(e.newest.back().first - e.newest.front().first).count();
    const double rate = seconds >= 1 ? static_cast<double>(newest - e.newest.front().second) / seconds : 0;
    if (rate > 0) out += ", " + duration_text(static_cast<int64_t>(static_cast<double>(left) / rate)) + " at this rate";
    return out;
}

std::vector<ProgressView::Piece> ProgressView::part(Entry &e, const SenderCounts &c, Clock::time_point now,
                                                    bool named) {
    e.samples.emplace_back(now, c.records);
    while (e.samples.size() > 2 && now - e.samples[1].first >= kRateWindow) e.samples.pop_front();
    double seconds = std::chrono::duration<double>(now - e.samples.front().first).count();
    // A rate over less than half a second would jump about; -1 leaves out both the rate and the
    // time left.
    double rate = seconds >= 0.5 ? static_cast<double>(c.records - e.samples.front().second) / seconds : -1;
    // Must come before the pieces are built: a new look inside it refreshes up_to and the id
    // samples that ids_left reads.
    const int64_t left = waiting(e, c.records, now);

    // Pieces the line drops first when it is short of room: the rate and the
    // time left, then the counts of failures and events; never the name,
    // what was delivered and what waits.
    std::vector<Piece> out;
    if (named) out.push_back({shown(e.sender->id, 24), kName});
    std::string head = std::to_string(c.records) + " delivered";
    if (left >= 0) head += std::string(", ") + (e.up_to ? "up to " : "") + std::to_string(left) + " waiting";
    out.push_back({head, kKeepAlways});
    // The tightest form: delivered/waiting, under a legend at the line's start.
    out.push_back(
        {std::to_string(c.records) + (left < 0 ? "" : (e.up_to ? "/~" : "/") + std::to_string(left)), kTight});
    if (rate >= 0) {
        char r[32];
        std::snprintf(r, sizeof r, "%.0f/s", rate);
        out.push_back({r, kKeepWhenRoomy});
        // No time is derived from an upper bound or from a rate below one a second. With 300
        // waiting at 20 a second the piece reads "15s left".
        if (left > 0 && rate >= 1 && !e.up_to)
            out.push_back(
                {duration_text(static_cast<int64_t>(static_cast<double>(left) / rate)) + " left", kKeepWhenRoomy});
    }
    if (const std::string ids = ids_left(e); !ids.empty()) out.push_back({ids, kKeepUnlessShort});
    const struct {
        uint64_t n;
        const char *one, *many;
    } counts[] = {{c.failed_deliveries, "failed delivery", "failed deliveries"},
                  {c.failed_collections, "failed collection", "failed collections"},
                  {c.failed_saves, "failed save", "failed saves"},
                  {c.table_resets, "table reset", "table resets"},
                  {c.replaced_databases, "replaced database", "replaced databases"},
                  {c.interrupted_reads, "interrupted read", "interrupted reads"}};
    for (const auto &k : counts)
        if (k.n) out.push_back({counted(k.n, k.one, k.many), kKeepUnlessShort});
    return out;
}

namespace {

// The text cut to at most max bytes, not inside a UTF-8 sequence.
void cut_to(std::string &text, size_t max) {
    if (text.size() <= max) return;
    // text[cut] is the first byte to go. If it continues a UTF-8 sequence, the cut moves back to
    // the start of that character, so the result can be shorter than max.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    text.resize(cut);
}

}  // namespace

std::string ProgressView::text(const std::vector<SenderCounts> &counts, Clock::time_point now, size_t width) {
    const std::string prefix = "jx-host: ", separator = " | ", legend = "delivered/waiting: ";
    std::vector<std::vector<Piece>> parts;
    for (size_t i = 0; i < entries_.size() && i < counts.size(); i++)
        parts.push_back(part(entries_[i], counts[i], now, entries_.size() > 1));
    // share: the bytes each sender's part may take, its name cut first.
    auto render = [&](int level, size_t share) {
        const bool tight = level == kTight;
        std::string out = prefix + (tight ? legend : "");
        for (size_t i = 0; i < parts.size(); i++) {
            std::string name, one;
            for (const Piece &p : parts[i]) {
                if (p.keep == kName)
                    name = p.text;
                else if (tight ? p.keep == kTight : p.keep >= level && p.keep != kTight)
                    one += (one.empty() ? "" : ", ") + p.text;
            }
            const size_t gap = tight ? 1 : 2;
            if (share && !name.empty() && name.size() + gap + one.size() > share) {
                // The name gets what the other pieces leave, but no less than kNameMin. In a share
                // of 20 with 12 bytes of numbers and a gap of 1, keep is 7: six bytes of name and
                // "~".
                const size_t keep = share > one.size() + gap + kNameMin ? share - one.size() - gap : kNameMin;
                if (name.size() > keep) {
                    cut_to(name, keep - 1);
                    name += "~";
                }
            }
            if (!name.empty()) one = name + (tight ? " " : ": ") + one;
            // With the name at its minimum the part can still exceed its share, so the numbers are
            // cut last.
            if (share) cut_to(one, share);
            out += (i ? separator : "") + one;
        }
        return out;
    };
    // The columns the line may take: the terminal echoes ^C after it, and a
    // line that wraps leaves its first row behind when it is cleared.
    const size_t room = width > kSpareColumns ? width - kSpareColumns : width;
    std::string out;
    for (int level = kKeepWhenRoomy; level <= kTight; level++) {
        out = render(level, 0);
        if (!width || out.size() <= room) return out;
    }
    // Still too long: each sender gets an equal share, its name cut first.
    const size_t fixed = prefix.size() + legend.size() + separator.size() * (parts.size() - 1);
    if (parts.size() > 1 && room > fixed) out = render(kTight, (room - fixed) / parts.size());
    // Catches a single sender, which gets no share, and terminals too narrow for the fixed text.
    cut_to(out, room);
    return out;
}

}  // namespace jx::host
