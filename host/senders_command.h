// jx-host senders: each sender's progress in a database, and setting one
// sender's progress by hand.
//   jx-host senders --db FILE [--json]
//   jx-host senders --db FILE --set SENDER=ID [--set ...]
//   jx-host senders --db FILE --quick-check
#ifndef JX_HOST_SENDERS_COMMAND_H
#define JX_HOST_SENDERS_COMMAND_H

#include <string>
#include <vector>

namespace jx::host {

struct SendersArgs {
    std::string db;
    bool json = false;
    std::vector<std::string> set;  // "SENDER=ID"
    bool quick_check = false;      // PRAGMA quick_check instead of the listing
};

// Exit code: 0 done, 1 the database cannot be read or written (or
// --quick-check found it damaged), 2 a bad
// --set (not SENDER=ID, an id past the newest record, a sender being run).
int senders_command(const SendersArgs &args);

}  // namespace jx::host

#endif
