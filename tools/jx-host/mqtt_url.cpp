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
        // An escape cut short by the end of the text leaves hi at -1, which makes lo -1 too, so
        // in[i + 2] is read only when it exists. "%4" fails here; "%41" gives 4 and 1, which is
        // 65, or 'A'.
        int hi = i + 2 < in.size() ? hex_digit(in[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(in[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

void append_escape(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    // The high half comes first: 0x2B gives 2 and 11, written %2B.
    out += hex[c >> 4];
    out += hex[c & 15];
}

// The text as a URL writes it: every byte outside printable ASCII as %XX,
// so that a message shows exactly which bytes MQTT does not take.
std::string url_escaped(const std::string &text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // The '%' is escaped as well, so that a literal one cannot be mistaken for the start of an
        // escape.
        if (c > 0x20 && c < 0x7f && c != '%')
            out += ch;
        else
            append_escape(out, c);
    }
    return out;
}

// The text with each character of `special` as %XX.
std::string escaped(const std::string &text, const char *special) {
    std::string out;
    for (char c : text) {
        // strchr also finds the terminating NUL of `special`, so without the first test a NUL byte
        // in the text would count as special.
        if (c != '\0' && std::strchr(special, c))
            append_escape(out, static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// Where a URL may hold a password: from the first ':' after "://" to the
// last '@'. A password may hold '/', '?', '#' and '@' itself, so nothing
// short of the last '@' marks its end. False when there is no such span.
bool password_span(const std::string &url, size_t *colon, size_t *at) {
    size_t start = url.find("://");
    if (start == std::string::npos) return false;
    *colon = url.find(':', start + 3);
    *at = url.rfind('@');
    return *colon != std::string::npos && *at != std::string::npos && *colon < *at;
}

bool readable_file(const std::string &what, const std::string &path, std::string *why) {
    if (access(path.c_str(), R_OK) == 0) return true;
    *why = what + " " + in_quotes(path) + ": " + std::strerror(errno);
    return false;
}

// The text of a number from lo to hi; false for anything else.
bool whole_number(const std::string &text, long lo, long hi, long *out) {
    // At most nine digits, so atol cannot overflow even a 32-bit long. Signs and spaces are
    // refused, leading zeros are not.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::atol(text.c_str());
    // *out is written even when the number is out of range; callers use it only after true.
    return *out >= lo && *out <= hi;
}

// One NAME=VALUE of the query. False with *why set.
bool apply_parameter(const std::string &param, MqttUrl *u, std::string *why) {
    const size_t eq = param.find('=');
    // Without a '=', eq is npos and the whole parameter becomes the name, with an empty value: a
    // bare "qos" is then refused by the number check.
    const std::string name = param.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : param.substr(eq + 1);
    long n = 0;
    if (name == "qos") {
        if (!whole_number(value, 0, 2, &n)) {
            *why = "unknown parameter " + in_quotes(param) + "; it accepts qos=0, qos=1 or qos=2";
            return false;
        }
        u->qos = static_cast<int>(n);
    } else if (name == "protocol") {
        if (value == "5")
            u->protocol = MqttProtocol::v5;
        else if (value == "3.1.1")
            u->protocol = MqttProtocol::v311;
        else {
            *why = "unknown parameter " + in_quotes(param) + "; it accepts protocol=5 or protocol=3.1.1";
            return false;
        }
    } else if (name == "keepalive") {
        // 0 turns pings off, so the gap from 1 to 4 has to be excluded separately from the range.
        if (!whole_number(value, 0, 65535, &n) || (n > 0 && n < 5)) {
            *why = "unknown parameter " + in_quotes(param) +
                   "; keepalive takes the seconds between pings, 5 to 65535, or 0 for none";
            return false;
        }
        u->keepalive_s = static_cast<int>(n);
    } else if (name == "client_id") {
        // Of the parameters, client_id alone is %-decoded; the others are compared as written.
        if (!percent_decode(value, &u->client_id)) {
            *why = "a bad %-escape in the client id";
            return false;
        }
        // Measured after decoding, since MQTT gives a string's length in two bytes: 65535 is the
        // most it can hold.
        if (u->client_id.empty() || u->client_id.size() > 65535) {
            *why = "client_id takes 1 to 65535 bytes";
            return false;
        }
    } else {
        *why = "unknown parameter " + in_quotes(param) + "; it accepts qos, protocol, keepalive and client_id";
        return false;
    }
    return true;
}

// The query's parameters, each at most once. False with *why set.
bool apply_query(const std::string &query, MqttUrl *u, std::string *why) {
    std::vector<std::string> seen;
    size_t start = 0;
    // The <= lets an empty last parameter through to be refused: "qos=1&" has 6 characters, the
    // first turn ends at 5, and the next starts at 6 with an empty name. After the real last
    // parameter, start is size + 1 and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string param = query.substr(start, end - start);
        const std::string name = param.substr(0, param.find('='));
        // Repeats are refused, not resolved, so "qos=1&qos=2" never depends on which one wins.
        for (const std::string &s : seen)
            if (s == name) {
                *why = "the parameter " + in_quotes(name) + " is given twice";
                return false;
            }
        seen.push_back(name);
        if (!apply_parameter(param, u, why)) return false;
        start = end + 1;
    }
    return true;
}

// HOST[:PORT] or [IPV6][:PORT]. False with *why set.
bool apply_authority(const std::string &authority, MqttUrl *u, std::string *why) {
    std::string port_text;
    bool port_given = false;
    if (starts_with(authority, "[")) {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            *why = "an IPv6 address without its closing ']'";
            return false;
        }
        // For [::1]:1884 the host is stored as ::1, without brackets, and ":1884" is left for the
        // port. mqtt_endpoint puts the brackets back for display.
        u->host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            *why = "text after the IPv6 address";
            return false;
        }
        port_given = !after.empty();
        // A colon with nothing after it still counts as a given port, and the empty text then
        // fails the number check instead of falling back to the default.
        if (port_given) port_text = after.substr(1);
    } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
        // The first colon splits, so an IPv6 address without brackets does not get through: ::1
        // leaves an empty host, and fe80::1 leaves ":1" as its port.
        u->host = authority.substr(0, colon);
        port_given = true;
        port_text = authority.substr(colon + 1);
    } else {
        u->host = authority;
    }
    if (u->host.empty()) {
        *why = "no broker host";
        return false;
    }
    // Relies on u->tls, which parse_mqtt_url sets before it calls this.
    u->port = u->tls ? 8883 : 1883;
    long port = 0;
    if (port_given && !whole_number(port_text, 1, 65535, &port)) {
        *why = "the port must be a number from 1 to 65535";
        return false;
    }
    if (port_given) u->port = static_cast<int>(port);
    return true;
}

// The texts MQTT carries as strings. False with *why naming the first that
// it does not take.
bool check_texts(const MqttUrl &u, std::string *why) {
    const std::pair<const char *, const std::string *> texts[] = {
        {"the topic", &u.topic}, {"the user", &u.user}, {"the client id", &u.client_id}};
    for (const auto &[what, text] : texts) {
        if (is_mqtt_text(*text)) continue;
        *why = std::string(what) + " " + in_quotes(url_escaped(*text)) +
               " (written with %-escapes) is not text that MQTT takes: UTF-8 without control characters";
        return false;
    }
    return true;
}

}  // namespace

bool is_mqtt_url(const std::string &destination) {
    // Neither prefix covers the other, since they differ at the fifth character. The match is
    // case-sensitive.
    return starts_with(destination, "mqtt://") || starts_with(destination, "mqtts://");
}

std::string mqtt_endpoint(const MqttUrl &url) {
    // A colon in the host can only come from an IPv6 address that was written in brackets.
    return (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

std::string mqtt_url_shown(const std::string &url) {
    size_t colon = 0, at = 0;
    if (!password_span(url, &colon, &at)) return in_quotes(url);
    return in_quotes(url.substr(0, colon + 1) + "***" + url.substr(at));
}

bool parse_mqtt_url(const std::string &url, MqttUrl *out, std::string *error) {
    // Each refusal goes through here, so the URL is masked in the message whatever the reason was.
    auto refuse = [&](const std::string &why) {
        *error = "output " + mqtt_url_shown(url) + ": " + why;
        return false;
    };
    MqttUrl u;
    u.tls = starts_with(url, "mqtts://");
    if (!u.tls && !starts_with(url, "mqtt://")) return refuse("not an mqtt:// or mqtts:// URL");
    size_t colon = 0, at = 0;
    // Comes before the URL is cut up, because a password may hold '/' or '?' and would then be
    // split across pieces that later messages quote.
    if (password_span(url, &colon, &at))
        return refuse(std::string("a password does not belong in the URL, where logs and process lists show it; "
                                  "give it in ") +
                      kMqttPasswordEnv +
                      " or in a file named by --mqtt-password-file (an '@' of the topic or the client id is written "
                      "%40)");
    std::string rest = url.substr(u.tls ? 8 : 7);
    std::string query;
    // The query goes first, so that a '/' in a client id is not taken for the start of the topic.
    // A '?' meant for the topic must be written %3F.
    if (size_t q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return refuse("no topic: write mqtt://HOST[:PORT]/TOPIC");
    std::string authority = rest.substr(0, slash);
    std::string raw_topic = rest.substr(slash + 1);
    if (size_t user_end = authority.rfind('@'); user_end != std::string::npos) {
        std::string raw_user = authority.substr(0, user_end);
        authority.erase(0, user_end + 1);
        if (raw_user.empty()) return refuse("an empty user before '@'");
        if (!percent_decode(raw_user, &u.user)) return refuse("a bad %-escape in the user");
    }
    std::string why;
    if (!apply_authority(authority, &u, &why)) return refuse(why);
    // Decoded only now that the pieces are apart, so %3F or %40 in a topic cannot move a boundary.
    // The tests below see the decoded text, so %23 is refused as a wildcard just like '#'.
    if (!percent_decode(raw_topic, &u.topic)) return refuse("a bad %-escape in the topic");
    if (u.topic.empty()) return refuse("no topic: write mqtt://HOST[:PORT]/TOPIC");
    if (u.topic.find_first_of("+#") != std::string::npos)
        return refuse("the topic " + in_quotes(u.topic) + " holds a wildcard ('+' or '#'), which no message can go to");
    if (u.topic.size() > 65535) return refuse("the topic is longer than 65535 bytes");
    // A lone '?' at the end leaves an empty query and is accepted. Parameters are applied to the
    // local u, so *out stays untouched when one is refused.
    if (!query.empty() && !apply_query(query, &u, &why)) return refuse(why);
    if (!check_texts(u, &why)) return refuse(why);
    *out = u;
    return true;
}

std::string mqtt_url_for_sender(const std::string &destination, const std::string &sender) {
    if (!is_mqtt_url(destination)) return destination;
    // The search starts after "://", whose slashes would otherwise be found first. The scheme,
    // user, host and port before the topic are not filled in.
    size_t topic = destination.find('/', destination.find("://") + 3);
    if (topic == std::string::npos) return destination;
    size_t query = destination.find('?', topic);
    std::string head = destination.substr(0, topic);
    std::string path = destination.substr(topic, query == std::string::npos ? std::string::npos : query - topic);
    std::string tail = query == std::string::npos ? "" : destination.substr(query);
    // The sender must come out of parse_mqtt_url as it went in, so the characters that would be
    // misread are escaped for each place: '?' would end the topic, '&' would end a parameter. The
    // '@' matters in both, because password_span looks at the whole URL: with a port given, a
    // sender a@b would look like a password, while a%40b does not. A '/' is left as it is and adds
    // a topic level.
    return head + replace_all(path, "{sender}", escaped(sender, "%?@")) +
           replace_all(tail, "{sender}", escaped(sender, "%&@"));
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
    // The file wins when both sources are given; the environment is not a fallback for a file that
    // cannot be read.
    if (from_file) {
        const std::string where = "--mqtt-password-file " + in_quotes(settings.mqtt_password_file) + ": ";
        struct stat st {};
        // Opening a folder for reading can succeed and then yield no text, so it is caught here
        // with a clear message.
        if (stat(settings.mqtt_password_file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = where + "is a folder";
            return false;
        }
        std::ifstream in(settings.mqtt_password_file);
        if (!in) {
            *error = where + std::strerror(errno);
            return false;
        }
        // Only the first line counts. getline drops the newline, and the line below drops the '\r'
        // of a file with Windows line ends.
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

std::string unused_password_warning(const std::vector<std::string> &destinations, const OutputSettings &settings) {
    const bool from_file = !settings.mqtt_password_file.empty();
    // Nothing was given, so nothing can go unused.
    if (!from_file && !std::getenv(kMqttPasswordEnv)) return "";
    bool any_mqtt = false;
    for (const std::string &d : destinations) {
        MqttUrl u;
        std::string ignored;
        // A destination that does not parse is passed over without a word: the warning concerns
        // only outputs whose user is known to be absent.
        if (!is_mqtt_url(d) || !parse_mqtt_url(d, &u, &ignored)) continue;
        // One URL with a user is enough to make use of the password, so the rest need no look.
        if (!u.user.empty()) return "";
        any_mqtt = true;
    }
    if (!any_mqtt) return "";
    // Names the file when both are given, matching the order in which mqtt_password chooses.
    const std::string source = from_file ? "--mqtt-password-file is given" : std::string(kMqttPasswordEnv) + " is set";
    return source + ", but no MQTT output's URL names a user, so no password is sent; write the user in the URL: " +
           "mqtt://USER@HOST/TOPIC";
}

bool check_mqtt_destination(const std::string &url, const OutputSettings &settings, std::string *error) {
    MqttUrl u;
    // This error already names the output, so it is returned as it is; the reasons gathered in why
    // get that lead at the end.
    if (!parse_mqtt_url(url, &u, error)) return false;
    std::string why, password;
    bool has_password = false;
    bool ok = mqtt_password(u, settings, &password, &has_password, &why);
    if (ok && u.tls) {
        const bool cert = !settings.mqtt_cert.empty(), key = !settings.mqtt_key.empty();
        if (cert != key) why = cert ? "--mqtt-cert without --mqtt-key" : "--mqtt-key without --mqtt-cert";
        // When just one of certificate and key is given, the first test fails and the file checks
        // are skipped, which keeps the reason set above. Otherwise the first unreadable file ends
        // the chain and its reason stands.
        ok = cert == key && (settings.mqtt_ca.empty() || readable_file("CA file", settings.mqtt_ca, &why)) &&
             (!cert || readable_file("client certificate", settings.mqtt_cert, &why)) &&
             (!key || readable_file("client key", settings.mqtt_key, &why));
    }
    // The URL can be quoted unmasked here, since parse_mqtt_url has already refused any with a
    // password span.
    if (!ok) *error = "output " + in_quotes(url) + ": " + why;
    return ok;
}

}  // namespace jx::host
