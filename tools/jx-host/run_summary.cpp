#include "run_summary.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "exit_codes.h"

namespace jx::host {
namespace {

using Json = nlohmann::ordered_json;

const char *exit_reason(const RunEnding &e) {
    if (e.exit_code >= kExitSignalBase) return "interrupted";
    if (e.exit_code != kExitDone) return "failed";
    return e.signal ? "stopped" : "done";
}

Json signal_name(int signo) {
    switch (signo) {
    case 0: return Json();
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signo);
    }
}

Json sender_json(const Sender &s, const SenderCounts &c) {
    const bool events = !s.profile.known_lines.empty();
    Json j;
    j["sender"] = s.id;
    j["output"] = s.output_name;
    j["records"] = c.records;
    j["deliveries"] = c.deliveries;
    j["failed_deliveries"] = c.failed_deliveries;
    j["calls"] = c.calls;
    j["failed_collections"] = c.failed_collections;
    j["failed_progress_saves"] = c.failed_saves;
    j["table_resets"] = events ? Json(c.table_resets) : Json();
    j["replaced_databases"] = events ? Json(c.replaced_databases) : Json();
    j["interrupted_reads"] = events ? Json(c.interrupted_reads) : Json();
    return j;
}

}  // namespace

std::string summary_json(const std::vector<Sender> &senders, const std::vector<SenderCounts> &counts,
                         const RunEnding &ending) {
    Json out;
    out["exit_code"] = ending.exit_code;
    out["exit_reason"] = exit_reason(ending);
    out["signal"] = signal_name(ending.signal);
    out["follow"] = ending.follow;
    out["senders"] = Json::array();
    for (size_t i = 0; i < senders.size() && i < counts.size(); i++)
        out["senders"].push_back(sender_json(senders[i], counts[i]));
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool write_summary(const std::string &path, const std::string &text, std::string *error) {
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) == 0) return true;
        *error = std::string("stdout: ") + std::strerror(errno);
        return false;
    }
    const std::string part = path + ".part";
    std::FILE *f = std::fopen(part.c_str(), "w");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = f && std::fclose(f) == 0 && ok;
    ok = ok && std::rename(part.c_str(), path.c_str()) == 0;
    if (ok) return true;
    *error = std::strerror(errno);
    unlink(part.c_str());
    return false;
}

}  // namespace jx::host
