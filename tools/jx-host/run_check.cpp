/*
 * Checks a set of senders without running them and turns what it finds into console lines and an
 * exit code. check_senders takes each sender through its output, then its database, then a dry run
 * of the plugin. The dry run works on a Scratch file that copy_schema fills from the source, so
 * the plugin's own writes land there. Problems decide the exit code; warnings are only printed.
 * The senders must already be set up, since their instance, profile and database path are read
 * here.
 */
#include "run_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db_probe.h"
#include "exit_codes.h"
#include "message_text.h"
#include "run_command.h"
#include "store/sent_id_sql.h"

namespace jx::host {
namespace {

// A scratch database in the temporary folder, removed with its journals.
class Scratch {
  public:
    // mkstemp writes the final name into pattern and creates the file, which reserves the name.
    // path_ is set only after that succeeds, so a failed make leaves the destructor nothing to
    // remove.
    bool make(std::string *error) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/jx-host-check-XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            *error = "cannot make a scratch database in " + in_quotes(pattern) + ": " + std::strerror(errno);
            return false;
        }
        // SQLite opens the file by its path later, so the descriptor is not needed.
        close(fd);
        path_ = pattern;
        return true;
    }
    ~Scratch() {
        if (path_.empty()) return;
        // SQLite puts its side files next to the database under these suffixes. Those that do not
        // exist make unlink fail, which is ignored.
        for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Copies the rows a statement on the source yields into table of the copy.
bool copy_rows(sqlite3 *from, sqlite3 *to, const std::string &select, const std::string &table,
               const std::string &bound) {
    // The one parameter of select, if it has one, is bound to the text in bound; an empty bound
    // means nothing is bound. False means a statement could not be prepared or a row could not be
    // inserted.
    jx::store::Stmt src = prepare(from, select);
    if (!src.get()) return false;
    if (!bound.empty()) sqlite3_bind_text(src.get(), 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
    int cols = sqlite3_column_count(src.get());
    // VALUES without column names relies on both tables having the same columns in the same order,
    // which holds because the copy is made from the source's own CREATE statement. Three columns
    // give "(?,?,?)".
    std::string insert = "INSERT INTO " + sql_name(table) + " VALUES (";
    for (int i = 0; i < cols; i++) insert += i ? ",?" : "?";
    jx::store::Stmt dst = prepare(to, insert + ")");
    if (!dst.get()) return false;
    while (sqlite3_step(src.get()) == SQLITE_ROW) {
        for (int i = 0; i < cols; i++) sqlite3_bind_value(dst.get(), i + 1, sqlite3_column_value(src.get(), i));
        if (sqlite3_step(dst.get()) != SQLITE_DONE) return false;
        // A statement has to be reset before its parameters can be bound again for the next row.
        sqlite3_reset(dst.get());
    }
    return true;
}

// The copy: every table and view (so that views find what they read), the
// newest record (so that the plugin sees the same newest id) and the
// sender's rows of sent_id_table.
bool copy_schema(DbProbe &source, const std::string &to_path, const PluginProfile &profile, const std::string &sender,
                 std::string *error) {
    sqlite3 *to = nullptr;
    // No SQLITE_OPEN_CREATE: the file exists already, and SQLite takes an empty file as an empty
    // database.
    int rc = sqlite3_open_v2(to_path.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite can hand back a handle even when opening fails, so closer takes it before rc is
    // looked at.
    jx::store::Connection closer(to);
    if (rc != SQLITE_OK) {
        *error = "cannot open the scratch database: " + std::string(to ? sqlite3_errmsg(to) : "out of memory");
        return false;
    }
    // Names starting with "sqlite_" are reserved and cannot be created by a CREATE statement. The
    // underscore is escaped because LIKE would otherwise take it as any one character.
    jx::store::Stmt objects =
        prepare(source.db(),
                "SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'view') AND sql IS NOT NULL "
                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
    if (!objects.get()) {
        *error = sqlite3_errmsg(source.db());
        return false;
    }
    // One transaction for the whole copy saves a sync per statement. The early return in the loop
    // leaves it uncommitted, and closing the connection rolls it back.
    sqlite3_exec(to, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(objects.get()) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char *>(sqlite3_column_text(objects.get(), 0));
        const char *sql = reinterpret_cast<const char *>(sqlite3_column_text(objects.get(), 1));
        // Objects the plugin never reads may fail to copy (a virtual table
        // of a module this SQLite lacks): the check is about the rest.
        if (sqlite3_exec(to, sql, nullptr, nullptr, nullptr) != SQLITE_OK && name == profile.source_table) {
            *error = "cannot copy the definition of " + in_quotes(name) + " to check it: " + sqlite3_errmsg(to);
            return false;
        }
    }
    // The results of both copies are ignored on purpose of the dry run: an empty table, or a
    // source without a progress table yet, simply leaves the copy without those rows.
    if (!profile.source_table.empty())
        copy_rows(source.db(), to, "SELECT * FROM " + sql_name(profile.source_table) + " ORDER BY id DESC LIMIT 1",
                  profile.source_table, "");
    copy_rows(source.db(), to, jx::store::kSelectSenderRows, jx::store::kSentIdTable, sender);
    if (sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = "cannot write the scratch database: " + std::string(sqlite3_errmsg(to));
        return false;
    }
    return true;
}

// One line per pattern of the sender's name filter that matches no name of
// the newest records: a sender of that filter would pass them over.
std::vector<std::string> unmatched_pattern_warnings(const Sender &s) {
    std::vector<std::string> out;
    // The list is empty when the filter is off, so a sender without an active filter returns
    // before its database is opened.
    const std::vector<std::string> patterns = name_filter(*s.instance, s.profile).patterns;
    if (patterns.empty() || s.profile.source_table.empty()) return out;
    DbProbe probe;
    std::string error;
    std::vector<std::string> unmatched, names;
    bool whole = false;
    // A database that cannot be read gives no warnings here; the text in error is dropped.
    if (!probe.open(s.db_path, &error) ||
        !probe.unmatched_patterns(s.profile.source_table, patterns, kPatternSampleRows, &unmatched, &names, &whole,
                                  &error))
        return out;
    // whole tells whether the sample covered the table, so the warning claims no more than was
    // looked at.
    const std::string where =
        whole ? in_quotes(s.profile.source_table)
              : "the newest " + std::to_string(kPatternSampleRows) + " records of " + in_quotes(s.profile.source_table);
    std::string there;
    for (const std::string &n : names) there += (there.empty() ? "" : ", ") + in_quotes(n);
    there = names.empty() ? "it holds no names" : "names there include " + there;
    for (const std::string &p : unmatched)
        out.push_back(s.profile.filter_list + " pattern " + in_quotes(p) + " matches no name in " + where + " (" +
                      there + ")");
    return out;
}

}  // namespace

// Runs the plugin once on the scratch copy, with the sender's own id and options. If the source
// cannot be opened or copied, *problem holds the reason and the plugin is not called.
void try_plugin_setup(const Plugin &plugin, const Sender &sender, std::string *problem,
                      std::vector<std::string> *warnings) {
    DbProbe source;
    Scratch scratch;
    if (!source.open(sender.db_path, problem) || !scratch.make(problem) ||
        !copy_schema(source, scratch.path(), sender.profile, sender.id, problem))
        return;

    Instance dry(plugin, sender.id);
    // The order matters: configure applies the sender's options, its real database path among
    // them, and the set after it points the instance at the copy. The other way round the dry run
    // would work on the real database.
    if (!configure(dry, sender, problem) || !dry.set(sender.profile.db_option, scratch.path(), problem)) return;
    // Takes away the lines logged so far, so that the loop below judges only those of this call.
    log_take();
    dry.format();
    int result = dry.routine();
    dry.teardown();
    // As in a run: the events the plugin reports (its table reset) fail nothing.
    std::vector<std::pair<std::string, bool>> errors;  // text, whether it is an event
    bool any_failure = false;
    for (const LogLine &line : log_take()) {
        if (line.level < JX_LOG_ERROR) continue;
        std::string text = trimmed_end(line.text);
        // The kind is taken from the plugin's unaltered text, since replacing the path or
        // shortening it for display could break the match of prefix and suffix.
        const bool event = is_event(kind_of(sender.profile, text));
        any_failure = any_failure || !event;
        // The operator knows the sender's database, not the scratch file, so the message names the
        // former.
        errors.emplace_back(shown(replace_all(text, scratch.path(), sender.db_path), 200), event);
    }
    // All three must hold. An error logged beside a delivered record, or an event alone, leaves
    // failed false, and the lines become warnings.
    const bool failed = result == JX_ROUTINE_NOTHING && dry.delivered.empty() && any_failure;
    for (const auto &[text, event] : errors) {
        if (!failed || event) {
            // After a failure the first error that is no event becomes the problem, later ones are
            // dropped, and events still go out as warnings.
            warnings->push_back("the plugin says: " + text);
        } else if (problem->empty()) {
            *problem = "the plugin's set-up fails: " + text;
        }
    }
}

int check_senders(const Plugin &plugin, const std::vector<Sender> &senders, const OutputSettings &out,
                  Console &console) {
    size_t problems = 0;
    for (const Sender &s : senders) {
        const std::string who = "jx-host: " + about_sender(s.id);
        std::string error;
        // A bad output does not end the sender's check: its database is looked at as well, so one
        // sender can add two problems.
        if (!check_output(s.output, out, &error)) {
            console.error(who + error);
            problems++;
        }
        if (s.profile.db_option.empty()) continue;
        std::string problem = diagnose_database(s.db_path, s.profile, s.id, false);
        std::vector<std::string> warnings;
        // The dry run follows only a clean diagnosis, so that one fault is not reported twice in
        // different words.
        if (problem.empty()) try_plugin_setup(plugin, s, &problem, &warnings);
        for (const std::string &w : warnings) console.warn(who + "warning: " + w);
        if (!problem.empty()) {
            console.error(who + "database " + in_quotes(s.db_path) + ": " + problem + default_path_hint(s));
            problems++;
            continue;
        }
        for (const std::string &w : unmatched_pattern_warnings(s)) console.warn(who + "warning: " + w);
        DbProbe probe;
        int64_t newest = 0;
        bool empty = false, found = false;
        StoredProgress p;
        // This line is information only: when a step of the chain fails, it is left out and no
        // problem is counted. An empty table counts as newest id 0, so with a limit of 1000 it
        // shows 1000 ids left, and with newest id 990 it shows 10.
        if (probe.open(s.db_path, &error) && !s.profile.source_table.empty() &&
            probe.newest_id(s.profile.source_table, &newest, &empty, &error) && probe.sender(s.id, &p, &found, &error))
            console.say(who + "database " + in_quotes(s.db_path) + ": newest id " +
                        (empty ? "none" : std::to_string(newest)) + ", stored progress " +
                        (found ? std::to_string(p.last_sent_id) : "none yet") +
                        (s.profile.max_progress_id > 0
                             ? ", " + std::to_string(s.profile.max_progress_id - (empty ? 0 : newest)) +
                                   " ids left before " + std::to_string(s.profile.max_progress_id)
                             : std::string()));
        // Without a stored integer progress the count of unnamed records starts after id 0.
        int64_t unnamed = 0, after = found && p.is_integer ? p.last_sent_id : 0;
        bool all = false;
        if (probe.db() && name_filter_on(*s.instance, s.profile) &&
            unnamed_waiting(probe, s.profile, after, &unnamed, &all) && unnamed > 0)
            console.warn(who + "warning: " + unnamed_waiting_text(unnamed, all, after) +
                         ", and this sender's filter passes over them");
    }
    if (problems) {
        console.error("jx-host: the check found " + std::to_string(problems) + " problem(s)");
        return kExitUsage;
    }
    console.say("jx-host: configuration is valid: " + std::to_string(senders.size()) + " sender(s)");
    return kExitDone;
}

}  // namespace jx::host
