#include "mqtt_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "message_text.h"
#include "outputs.h"

namespace jx::host {
namespace {

// compare() stops at the end of a shorter s, which then counts as unequal, so no length test is
// needed. Upper and lower case differ.
bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; false for a '%' without two hex digits or an escaped NUL.
bool percent_decode(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        // Both digits must lie inside the text: for "%4" at i = 0, 2 < 2 fails and hi becomes -1.
        // With "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
        int hi = i + 2 < in.size() ? hex_digit(in[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(in[i + 2]) : -1;
        // A bad first digit also sets lo to -1, so one test covers both. An escaped NUL is refused
        // because the result is later passed on as a C string, which would end there.
        if (lo < 0 || (hi == 0 && lo == 0)) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return true;
}

// The URL as it may appear in a message: a password in it is masked.
std::string url_shown(const std::string &url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return in_quotes(url);
    start += 3;
    // The search for '@' stops at the first '/' or '?', so an '@' in the topic is not taken for
    // the end of the user.
    size_t end = url.find_first_of("/?", start);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return in_quotes(url);
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return in_quotes(url);
    return in_quotes(url.substr(0, colon + 1) + "***" + url.substr(at));
}

bool readable_file(const std::string &what, const std::string &path, std::string *why) {
    if (access(path.c_str(), R_OK) == 0) return true;
    *why = what + " " + in_quotes(path) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool is_mqtt_url(const std::string &destination) {
    return starts_with(destination, "mqtt://") || starts_with(destination, "mqtts://");
}

bool parse_mqtt_url(const std::string &url, MqttUrl *out, std::string *error) {
    auto refuse = [&](const std::string &why) {
        *error = "output " + url_shown(url) + ": " + why;
        return false;
    };
    MqttUrl u;
    u.tls = starts_with(url, "mqtts://");
    if (!u.tls && !starts_with(url, "mqtt://")) return refuse("not an mqtt:// or mqtts:// URL");
    std::string rest = url.substr(u.tls ? 8 : 7);
    std::string query;
    // Cut off first, at the first '?', so a question mark meant for the topic has to be written
    // %3F.
    if (size_t q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return refuse("no topic: write mqtt://HOST[:PORT]/TOPIC");
    std::string authority = rest.substr(0, slash);
    std::string raw_topic = rest.substr(slash + 1);
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
        std::string raw_user = authority.substr(0, at);
        authority.erase(0, at + 1);
        // Tested before decoding: a user name that really holds a colon can be given with %3A.
        if (raw_user.find(':') != std::string::npos)
            return refuse(std::string("a password does not belong in the URL, where logs and process lists show it; "
                                      "give it in ") +
                          kMqttPasswordEnv + " or in a file named by --mqtt-password-file");
        if (raw_user.empty()) return refuse("an empty user before '@'");
        if (!percent_decode(raw_user, &u.user)) return refuse("a bad %-escape in the user");
    }
    std::string port_text;
    bool port_given = false;
    // The brackets keep the address's colons apart from the port's: "[::1]:1884" gives host ::1
    // and port 1884. Without them, fe80::1 is split at its first colon and refused for the port
    // ":1".
    if (starts_with(authority, "[")) {
        size_t close = authority.find(']');
        if (close == std::string::npos) return refuse("an IPv6 address without its closing ']'");
        u.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return refuse("text after the IPv6 address");
        // Tells "h", which takes the default port, from "h:", whose empty port is refused below.
        port_given = !after.empty();
        if (port_given) port_text = after.substr(1);
    } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
        u.host = authority.substr(0, colon);
        port_given = true;
        port_text = authority.substr(colon + 1);
    } else {
        u.host = authority;
    }
    if (u.host.empty()) return refuse("no broker host");
    u.port = u.tls ? 8883 : 1883;
    if (port_given) {
        // At most five digits, so atoi gets no more than 99999 and cannot overflow; the range test
        // below then drops 0 and what exceeds 65535.
        if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
            return refuse("the port must be a number from 1 to 65535");
        u.port = std::atoi(port_text.c_str());
        if (u.port < 1 || u.port > 65535) return refuse("the port must be a number from 1 to 65535");
    }
    if (!percent_decode(raw_topic, &u.topic)) return refuse("a bad %-escape in the topic");
    if (u.topic.empty()) return refuse("no topic: write mqtt://HOST[:PORT]/TOPIC");
    // Tested on the decoded topic, so %23 and %2B are caught as well.
    if (u.topic.find_first_of("+#") != std::string::npos)
        return refuse("the topic " + in_quotes(u.topic) + " holds a wildcard ('+' or '#'), which no message can go to");
    // MQTT sends a string's length in two bytes, hence the limit.
    if (u.topic.size() > 65535) return refuse("the topic is longer than 65535 bytes");
    // A lone '?' leaves the query empty and counts as no parameter.
    if (!query.empty()) {
        if (query == "qos=0" || query == "qos=1" || query == "qos=2")
            u.qos = query.back() - '0';
        else
            return refuse("unknown parameter " + in_quotes(query) + "; it accepts qos=0, qos=1 or qos=2");
    }
    *out = u;
    return true;
}

std::string mqtt_url_for_sender(const std::string &destination, const std::string &sender) {
    if (!is_mqtt_url(destination)) return destination;
    size_t topic = destination.find('/', destination.find("://") + 3);
    if (topic == std::string::npos) return destination;
    size_t query = destination.find('?', topic);
    std::string escaped;
    // The name goes into text that is still to be parsed: a bare '?' would start the query and a
    // bare '%' an escape. The sender "a?5%" becomes a%3F5%25, which parsing turns back. '+' and
    // '#' stay, so parsing refuses such a topic.
    for (char c : sender) {
        if (c == '%')
            escaped += "%25";
        else if (c == '?')
            escaped += "%3F";
        else
            escaped += c;
    }
    std::string head = destination.substr(0, topic);
    std::string path = destination.substr(topic, query == std::string::npos ? std::string::npos : query - topic);
    std::string tail = query == std::string::npos ? "" : destination.substr(query);
    const std::string mark = "{sender}";
    // Goes on behind the inserted text; otherwise a sender named {sender} would be replaced again
    // without end.
    for (size_t at = path.find(mark); at != std::string::npos; at = path.find(mark, at + escaped.size()))
        path.replace(at, mark.size(), escaped);
    return head + path + tail;
}

bool mqtt_password(const MqttUrl &url, const OutputSettings &settings, std::string *password, bool *has_password,
                   std::string *error) {
    password->clear();
    *has_password = false;
    const char *env = std::getenv(kMqttPasswordEnv);
    const bool from_file = !settings.mqtt_password_file.empty();
    // Without a user there is nothing to send a password with: a source
    // given for the other senders' brokers is no error here.
    if (url.user.empty()) return true;
    // The file wins over the environment variable when both are given.
    if (from_file) {
        const std::string where = "--mqtt-password-file " + in_quotes(settings.mqtt_password_file) + ": ";
        // Opening a folder for reading can succeed and fail only at the read, so it is tested for
        // beforehand.
        struct stat st {};
        if (stat(settings.mqtt_password_file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = where + "is a folder";
            return false;
        }
        std::ifstream in(settings.mqtt_password_file);
        if (!in) {
            *error = where + std::strerror(errno);
            return false;
        }
        // getline drops the newline but leaves the '\r' of a CRLF file. An empty first line still
        // counts as a password given.
        std::getline(in, *password);
        if (!password->empty() && password->back() == '\r') password->pop_back();
    } else if (env) {
        *password = env;
    } else {
        *error = "user " + in_quotes(url.user) + " without a password: set " + kMqttPasswordEnv +
                 " or name a file with --mqtt-password-file";
        return false;
    }
    *has_password = true;
    return true;
}

bool check_mqtt_destination(const std::string &url, const OutputSettings &settings, std::string *error) {
    MqttUrl u;
    if (!parse_mqtt_url(url, &u, error)) return false;
    std::string why, password;
    bool has_password = false;
    bool ok = mqtt_password(u, settings, &password, &has_password, &why);
    if (ok && u.tls) {
        const bool cert = !settings.mqtt_cert.empty(), key = !settings.mqtt_key.empty();
        if (cert != key) why = cert ? "--mqtt-cert without --mqtt-key" : "--mqtt-key without --mqtt-cert";
        // The chain stops at the first file that fails, so why names that one.
        ok = cert == key && (settings.mqtt_ca.empty() || readable_file("CA file", settings.mqtt_ca, &why)) &&
             (!cert || readable_file("client certificate", settings.mqtt_cert, &why)) &&
             (!key || readable_file("client key", settings.mqtt_key, &why));
    }
    // The URL is added here because mqtt_password's messages lack it, unlike those of
    // parse_mqtt_url.
    if (!ok) *error = "output " + in_quotes(url) + ": " + why;
    return ok;
}

}  // namespace jx::host
