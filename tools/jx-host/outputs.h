// Where jx-host delivers: stdout, a file, an HTTP endpoint or an MQTT broker.
// Each delivery is one JSON line; it counts as delivered only once it is
// durable (file), written (pipe, terminal), acknowledged with a 2xx (HTTP)
// or acknowledged by the broker (MQTT at QoS 1 and 2; written to the
// connection at QoS 0).
#ifndef JX_HOST_OUTPUTS_H
#define JX_HOST_OUTPUTS_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace jx::host {

enum class Delivery {
    delivered,
    failed,   // may succeed on a later attempt
    closed,   // the output is gone (the reader of a pipe exited): stop
    stopped,  // a stop request ended it before it was through: it does not count
};

class Output {
  public:
    virtual ~Output() = default;
    // line: one JSON text ending in '\n'. *why is set unless delivered.
    // A stop request (SIGINT, SIGTERM) gives a delivery in flight
    // kStopGraceMs to finish, then ends it as stopped.
    virtual Delivery deliver(const char *line, size_t len, std::string *why) = 0;
    // Called before each delivery and on a reopen request (SIGHUP): a file
    // whose path no longer names the open file (removed, or renamed by log
    // rotation) is opened again at its path, made if missing. *note then
    // gets a line for the operator. False with *why when that fails: the
    // delivery fails, and nothing goes to the file that moved.
    virtual bool follow_path(std::string *note, std::string *why) {
        (void)note;
        (void)why;
        return true;
    }
    // Called while jx-host waits between polls, for an output that keeps a
    // connection (keep-alive pings, the broker's answers): it does what is
    // due without blocking and returns when it wants the next call, no
    // later than until.
    virtual std::chrono::steady_clock::time_point idle(std::chrono::steady_clock::time_point until) { return until; }
    // A line for the operator after a delivery (how a connection was made),
    // once; empty when there is none.
    virtual std::string note() { return {}; }
};

struct OutputSettings {
    long http_timeout_ms = 10000;
    long mqtt_timeout_ms = 5000;  // connecting, and waiting for one acknowledgement
    std::string mqtt_ca;          // mqtts: CA file (default: the system's certificates)
    std::string mqtt_cert;        // mqtts: client certificate, with mqtt_key
    std::string mqtt_key;
    std::string mqtt_password_file;  // the password's first line (default: the environment)
    bool mqtt_connect = false;       // --check also connects to each broker once
    // The plugin option that bounds the records of one delivery, named when
    // a broker refuses a message for its size; empty: not known.
    std::string batch_option;
};

enum class OutputKind { stdout_stream, file, http, mqtt };

// "-" is stdout, "http://..." and "https://..." are HTTP endpoints,
// "mqtt://..." and "mqtts://..." MQTT brokers, any other text is a file path.
// False with *error for other URL schemes and for HTTP or MQTT in a build
// without libcurl or libmosquitto.
bool output_kind(const std::string &destination, OutputKind *kind, std::string *error);

// Opens an output that output_kind accepted. A file is created if missing
// and appended to, so that a restarted run keeps what earlier runs wrote.
// A file has one writer: the process holds an exclusive lock (flock) on it
// while it runs, and only then cuts a torn last line that a killed writer
// left. A regular file on stdout (jx-host run >> FILE) is locked and
// repaired alike, but it has no path to follow. Outputs of one process that
// name one file share it. Null with *error set; *busy (when given) tells
// whether another process holds the file's lock.
std::unique_ptr<Output> open_output(const std::string &destination, const OutputSettings &settings, std::string *error,
                                    bool *busy = nullptr);

bool http_supported();
bool mqtt_supported();

// What a run needs of a destination before anything is read: its kind is
// known, a URL parses, an MQTT output's password source and TLS files are
// there. False with *error set.
bool usable_output(const std::string &destination, const OutputSettings &settings, std::string *error);

// Checks what opening the output would need, without creating or writing
// anything: a file's folder exists and the file can be written or made
// there, a URL parses, what usable_output asks is there; with
// settings.mqtt_connect an MQTT broker is also connected to once. False with
// *error set.
bool check_output(const std::string &destination, const OutputSettings &settings, std::string *error);

// The URL check of the HTTP output (false in a build without it).
bool check_http_url(const std::string &url, std::string *error);

// The HTTP output, in its own file so that a build without libcurl leaves it
// out.
std::unique_ptr<Output> open_http_output(const std::string &url, const OutputSettings &settings, std::string *error);

// The MQTT output, in its own file so that a build without libmosquitto
// leaves it out. Opening connects nothing: the first delivery does.
std::unique_ptr<Output> open_mqtt_output(const std::string &url, const OutputSettings &settings, std::string *error);

// Connects to the URL's broker once and disconnects. False with *error set.
bool try_mqtt_connection(const std::string &url, const OutputSettings &settings, std::string *error);

}  // namespace jx::host

#endif
