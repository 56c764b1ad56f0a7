// MQTT output: one PUBLISH per delivery (see mqtt_client.h for when it
// counts).
//
// The client is dropped whenever a delivery fails with a message in flight.
// The library therefore never resends a message on its own after jx-host
// has reported it failed: the plugin reads those records again and they go
// once more, so each failure adds at most the one message that was in
// flight. Between polls the connection is kept alive (idle), so that an
// idle one is not rebuilt and a dead link shows before the next delivery.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>

#include "message_text.h"
#include "mqtt_client.h"
#include "mqtt_url.h"
#include "outputs.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

using Clock = std::chrono::steady_clock;

// Reconnecting after a failed attempt waits this long, doubled at each
// further failure up to the bound.
constexpr int64_t kBackoffFirstMs = 100;
constexpr int64_t kBackoffMaxMs = 5000;
// While jx-host waits, the connection is looked after at least this often:
// the library counts its keep-alive in whole seconds.
constexpr auto kIdleTurn = std::chrono::seconds(1);

// A connection with the URL's protocol; without one, MQTT 5 and, when the
// broker refuses it (or closes the connection before answering) before it
// ever took MQTT 5 in this run, 3.1.1 once.
// *protocol: the one to use (v5_then_v311 until known); set to what
// connected. *note: a line for the operator when 3.1.1 took over. Null with
// *why set (*stopped when a stop request ended it).
std::unique_ptr<MqttClient> connect_client(const MqttUrl &url, MqttProtocol *protocol, const OutputSettings &settings,
                                           const std::string &password, bool has_password, std::string *why,
                                           std::string *note, bool *stopped) {
    const bool try_v311 = *protocol == MqttProtocol::v5_then_v311;
    const MqttProtocol first = try_v311 ? MqttProtocol::v5 : *protocol;
    auto client = std::make_unique<MqttClient>();
    MqttClient::Connected c = client->connect(url, first, settings, password, has_password, why);
    *stopped = c == MqttClient::Connected::stopped;
    if (c == MqttClient::Connected::yes) {
        *protocol = first;
        return client;
    }
    const bool refused = c == MqttClient::Connected::v5_refused || c == MqttClient::Connected::closed;
    if (!refused || first != MqttProtocol::v5) return nullptr;
    if (!try_v311) {
        *why += "; it may take only MQTT 3.1.1: write ?protocol=3.1.1, or leave protocol= out to try it";
        return nullptr;
    }
    const std::string refused_v5 = *why;
    const bool closed_v5 = c == MqttClient::Connected::closed;
    client = std::make_unique<MqttClient>();
    c = client->connect(url, MqttProtocol::v311, settings, password, has_password, why);
    *stopped = c == MqttClient::Connected::stopped;
    if (c != MqttClient::Connected::yes) {
        *why = refused_v5 + "; with MQTT 3.1.1: " + *why;
        if (closed_v5 && c == MqttClient::Connected::closed && !url.tls)
            *why += " (a broker that answers neither is often a TLS port, for mqtts://)";
        return nullptr;
    }
    *protocol = MqttProtocol::v311;
    *note = "broker " + mqtt_endpoint(url) + ": " + refused_v5 +
            "; connected with MQTT 3.1.1 instead, for the rest of this run (?protocol=3.1.1 skips the try)";
    return client;
}

class MqttOutput : public Output {
  public:
    MqttOutput(MqttUrl url, OutputSettings settings, std::string password, bool has_password)
        : url_(std::move(url)),
          settings_(std::move(settings)),
          password_(std::move(password)),
          has_password_(has_password),
          protocol_(url_.protocol) {}

    Delivery deliver(const char *line, size_t len, std::string *why) override {
        if (len && line[len - 1] == '\n') len--;
        if (client_ && !client_->usable()) client_.reset();
        if (!client_) {
            Delivery d = reconnect(why);
            if (d != Delivery::delivered) return d;
        }
        Delivery d = client_->publish(url_.topic, line, len, url_.qos, settings_.mqtt_timeout_ms, why);
        if (d != Delivery::delivered) {
            // A message still in flight goes with the client, and with it
            // whatever the library would resend: the plugin hands the same
            // records over again. A refused one is done with.
            if (client_->holds_message() || !client_->connected()) client_.reset();
            *why = broker() + ": " + *why;
        }
        return d;
    }

    Clock::time_point idle(Clock::time_point until) override {
        if (!client_) return until;
        // A connection found gone is made again by the next delivery.
        if (!client_->keep_alive()) {
            client_.reset();
            return until;
        }
        return std::min(until, Clock::now() + kIdleTurn);
    }

    std::string note() override {
        std::string n = std::move(note_);
        note_.clear();
        return n;
    }

  private:
    std::string broker() const { return "broker " + mqtt_endpoint(url_); }

    // A new connection, after the back-off of earlier failed attempts:
    // delivered when connected, else how the attempt ended.
    Delivery reconnect(std::string *why) {
        if (backoff_ms_ > 0) {
            int64_t left = backoff_ms_ - ms_since(failed_at_);
            wait_unless_stopped(left);
            if (stop_requested()) {
                *why = broker() + ": stopped while waiting to connect again";
                return Delivery::stopped;
            }
        }
        bool stopped = false;
        client_ = connect_client(url_, &protocol_, settings_, password_, has_password_, why, &note_, &stopped);
        if (client_) {
            backoff_ms_ = 0;
            return Delivery::delivered;
        }
        *why = broker() + ": " + *why;
        if (stopped) return Delivery::stopped;
        backoff_ms_ = backoff_ms_ ? std::min(backoff_ms_ * 2, kBackoffMaxMs) : kBackoffFirstMs;
        failed_at_ = Clock::now();
        return Delivery::failed;
    }

    MqttUrl url_;
    OutputSettings settings_;
    std::string password_;
    bool has_password_;
    MqttProtocol protocol_;
    std::unique_ptr<MqttClient> client_;
    std::string note_;
    int64_t backoff_ms_ = 0;
    Clock::time_point failed_at_{};
};

}  // namespace

bool mqtt_supported() { return true; }

bool is_mqtt_text(const std::string &text) {
    return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

std::unique_ptr<Output> open_mqtt_output(const std::string &url, const OutputSettings &settings, std::string *error) {
    MqttUrl u;
    if (!parse_mqtt_url(url, &u, error)) return nullptr;
    std::string password;
    bool has_password = false;
    if (!mqtt_password(u, settings, &password, &has_password, error)) {
        *error = "output " + in_quotes(url) + ": " + *error;
        return nullptr;
    }
    return std::make_unique<MqttOutput>(std::move(u), settings, std::move(password), has_password);
}

bool try_mqtt_connection(const std::string &url, const OutputSettings &settings, std::string *error) {
    MqttUrl u;
    std::string password;
    bool has_password = false;
    if (!parse_mqtt_url(url, &u, error) || !mqtt_password(u, settings, &password, &has_password, error)) return false;
    MqttProtocol protocol = u.protocol;
    std::string note;
    bool stopped = false;
    if (connect_client(u, &protocol, settings, password, has_password, error, &note, &stopped)) return true;
    *error = "output " + in_quotes(url) + ": broker " + mqtt_endpoint(u) + ": " + *error;
    return false;
}

}  // namespace jx::host
