// The MQTT output's destination: mqtt://[USER@]HOST[:PORT]/TOPIC[?PARAMS]
// and mqtts://... (TLS), PARAMS joined by '&': qos=0|1|2, protocol=5|3.1.1,
// keepalive=SECONDS, client_id=ID. And what a connection needs besides the
// URL: the password, read from a file or the environment, never from the
// URL, and the TLS files. Independent of the client library, so that a build
// without it still refuses such outputs with a reason.
#ifndef JX_HOST_MQTT_URL_H
#define JX_HOST_MQTT_URL_H

#include <string>
#include <vector>

namespace jx::host {

struct OutputSettings;

// The environment variable that holds the broker password, unless
// --mqtt-password-file names a file.
constexpr const char *kMqttPasswordEnv = "JX_MQTT_PASSWORD";

// Without protocol=, MQTT 5 is tried first and 3.1.1 once when the broker
// refuses 5.
enum class MqttProtocol { v5_then_v311, v5, v311 };

// A ping goes to the broker after this long without traffic, unless the URL
// sets keepalive=.
constexpr int kMqttKeepaliveDefaultS = 60;

struct MqttUrl {
    bool tls = false;
    std::string user;  // empty: none
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;
    std::string topic;
    int qos = 1;
    MqttProtocol protocol = MqttProtocol::v5_then_v311;
    int keepalive_s = kMqttKeepaliveDefaultS;  // 0: no pings
    std::string client_id;                     // empty: the broker assigns one
};

// True for a text that starts with mqtt:// or mqtts://.
bool is_mqtt_url(const std::string &destination);

// "HOST:PORT" (an IPv6 address in brackets), as messages name a broker.
std::string mqtt_endpoint(const MqttUrl &url);

// The URL in quotes as a message may show it: whatever could be a password
// (from the first ':' after "://" to the last '@') is masked.
std::string mqtt_url_shown(const std::string &url);

// Parses an mqtt:// or mqtts:// URL; %XX escapes are decoded in the user,
// the topic and the client id. A URL that may hold a password (a ':' before
// an '@') is refused, and no error repeats it. The topic, the user and the
// client id must be text that MQTT takes (see is_mqtt_text). False with
// *error set (one line).
bool parse_mqtt_url(const std::string &url, MqttUrl *out, std::string *error);

// Whether MQTT takes the text as a topic, a user or a client id: UTF-8
// without control characters, as the client library checks it. Defined with
// the MQTT output (true in a build without one, which refuses MQTT URLs
// before this matters).
bool is_mqtt_text(const std::string &text);

// The destination with each {sender} in an MQTT URL's topic and parameters
// replaced by the sender id (with '%', '?', '@' and '&' escaped, so that the
// id stays text of the topic or the value); other destinations unchanged.
std::string mqtt_url_for_sender(const std::string &destination, const std::string &sender);

// The password for the URL's user: the first line of settings.mqtt_password_file
// when it is set, else kMqttPasswordEnv. A user without either or an
// unreadable file: false with *error set.
// *password is empty and *has_password false when the URL has no user.
bool mqtt_password(const MqttUrl &url, const OutputSettings &settings, std::string *password, bool *has_password,
                   std::string *error);

// A warning when a password is given (by file or in the environment) and
// none of the MQTT destinations among these has a user to send it with;
// empty otherwise.
std::string unused_password_warning(const std::vector<std::string> &destinations, const OutputSettings &settings);

// What a connection needs besides the broker: the URL parses, the password
// source is there, the TLS files are readable (mqtts only) and a client
// certificate comes with its key. False with *error set.
bool check_mqtt_destination(const std::string &url, const OutputSettings &settings, std::string *error);

}  // namespace jx::host

#endif
