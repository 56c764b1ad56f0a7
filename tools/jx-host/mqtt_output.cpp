// MQTT output: one PUBLISH per delivery, which counts once the broker has
// acknowledged it (PUBACK at QoS 1, PUBCOMP at QoS 2; at QoS 0, once it is
// written to the connection).
//
// Session: MQTT 5, clean start, no session kept on the broker, and the
// client is dropped whenever a delivery fails. The library therefore never
// resends a message on its own after jx-host has reported it failed: the
// plugin reads those records again and they go once more, so each failure
// adds at most the one message that was in flight.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "message_text.h"
#include "mqtt_url.h"
#include "outputs.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepaliveS = 60;
// Reconnecting after a failed attempt waits this long, doubled at each
// further failure up to the bound.
constexpr int64_t kBackoffFirstMs = 100;
constexpr int64_t kBackoffMaxMs = 5000;
// One turn of the library's loop at most, so that a stop request is seen
// soon also when the signal came just before the wait began.
constexpr int kLoopTurnMs = 100;

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string broker_name(const MqttUrl &url) {
    return "broker " + (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
           std::to_string(url.port);
}

std::string library_error(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// One connection to the broker and what its callbacks report.
class Client {
  public:
    enum class Wait { done, failed, timed_out, stopped };

    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() {
        if (!mosq_) return;
        if (connected_ && !lost_) {
            // A DISCONNECT tells the broker that the end is meant, not a
            // connection lost.
            mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
            mosquitto_loop_write(mosq_, 1);
        }
        mosquitto_destroy(mosq_);
    }

    // Connects; false with *why set (*stopped when a stop request ended it).
    bool connect(const MqttUrl &url, const OutputSettings &settings, const std::string &password, bool has_password,
                 std::string *why, bool *stopped) {
        library_init();
        *stopped = false;
        mosq_ = mosquitto_new(nullptr, true, this);
        if (!mosq_) {
            *why = "cannot start the MQTT client: " + std::string(std::strerror(errno));
            return false;
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(mosq_, on_connect);
        mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
        mosquitto_publish_v5_callback_set(mosq_, on_publish);
        mosquitto_log_callback_set(mosq_, on_log);
        int rc = MOSQ_ERR_SUCCESS;
        if (!url.user.empty())
            rc = mosquitto_username_pw_set(mosq_, url.user.c_str(), has_password ? password.c_str() : nullptr);
        if (rc == MOSQ_ERR_SUCCESS && url.tls) {
            const char *ca = settings.mqtt_ca.empty() ? nullptr : settings.mqtt_ca.c_str();
            rc = mosquitto_tls_set(mosq_, ca, ca ? nullptr : "/etc/ssl/certs",
                                   settings.mqtt_cert.empty() ? nullptr : settings.mqtt_cert.c_str(),
                                   settings.mqtt_key.empty() ? nullptr : settings.mqtt_key.c_str(), nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = "cannot set up the MQTT client: " + library_error(rc);
            return false;
        }
        rc = mosquitto_connect_async(mosq_, url.host.c_str(), url.port, kKeepaliveS);
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = with_logged_error("cannot connect: " + library_error(rc));
            return false;
        }
        switch (wait([this] { return connack_ >= 0; }, settings.mqtt_timeout_ms, why)) {
        case Wait::done: break;
        case Wait::stopped:
            *stopped = true;
            *why = "stopped while connecting";
            return false;
        case Wait::timed_out:
            *why = "no answer to connecting within " + std::to_string(settings.mqtt_timeout_ms) + " ms";
            return false;
        case Wait::failed: return false;
        }
        if (connack_ != 0) {
            *why = "the broker refused the connection: " + std::string(mosquitto_reason_string(connack_));
            return false;
        }
        connected_ = true;
        last_use_ = Clock::now();
        return true;
    }

    // Whether the connection is still good for a publish: it was not lost,
    // the broker has not closed it, and it was in use within the keepalive.
    bool healthy() {
        if (!connected_ || lost_ || ms_since(last_use_) >= kKeepaliveS * 1000 / 2) return false;
        return mosquitto_loop(mosq_, 0, 1) == MOSQ_ERR_SUCCESS && !lost_;
    }

    // Publishes and waits for the acknowledgement. Failed with *why set.
    Delivery publish(const std::string &topic, const char *payload, size_t len, int qos, long timeout_ms,
                     std::string *why) {
        if (len > static_cast<size_t>(MQTT_MAX_PAYLOAD)) {
            *why = "the message of " + std::to_string(len) + " bytes is larger than MQTT allows";
            return Delivery::failed;
        }
        int mid = 0;
        acked_mid_ = -1;
        int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(len), payload, qos, false, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = "publish: " + library_error(rc);
            return Delivery::failed;
        }
        Wait w = wait([this, mid] { return acked_mid_ == mid; }, timeout_ms, why);
        last_use_ = Clock::now();
        switch (w) {
        case Wait::done: break;
        case Wait::stopped: *why = "stopped before the broker acknowledged the message"; return Delivery::stopped;
        case Wait::timed_out:
            *why = "no acknowledgement from the broker within " + std::to_string(timeout_ms) + " ms";
            return Delivery::failed;
        case Wait::failed: return Delivery::failed;
        }
        if (ack_reason_ >= 0x80) {
            *why = "the broker refused the message: " + std::string(mosquitto_reason_string(ack_reason_));
            return Delivery::failed;
        }
        return Delivery::delivered;
    }

  private:
    // Runs the library's loop until done() holds, the connection fails, the
    // time is over or a stop request's grace is.
    template <class Done>
    Wait wait(Done done, long timeout_ms, std::string *why) {
        StopGrace grace;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (done()) return Wait::done;
            if (lost_) {
                *why = "the broker closed the connection" + lost_reason_;
                return Wait::failed;
            }
            if (grace.over()) return Wait::stopped;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Wait::timed_out;
            int turn = grace.wait_ms(left < kLoopTurnMs ? static_cast<int>(left) : kLoopTurnMs);
            int rc = mosquitto_loop(mosq_, turn, 1);
            if (rc != MOSQ_ERR_SUCCESS && !done()) {
                *why = with_logged_error(lost_ ? "the broker closed the connection" + lost_reason_
                                               : "connection: " + library_error(rc));
                lost_ = true;
                return Wait::failed;
            }
        }
    }

    static void on_connect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
        static_cast<Client *>(self)->connack_ = rc;
    }
    static void on_disconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
        auto *c = static_cast<Client *>(self);
        c->lost_ = true;
        // Above 0x80 the broker said why (an MQTT 5 reason code).
        if (rc >= 0x80) c->lost_reason_ = std::string(": ") + mosquitto_reason_string(rc);
    }
    // The library says what failed (TLS verification, for one) only in its
    // log: the last error line goes into the failure's text.
    std::string with_logged_error(const std::string &text) const {
        return log_error_.empty() ? text : text + " (" + log_error_ + ")";
    }
    static void on_log(mosquitto *, void *self, int level, const char *text) {
        if (level == MOSQ_LOG_ERR && text) static_cast<Client *>(self)->log_error_ = shown(text, 200);
    }
    static void on_publish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *) {
        auto *c = static_cast<Client *>(self);
        c->acked_mid_ = mid;
        c->ack_reason_ = reason;
    }

    mosquitto *mosq_ = nullptr;
    bool connected_ = false;
    int connack_ = -1;
    bool lost_ = false;
    std::string lost_reason_;
    std::string log_error_;
    int acked_mid_ = -1;
    int ack_reason_ = 0;
    Clock::time_point last_use_{};
};

