// The MQTT output's destination: mqtt://[USER@]HOST[:PORT]/TOPIC[?qos=N]
// and mqtts://... (TLS), and what a connection needs besides the URL: the
// password, read from a file or the environment, never from the URL, and
// the TLS files. Independent of the client library, so that a build without
// it still refuses such outputs with a reason.
#ifndef JX_HOST_MQTT_URL_H
#define JX_HOST_MQTT_URL_H

#include <string>

namespace jx::host {

struct OutputSettings;

// The environment variable that holds the broker password, unless
// --mqtt-password-file names a file.
constexpr const char *kMqttPasswordEnv = "JX_MQTT_PASSWORD";

struct MqttUrl {
    bool tls = false;
    std::string user;  // empty: none
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;
    std::string topic;
    int qos = 1;
};

// True for a text that starts with mqtt:// or mqtts://.
bool is_mqtt_url(const std::string &destination);

// Parses an mqtt:// or mqtts:// URL; %XX escapes are decoded in the user and
// the topic. A URL that holds a password is refused, and the error never
// repeats it. False with *error set (one line).
bool parse_mqtt_url(const std::string &url, MqttUrl *out, std::string *error);

// The destination with each {sender} in an MQTT URL's topic replaced by the
// sender id (with '%' and '?' escaped, so that the id stays text of the
// topic); other destinations unchanged.
std::string mqtt_url_for_sender(const std::string &destination, const std::string &sender);

// The password for the URL's user: the first line of settings.mqtt_password_file
// when it is set, else kMqttPasswordEnv. A user without either or an
// unreadable file: false with *error set.
// *password is empty and *has_password false when the URL has no user.
bool mqtt_password(const MqttUrl &url, const OutputSettings &settings, std::string *password, bool *has_password,
                   std::string *error);

// What a connection needs besides the broker: the URL parses, the password
// source is there, the TLS files are readable (mqtts only) and a client
// certificate comes with its key. False with *error set.
bool check_mqtt_destination(const std::string &url, const OutputSettings &settings, std::string *error);

}  // namespace jx::host

#endif
