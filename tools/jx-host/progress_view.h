// The progress line jx-host draws on a terminal: per sender what has been
// delivered, what is waiting (the newest id minus the stored progress; for
// a sender with a name filter, the records its filter passes when few enough
// follow to count them at each look, else that difference as "up to"), the
// rate over the last seconds, the time left at that rate, and the failures
// and events so far.
#ifndef JX_HOST_PROGRESS_VIEW_H
#define JX_HOST_PROGRESS_VIEW_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "plugin_profile.h"
#include "run_config.h"

namespace jx::host {

// What a run counted of a sender, as its progress line and summary show it;
// the loop keeps these beside the rest of its state of the sender.
struct SenderCounts {
    uint64_t records = 0, deliveries = 0, failed_deliveries = 0, calls = 0;
    uint64_t failed_collections = 0, failed_saves = 0;
    uint64_t table_resets = 0, replaced_databases = 0;  // events the plugin reported, no failures
    uint64_t interrupted_reads = 0;                     // reads that stopped at an error after some records
};

class ProgressView {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kSpareColumns = 3;
    // From this newest id on the line shows the ids left (the plugin gives
    // notice from here too).
    static constexpr int64_t kIdsNoticeFrom = 2000000000;

    // The view reads the sender's id, database, profile and filter while it
    // lives: the sender must outlive it.
    void add_sender(const Sender &sender);
    // The line for the counts of each sender (in the order added), made to
    // fit width columns less kSpareColumns (0: any length): shorter forms
    // first, then an equal share of the width for each sender.
    std::string text(const std::vector<SenderCounts> &counts, Clock::time_point now, size_t width);

  private:
    struct Entry {
        const Sender *sender = nullptr;
        std::deque<std::pair<Clock::time_point, uint64_t>> samples;  // (when, records) over the last seconds
        Clock::time_point probed{};
        int64_t waiting = -1;  // at the last look; -1: unknown
        bool up_to = false;    // waiting is a bound: the filter's share was not counted
        std::deque<std::pair<Clock::time_point, int64_t>> newest;  // (when, newest id) over the last minute
        uint64_t records_then = 0;                                 // delivered at the last look
    };
    // What waits now: the last look (at most a second old) less what was
    // delivered since.
    int64_t waiting(Entry &e, uint64_t records, Clock::time_point now);
    // What waits after the sender's stored progress; -1 when unknown. Sets
    // up_to and adds a sample of the newest id.
    static int64_t probe(Entry &e, Clock::time_point now);
    // Past kIdsNoticeFrom: the ids left before the last the plugin reads on
    // from, and the time left at the rate new ids came lately.
    static std::string ids_left(const Entry &e);
    // A piece of a sender's part of the line, and up to which shortening
    // of the line it stays.
    struct Piece {
        std::string text;
        int keep;
    };
    static constexpr int kKeepWhenRoomy = 0, kKeepUnlessShort = 1, kKeepAlways = 2, kTight = 3;
    static constexpr int kName = -1;       // the sender's name, when several run
    static constexpr size_t kNameMin = 4;  // bytes of a name left when the line is short of room
    std::vector<Piece> part(Entry &e, const SenderCounts &c, Clock::time_point now, bool named);

    std::vector<Entry> entries_;
};

// Seconds as "42s", "3:07", "1:02:03" or "12d 5h".
std::string duration_text(int64_t seconds);

}  // namespace jx::host

#endif