class MqttOutput : public Output {
  public:
    MqttOutput(MqttUrl url, OutputSettings settings, std::string password, bool has_password)
        : url_(std::move(url)),
          settings_(std::move(settings)),
          password_(std::move(password)),
          has_password_(has_password) {}

    Delivery deliver(const char *line, size_t len, std::string *why) override {
        if (len && line[len - 1] == '\n') len--;
        if (client_ && !client_->healthy()) client_.reset();
        if (!client_) {
            Delivery d = reconnect(why);
            if (d != Delivery::delivered) return d;
        }
        Delivery d = client_->publish(url_.topic, line, len, url_.qos, settings_.mqtt_timeout_ms, why);
        // After a failure the client goes, and with it whatever the library
        // would resend: the plugin hands the same records over again.
        if (d != Delivery::delivered) {
            client_.reset();
            *why = broker() + ": " + *why;
        }
        return d;
    }

  private:
    std::string broker() const { return broker_name(url_); }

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
        auto c = std::make_unique<Client>();
        bool stopped = false;
        if (c->connect(url_, settings_, password_, has_password_, why, &stopped)) {
            client_ = std::move(c);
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
    std::unique_ptr<Client> client_;
    int64_t backoff_ms_ = 0;
    Clock::time_point failed_at_{};
};

}  // namespace

bool mqtt_supported() { return true; }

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
    Client c;
    bool stopped = false;
    if (c.connect(u, settings, password, has_password, error, &stopped)) return true;
    *error = "output " + in_quotes(url) + ": " + broker_name(u) + ": " + *error;
    return false;
}

}  // namespace jx::host
