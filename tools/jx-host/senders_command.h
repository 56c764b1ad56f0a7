// jx-host senders: each sender's progress in a database, and setting one
// sender's progress by hand.
//   jx-host senders --db FILE [--json]
//   jx-host senders --db FILE --set SENDER=ID [--set ...] [--delete SENDER ...]
//   jx-host senders --db FILE --quick-check
//   jx-host senders --config FILE [--plugin FILE] [--json]
// Any database with sent_id_table: what waits is known when the records'
// table is (--table, or opcua_data when the database has it).
#ifndef JX_HOST_SENDERS_COMMAND_H
#define JX_HOST_SENDERS_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "db_probe.h"

namespace jx::host {

struct SendersArgs {
    std::string db;
    bool json = false;
    std::vector<std::string> set;     // "SENDER=ID" or "SENDER=newest"
    std::vector<std::string> remove;  // senders whose rows go
    std::string table;                // the records' table; empty: opcua_data when there
    bool quick_check = false;         // PRAGMA quick_check instead of the listing
    std::string config;               // the senders of a config file, each in its own database
    std::string plugin;               // the plugin that reads the config's options
};

// What waits for a sender, as the progress line shows it: the newest id
// minus its progress. Counting the rows would read the whole table of a
// sender far behind; ids left out by the writer and records the sender's
// filter passes over count too. -1 when the records' table is not known.
int64_t waiting_after(const std::string &table, int64_t newest, bool empty, const StoredProgress &p);

// Exit code: 0 done, 1 the database cannot be read or written (or
// --quick-check found it damaged), 2 a bad --set (not SENDER=ID, an id past
// the newest record, a sender being run), --delete of a sender without a
// row, a --table the database lacks, a path that is no file.
int senders_command(const SendersArgs &args);

// jx-host senders --config FILE: each sender of the config file, in its own
// database, and what waits for it: for a sender with a name filter the
// records its filter passes, counted among the next kWaitingLookBound
// records after its progress, else the newest id less its progress.
// Exit code: 0 done, 1 a database that cannot be read, 2 a bad config file
// or plugin.
int config_senders_command(const SendersArgs &args);

}  // namespace jx::host

#endif
