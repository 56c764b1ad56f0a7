// One connection to an MQTT broker, driven from jx-host's own thread: the
// client library's loop runs while jx-host connects, waits for an
// acknowledgement, and when it keeps the connection alive between polls.
//
// Session: a clean start and no session kept on the broker, one message in
// flight at a time. A delivery counts on PUBACK (QoS 1), PUBCOMP (QoS 2) or,
// at QoS 0, once written to the connection; MQTT 3.1.1 has no reason codes,
// so there a broker refuses a message by closing the connection (or, as
// mosquitto does for a topic its ACL denies, by acknowledging it all the
// same: MQTT 3.1.1 leaves it that choice).
#ifndef JX_HOST_MQTT_CLIENT_H
#define JX_HOST_MQTT_CLIENT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mqtt_tls.h"
#include "mqtt_url.h"
#include "outputs.h"

struct mosquitto;
struct mqtt5__property;

namespace jx::host {

// Milliseconds from t to now.
inline int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class MqttClient {
  public:
    enum class Connected {
        yes,
        failed,
        stopped,     // a stop request ended it
        v5_refused,  // the broker answered "unsupported protocol version"
        closed,      // the broker closed the connection before answering
    };

    MqttClient() = default;
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;
    ~MqttClient();  // with a DISCONNECT while connected

    // Connects with protocol (v5 or v311) and waits for the broker's
    // answer. *why set unless yes.
    Connected connect(const MqttUrl &url, MqttProtocol protocol, const OutputSettings &settings,
                      const std::string &password, bool has_password, std::string *why);

    // Whether the connection is still good for a publish: the broker has not
    // closed it, and the library's loop ran within the keep-alive (else the
    // broker may have dropped it unseen).
    bool usable();

    // Runs the library's loop once without waiting: the broker's answers,
    // a keep-alive ping when one is due, and a link found dead because a
    // ping went unanswered. False once the connection is gone.
    bool keep_alive();

    // Publishes and waits for the acknowledgement. Failed with *why set.
    Delivery publish(const std::string &topic, const char *payload, size_t len, int qos, long timeout_ms,
                     std::string *why);

    // Whether a message is still in flight, which the library would send
    // again on its own: after a failure, such a client must go.
    bool holds_message() const { return in_flight_; }
    bool connected() const { return connected_ && !lost_; }

  private:
    enum class Wait { done, failed, timed_out, stopped };
    template <class Done>
    Wait wait(Done done, long timeout_ms);

    int set_up(const MqttUrl &url, const OutputSettings &settings, const std::string &password, bool has_password);
    std::string connection_failure(const MqttUrl &url, const std::string &ca_file) const;
    std::string lost_text() const;
    std::string connack_text() const;
    std::string lost_while_waiting(size_t len, const std::string &topic) const;
    std::string refusal(const std::string &lead, const std::string &reason, size_t len, const std::string &topic,
                        bool size) const;
    bool closed_by_broker() const;
    // The connection is gone: the library's code and errno of the first
    // cause, which the failure's line names.
    void mark_lost(int rc, int err);

    static void on_connect(mosquitto *, void *self, int rc, int flags, const mqtt5__property *props);
    static void on_disconnect(mosquitto *, void *self, int rc, const mqtt5__property *);
    static void on_publish(mosquitto *, void *self, int mid, int reason, const mqtt5__property *);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    mosquitto *mosq_ = nullptr;
    std::unique_ptr<TlsVerification> tls_;
    MqttProtocol protocol_ = MqttProtocol::v5;
    int keepalive_s_ = 0;
    std::string batch_option_;
    bool connected_ = false;
    int connack_ = -1;
    uint32_t max_packet_ = 0;  // the broker's maximum packet size (MQTT 5); 0: not said
    bool lost_ = false;
    int lost_rc_ = 0;     // what the library said when the connection went: MOSQ_ERR_* or an MQTT 5 reason
    int lost_errno_ = 0;  // errno then, for MOSQ_ERR_ERRNO
    std::string log_error_;
    int acked_mid_ = -1;
    int ack_reason_ = 0;
    bool in_flight_ = false;
    std::chrono::steady_clock::time_point serviced_at_{};
};

}  // namespace jx::host

#endif
