// The MQTT destination's text: what parses, what is refused with which
// reason, and that a refused password never shows in the reason.
#include <gtest/gtest.h>

#include "mqtt_url.h"
#include "outputs.h"

namespace jx::test::mqtt {
namespace {

using jx::host::MqttUrl;

// Runs three tables of cases through parse_mqtt_url and mqtt_url_for_sender. The first expects
// success and compares the parsed fields, defaults included: port 1883 for mqtt, 8883 for mqtts,
// and qos 1 when the URL names none. The second expects refusal and looks for a fragment of the
// reason in the error text. The third puts a sender into a destination and then parses the result,
// so that escaping and unescaping must cancel out.
TEST(MqttUrl, ParsesHostPortTopicAndQos) {
    struct Case {
        const char *url;
        bool tls;
        const char *user, *host;
        int port;
        const char *topic;
        int qos;
    } cases[] = {
        {"mqtt://broker/a", false, "", "broker", 1883, "a", 1},
        {"mqtts://broker/a", true, "", "broker", 8883, "a", 1},
        {"mqtt://u@10.0.0.1:1884/site/one?qos=0", false, "u", "10.0.0.1", 1884, "site/one", 0},
        {"mqtt://[::1]:2000/t?qos=2", false, "", "::1", 2000, "t", 2},
        {"mqtts://[fe80::1]/t", true, "", "fe80::1", 8883, "t", 1},
        {"mqtt://us%40er@h/a%20b%3Fc", false, "us@er", "h", 1883, "a b?c", 1},
        {"mqtt://h:65535/a/", false, "", "h", 65535, "a/", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        MqttUrl u;
        std::string error;
        // A failed parse ends the whole test here, since the fields below would then have nothing
        // to say; the parser's reason is printed.
        ASSERT_TRUE(jx::host::parse_mqtt_url(c.url, &u, &error)) << error;
        EXPECT_EQ(u.tls, c.tls);
        // Compared after decoding: us%40er arrives as us@er, so an escaped @ does not end the user
        // part.
        EXPECT_EQ(u.user, c.user);
        // The brackets of an IPv6 address are not part of the host: [::1] gives ::1.
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.topic, c.topic);
        EXPECT_EQ(u.qos, c.qos);
    }
}

TEST(MqttUrl, RefusesWithAReasonThatHoldsNoPassword) {
    struct Case {
        const char *url, *reason;
    } cases[] = {
        {"mqtt://u:hunter2@h/t", "output 'mqtt://u:***@h/t': a password does not belong in the URL"},
        {"mqtt://u:hunter2@[::1]:1/t?qos=1", "output 'mqtt://u:***@[::1]:1/t?qos=1': a password"},
        {"mqtt://h", "no topic"},
        {"mqtt://h/", "no topic"},
        {"mqtt:///t", "no broker host"},
        {"mqtt://@h/t", "an empty user"},
        {"mqtt://h:/t", "the port must be a number"},
        {"mqtt://h:0/t", "the port must be a number"},
        {"mqtt://h:65536/t", "the port must be a number"},
        {"mqtt://h:12a/t", "the port must be a number"},
        {"mqtt://[::1/t", "without its closing ']'"},
        {"mqtt://[::1]x/t", "text after the IPv6 address"},
        {"mqtt://h/a/+/b", "holds a wildcard"},
        {"mqtt://h/a/%23", "holds a wildcard"},
        {"mqtt://h/a%2", "a bad %-escape in the topic"},
        {"mqtt://h/a%00b", "a bad %-escape in the topic"},
        {"mqtt://u%zz@h/t", "a bad %-escape in the user"},
        {"mqtt://h/t?qos=3", "it accepts qos=0, qos=1 or qos=2"},
        {"mqtt://h/t?retain=1", "unknown parameter 'retain=1'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        MqttUrl u;
        std::string error;
        EXPECT_FALSE(jx::host::parse_mqtt_url(c.url, &u, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Checked for each case, though only the first two carry the password; there *** stands in
        // its place while user, host, port and query stay readable.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A sender is escaped before it enters the topic: 50%?x becomes 50%25%3Fx, or its question mark
// would start the parameters. A sender that is itself {sender} is not replaced again.
TEST(MqttUrl, SenderInTheTopicStaysTopicText) {
    struct Case {
        const char *destination, *sender, *url, *topic;
    } cases[] = {
        {"mqtt://h/site/{sender}", "a", "mqtt://h/site/a", "site/a"},
        {"mqtt://h/{sender}/{sender}?qos=0", "b", "mqtt://h/b/b?qos=0", "b/b"},
        {"mqtt://h/s/{sender}", "50%?x", "mqtt://h/s/50%25%3Fx", "s/50%?x"},
        {"mqtt://h/s/{sender}", "{sender}", "mqtt://h/s/{sender}", "s/{sender}"},
        {"mqtt://{sender}@h/t", "a", "mqtt://{sender}@h/t", "t"},
        {"out-{sender}.jsonl", "a", "out-{sender}.jsonl", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination);
        const std::string url = jx::host::mqtt_url_for_sender(c.destination, c.sender);
        EXPECT_EQ(url, c.url);
        // A null topic marks a destination that is not an MQTT URL; it must come back unchanged
        // and is not parsed.
        if (!c.topic) continue;
        MqttUrl u;
        std::string error;
        ASSERT_TRUE(jx::host::parse_mqtt_url(url, &u, &error)) << error;
        EXPECT_EQ(u.topic, c.topic);
    }
}

}  // namespace
}  // namespace jx::test::mqtt
