// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "config.h"

#include "channels.h"
#include "devicesession.h"
#include "secretfile.h"
#include "topics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <toml++/toml.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace karvex::bridge {

namespace {

// Room for 10 000 devices with long names, hosts and password paths several times over, and
// still a bound (packaging/man/karvexd.toml.5 states it).
constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;
// The keys of a [[device]] table that [defaults] may give for every device.
constexpr std::string_view kDefaultKeys[] = {
    "transport", "port",     "local_port", "password_file",      "interval",       "timeout",
    "outputs",   "counters", "read_only",  "counts_input_edges", "restore_outputs"};
// An hour, 3 600 000 ms: the top of the range for both 'interval' and 'timeout'. It fits an int,
// so readDevice may narrow the 64-bit value it gets back.
constexpr int kMaxPeriodMs = 3600 * 1000;

// For error messages: a key or number as the file spells it, between single quotes. The size is
// passed on because a string_view need not end in a null byte.
QString quoted(std::string_view text)
{
    return u'\'' + QString::fromUtf8(text.data(), qsizetype(text.size())) + u'\'';
}

// Table reports its errors through a Reader and Reader's methods take Tables, so Table is declared
// against this forward declaration; its methods that call fail() are defined below Reader, once
// that type is complete.
class Reader;

// One table of the file: its values read by name, each name marked as known; what is left
// unread at the end is a key nobody knows.
class Table
{
public:
    // A key the table lacks is looked up in `defaults`, when given.
    Table(const toml::table &table, QString name, const Reader &reader,
          const toml::table *defaults = nullptr)
        : m_table(table), m_defaults(defaults), m_name(std::move(name)), m_reader(reader)
    {}

    // Whether the key is the table's own, not a default.
    bool owns(std::string_view key) const { return m_table.contains(key); }
    // The raw node, for callers that accept more than one type or need its position. It is null
    // when neither table has the key, so get(key)->source() is for a value the file is known to
    // give. A node found in the defaults carries its position there, and an error about it points
    // at [defaults].
    const toml::node *get(std::string_view key)
    {
        // Marked before the lookup, so asking is what makes a key known, whether or not it is
        // there. A key that a reader skips on some path would be refused by refuseUnknown() as
        // unknown.
        m_known.insert(std::string(key));
        const toml::node *node = m_table.get(key);
        // The table's own value wins: with interval 500 in the defaults and 1000 in the device,
        // the device gets 1000. Without defaults a missing key stays null.
        return node || !m_defaults ? node : m_defaults->get(key);
    }
    // The typed readers share one contract: nothing for a missing key, so that the caller supplies
    // the default, and a ConfigError at the value's position for a wrong type.
    std::optional<QString> string(std::string_view key);
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max);
    std::optional<bool> boolean(std::string_view key);
    // The file's position of this table, for what it lacks.
    const toml::source_region &source() const { return m_table.source(); }
    // How messages about unknown keys call this table, such as "[mqtt]" or "[device.input.3]".
    const QString &name() const { return m_name; }
    // To be called after the last read of the table, since it judges by the keys asked for until
    // then. It goes through the table's own keys; those of [defaults] are checked once in
    // Reader::read().
    void refuseUnknown() const;

private:
    // A reference into the parsed document, not a copy: the document must outlive the Table.
    // Reader::read() keeps it as a local until it returns.
    const toml::table &m_table;
    // Null for the tables without defaults; in Reader::read() the [[device]] tables are the ones
    // that get them.
    const toml::table *m_defaults;
    QString m_name;
    const Reader &m_reader;
    // The transparent comparison lets refuseUnknown() look up a string_view without building a
    // std::string for it.
    std::set<std::string, std::less<>> m_known;
};

// Turns the file into a BridgeConfig, one method per table. The first thing wrong ends the reading
// with a ConfigError, so a caller gets a complete configuration or none.
class Reader
{
public:
    Reader(QString path, QString credentialsDir)
        : m_path(std::move(path)), m_credentialsDir(std::move(credentialsDir))
    {}

    BridgeConfig read();

    // Throws "path:line:column: what", for instance "karvexd.toml:12:8: 'port' must be an
    // integer". As it never returns, callers use the value they have just checked without an else.
    // It is const because a Table holds its Reader by const reference.
    [[noreturn]] void fail(const toml::source_region &where, const QString &what) const
    {
        throw ConfigError(QStringLiteral("%1:%2:%3: %4")
                              .arg(m_path)
                              .arg(where.begin.line)
                              .arg(where.begin.column)
                              .arg(what)
                              .toStdString());
    }

private:
    void readMqtt(Table &table, MqttConfig &mqtt, const QString &defaultClientId);
    void readStandby(Table &table, BridgeConfig &config);
    void readDiscovery(Table &table, MqttConfig &mqtt);
    void readMetrics(Table &table, BridgeConfig &config);
    // [device.input.N], [device.output.N], [device.counter.N]: how Home Assistant shows them.
    void readLooks(Table &device, std::string_view kind,
                   std::array<ChannelLook, kChannelCount> &looks,
                   const std::vector<unsigned> *counters);
    void readModbus(Table &table, ModbusConfig &modbus);
    void readSparkplug(Table &table, SparkplugConfig &sparkplug);
    // Needs the modbus table and the devices before this one already in config, hence a step of
    // its own after readDevice().
    void checkModbusUnit(Table &table, DeviceConfig &device, const BridgeConfig &config);
    DeviceConfig readDevice(Table &table);
    std::vector<unsigned> readCounters(Table &table);
    // The secret of the password file named under `key`, if one is.
    std::optional<std::string> readPassword(Table &table, std::string_view key, bool forDevice);
    QString readFilePath(Table &table, std::string_view key);
    void checkTopic(Table &table, std::string_view key, const QString &topic);

    // Opens the file, starts each error message, and gives the directory for relative password
    // paths when there is no credentials directory.
    QString m_path;
    // May be empty; then relative password paths start from the directory of the configuration
    // file.
    QString m_credentialsDir;
};

// No conversion from other types: host = 5 is an error, not "5".
std::optional<QString> Table::string(std::string_view key)
{
    const toml::node *node = get(key);
    if (!node)
        return std::nullopt;
    const auto *value = node->as_string();
    if (!value)
        m_reader.fail(node->source(), QStringLiteral("%1 must be a string").arg(quoted(key)));
    return QString::fromStdString(value->get());
}

// Both bounds are allowed values. Callers rely on the range when they narrow the result: a port of
// at most 65535 fits quint16. A float such as 80.0 is refused, being no TOML integer.
std::optional<std::int64_t> Table::integer(std::string_view key, std::int64_t min, std::int64_t max)
{
    const toml::node *node = get(key);
    if (!node)
        return std::nullopt;
    const auto *value = node->as_integer();
    if (!value)
        m_reader.fail(node->source(), QStringLiteral("%1 must be an integer").arg(quoted(key)));
    const std::int64_t number = value->get();
    if (number < min || number > max)
        m_reader.fail(node->source(), QStringLiteral("%1 must be from %2 to %3, not %4")
                                          .arg(quoted(key))
                                          .arg(min)
                                          .arg(max)
                                          .arg(number));
    return number;
}

std::optional<bool> Table::boolean(std::string_view key)
{
    const toml::node *node = get(key);
    if (!node)
        return std::nullopt;
    const auto *value = node->as_boolean();
    if (!value)
        m_reader.fail(node->source(), QStringLiteral("%1 must be true or false").arg(quoted(key)));
    return value->get();
}

// Turns a misspelt key into an error at its position, where it would otherwise leave the default
// in force without a word.
void Table::refuseUnknown() const
{
    for (const auto &[key, node] : m_table) {
        if (!m_known.contains(key.str()))
            m_reader.fail(key.source(),
                          QStringLiteral("unknown key %1 in %2").arg(quoted(key.str()), m_name));
    }
}

// inet_pton returns 1 for a well-formed address and 0 for other text, so a host name fails here
// and no name lookup takes place.
bool isIpv4(const QString &text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

bool isIpv6(const QString &text)
{
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.toLatin1().constData(), &address) == 1;
}

// "ADDRESS:PORT" with a numeric IPv4 address or a bracketed IPv6 one, as the HTTP server takes it.
bool isListenAddress(const QString &text)
{
    // The last colon, because an IPv6 address has its own: "[::1]:9842" splits at index 5 into
    // "[::1]" and "9842". An index of 0 would mean an empty host, and -1 no colon at all.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || !text.mid(colon + 1).front().isDigit())
        return false;
    const QString host = text.left(colon);
    // The brackets decide the family: "::1:9842" leaves the host "::1", which goes to the IPv4
    // test and fails.
    if (host.startsWith(u'[') && host.endsWith(u']'))
        return isIpv6(host.mid(1, host.size() - 2));
    return isIpv4(host);
}

// The order of the steps matters: the ids give the MQTT client id, [standby] checks the protocol
// read from [mqtt], [sparkplug] checks [standby], and the devices need [modbus] and [defaults].
BridgeConfig Reader::read()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(
            QStringLiteral("%1: cannot be read: %2").arg(m_path, file.errorString()).toStdString());
    // One byte more than allowed is asked for, so a file of exactly the limit passes and a longer
    // one shows itself without being read whole.
    const QByteArray bytes = file.read(kMaxConfigBytes + 1);
    if (bytes.size() > kMaxConfigBytes)
        throw ConfigError(QStringLiteral("%1: larger than %2 bytes")
                              .arg(m_path)
                              .arg(kMaxConfigBytes)
                              .toStdString());

    // Declared outside the try block because the Tables, the defaults pointer and the nodes below
    // all point into it until the end of this method.
    toml::table document;
    try {
        // A syntax error is caught below and rethrown through fail(), so it has the same form as
        // the errors of the checks.
        document = toml::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                               m_path.toStdString());
    } catch (const toml::parse_error &error) {
        fail(error.source(), QString::fromUtf8(error.description()));
    }

    BridgeConfig config;
    Table top(document, QStringLiteral("the file"), *this);
    // The fallback always matches idForm: its own pattern is narrower, and so is the fixed word it
    // ends with. A failed match therefore means that the file gave the key, and get() below is not
    // null.
    config.bridgeId = top.string("bridge_id").value_or(defaultBridgeId());
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    if (!idForm.match(config.bridgeId).hasMatch())
        fail(top.get("bridge_id")->source(),
             QStringLiteral("'bridge_id' must be 1 to 64 of A-Z a-z 0-9 _ . -"));
    // Defaults to the host name just as bridge_id does. With bridge_id "site" on the hosts gw1 and
    // gw2 the client ids are "karvexd-site-gw1" and "karvexd-site-gw2"; two instances on one host
    // need an 'instance' of their own to differ.
    config.instance = top.string("instance").value_or(defaultBridgeId());
    if (!idForm.match(config.instance).hasMatch())
        fail(top.get("instance")->source(),
             QStringLiteral("'instance' must be 1 to 64 of A-Z a-z 0-9 _ . -"));
    // Two karvexd of one site share the bridge_id: the instance keeps their client ids apart.
    const QString clientId = QStringLiteral("karvexd-%1-%2").arg(config.bridgeId, config.instance);

    // A top-level table by its name, or nothing when the file lacks it. Asking through top.get()
    // also marks the name, which the refuseUnknown() at the end depends on.
    const auto subTable = [&](std::string_view key) -> std::optional<Table> {
        const toml::node *node = top.get(key);
        if (!node)
            return std::nullopt;
        if (!node->is_table())
            fail(node->source(), QStringLiteral("%1 must be a table ([%2])")
                                     .arg(quoted(key), QString::fromUtf8(key.data(), key.size())));
        // The Table holds references into the document and to this Reader, so it may be returned
        // by value.
        return Table(*node->as_table(), u'[' + QString::fromUtf8(key.data(), key.size()) + u']',
                     *this);
    };

    if (auto mqtt = subTable("mqtt")) {
        readMqtt(*mqtt, config.mqtt, clientId);
        mqtt->refuseUnknown();
    } else {
        // Without [mqtt] the same reader runs on an empty table, so the defaults worked out there,
        // such as the port and the client id, are set in this case too.
        toml::table empty;
        Table none(empty, QStringLiteral("[mqtt]"), *this);
        readMqtt(none, config.mqtt, clientId);
    }
    // After [mqtt], since readStandby() looks at the MQTT version read there.
    if (auto standby = subTable("standby")) {
        readStandby(*standby, config);
        standby->refuseUnknown();
    }
    if (auto metrics = subTable("metrics")) {
        readMetrics(*metrics, config);
        metrics->refuseUnknown();
    }
    // Before the devices: checkModbusUnit() compares their addresses with the list read here.
    if (auto modbus = subTable("modbus")) {
        readModbus(*modbus, config.modbus);
        modbus->refuseUnknown();
    }
    // After [standby], whose `enabled` is tested below; a [standby] with enabled = false does not
    // get in the way.
    if (auto sparkplug = subTable("sparkplug")) {
        readSparkplug(*sparkplug, config.sparkplug);
        sparkplug->refuseUnknown();
        // Both instances would be the one edge node, each with a birth of its own.
        if (config.standby.enabled)
            fail(sparkplug->source(),
                 QStringLiteral("[sparkplug] does not go with [standby]: both instances would be "
                                "the same edge node"));
    }

    // What every device has unless its own table says otherwise.
    const toml::table *defaults = nullptr;
    // subTable() marks the key and makes sure it is a table, so the as_table() below cannot be
    // null.
    if (auto table = subTable("defaults")) {
        defaults = document.get("defaults")->as_table();
        // The keys are checked here, once, because a device's refuseUnknown() looks only at its
        // own table. The values are checked when a device reads them.
        for (const auto &[key, node] : *defaults) {
            if (key.str() == "name" || key.str() == "host")
                fail(key.source(), QStringLiteral("%1 is each device's own: it has no default")
                                       .arg(quoted(key.str())));
            if (std::find(std::begin(kDefaultKeys), std::end(kDefaultKeys), key.str()) ==
                std::end(kDefaultKeys))
                fail(key.source(),
                     QStringLiteral("unknown key %1 in [defaults]").arg(quoted(key.str())));
        }
    }

    // A file without devices is accepted and leaves the list empty.
    if (const toml::node *devices = top.get("device")) {
        const toml::array *list = devices->as_array();
        if (!list || !list->is_array_of_tables())
            fail(devices->source(), QStringLiteral("'device' must be an array of tables "
                                                   "([[device]])"));
        // Names seen so far; the error for a repeated one points at the later device.
        std::set<QString> names;
        for (const toml::node &entry : *list) {
            Table table(*entry.as_table(), QStringLiteral("[[device]]"), *this, defaults);
            DeviceConfig device = readDevice(table);
            // Before the push_back, so that the device is not compared with itself, and before
            // refuseUnknown(), so that the two Modbus keys are marked by then.
            checkModbusUnit(table, device, config);
            table.refuseUnknown();
            if (!names.insert(device.name).second)
                fail(table.get("name")->source(),
                     QStringLiteral("device name '%1' is used twice").arg(device.name));
            config.devices.push_back(std::move(device));
        }
    }
    // Last, when each top-level name has been asked for: a misspelt [mqqt] is refused here.
    top.refuseUnknown();
    return config;
}

// Passes "site/karvex"; refuses "", "/site", "site/", "site//a" and "site/#". The value is to be
// read from `table` under `key` first, as the error takes its position from there.
void Reader::checkTopic(Table &table, std::string_view key, const QString &topic)
{
    // A topic level of its own under which every other one is built: no wildcard, no empty level.
    const bool bad = topic.isEmpty() || topic.contains(u'+') || topic.contains(u'#') ||
                     topic.contains(QChar(0)) || topic.startsWith(u'/') || topic.endsWith(u'/') ||
                     topic.contains(QStringLiteral("//"));
    // The defaults are sound: a bad topic is one the file gives.
    if (bad)
        fail(table.get(key)->source(),
             QStringLiteral("%1 must be a topic without '+', '#' or an empty level")
                 .arg(quoted(key)));
}

// The path as written, or an empty string when the key is missing. The file is only tested for
// being readable, not read. A relative path goes by the working directory of the process, unlike
// one in 'password_file'.
QString Reader::readFilePath(Table &table, std::string_view key)
{
    const std::optional<QString> path = table.string(key);
    if (!path)
        return {};
    if (path->isEmpty() || !QFileInfo(*path).isReadable())
        fail(table.get(key)->source(),
             QStringLiteral("%1: cannot read '%2'").arg(quoted(key), *path));
    return *path;
}

// Nothing when the key is missing. A device's secret goes through deviceWireText() before it is
// returned; the broker's is returned as readSecretFile() gives it.
std::optional<std::string> Reader::readPassword(Table &table, std::string_view key, bool forDevice)
{
    const std::optional<QString> name = table.string(key);
    if (!name)
        return std::nullopt;
    // The key is there, so the node exists; the position is kept for both errors below.
    const toml::source_region &where = table.get(key)->source();
    if (name->isEmpty())
        fail(where, QStringLiteral("%1 must name a file").arg(quoted(key)));
    QString path = *name;
    // An absolute path is used as it stands. With "mqtt.pass" in /etc/karvexd/karvexd.toml and no
    // credentials directory, the file is /etc/karvexd/mqtt.pass.
    if (QDir::isRelativePath(path)) {
        const QString base =
            m_credentialsDir.isEmpty() ? QFileInfo(m_path).absolutePath() : m_credentialsDir;
        path = QDir(base).filePath(path);
    }
    // A SecretFileError raised in here becomes a ConfigError that points at the key, so callers of
    // loadConfig() need not know both types.
    try {
        const std::string secret = readSecretFile(path);
        return forDevice ? deviceWireText(secret, path) : secret;
    } catch (const SecretFileError &error) {
        fail(where, QString::fromUtf8(error.what()));
    }
}

void Reader::readStandby(Table &table, BridgeConfig &config)
{
    // The table's presence is enough: an empty [standby] turns it on, and enabled = false turns it
    // off while the other keys may stay.
    config.standby.enabled = table.boolean("enabled").value_or(true);
    config.standby.willDelaySeconds =
        int(table.integer("will_delay", 1, 3600).value_or(config.standby.willDelaySeconds));
    // Tested only when enabled, so a disabled [standby] can stay beside protocol "3.1.1".
    if (config.standby.enabled && !config.mqtt.v5)
        fail(table.source(),
             QStringLiteral("[standby] needs MQTT 5 (its will delay): not protocol = \"3.1.1\""));
}

// Reads [mqtt], or an empty table in its place. `tls` comes first since the default port and the
// certificate keys depend on it.
void Reader::readMqtt(Table &table, MqttConfig &mqtt, const QString &defaultClientId)
{
    mqtt.tls = table.boolean("tls").value_or(false);
    mqtt.host = table.string("host").value_or(mqtt.host);
    if (mqtt.host.isEmpty())
        fail(table.get("host")->source(), QStringLiteral("'host' must not be empty"));
    // The default follows TLS, 8883 with it and 1883 without; a port in the file wins over both.
    mqtt.port = quint16(table.integer("port", 1, 65535).value_or(mqtt.tls ? 8883 : 1883));
    mqtt.clientId = table.string("client_id").value_or(defaultClientId);
    if (mqtt.clientId.isEmpty())
        fail(table.get("client_id")->source(), QStringLiteral("'client_id' must not be empty"));
    // A string, since "3.1.1" is no number; protocol = 5 without quotes is refused by string().
    const QString protocol = table.string("protocol").value_or(QStringLiteral("5"));
    if (protocol != u"5" && protocol != u"3.1.1")
        fail(table.get("protocol")->source(),
             QStringLiteral("'protocol' must be \"5\" or \"3.1.1\", not '%1'").arg(protocol));
    // readStandby() tests this flag, so [mqtt] has to be read before [standby].
    mqtt.v5 = protocol == u"5";
    // libmosquitto's own bounds.
    mqtt.keepAliveSeconds = int(table.integer("keepalive", 5, 65535).value_or(30));
    // A username without a password is accepted; a password without a username is not.
    mqtt.username = table.string("username").value_or(QString());
    if (const auto password = readPassword(table, "password_file", false)) {
        if (mqtt.username.isEmpty())
            fail(table.get("password_file")->source(),
                 QStringLiteral("'password_file' needs a 'username' beside it"));
        mqtt.password = *password;
        mqtt.hasPassword = true;
    }
    mqtt.baseTopic = table.string("base_topic").value_or(mqtt.baseTopic);
    checkTopic(table, "base_topic", mqtt.baseTopic);
    readDiscovery(table, mqtt);
    // A missing key leaves the value that MqttConfig starts with.
    if (const auto topics = table.string("topics")) {
        if (*topics == u"both")
            mqtt.topics = MqttConfig::Topics::Both;
        else if (*topics == u"state")
            mqtt.topics = MqttConfig::Topics::State;
        else if (*topics == u"channels")
            mqtt.topics = MqttConfig::Topics::Channels;
        else
            fail(table.get("topics")->source(),
                 QStringLiteral("'topics' must be \"both\", \"state\" or \"channels\", not '%1'")
                     .arg(*topics));
    }
    mqtt.discoveryPrefix = table.string("discovery_prefix").value_or(mqtt.discoveryPrefix);
    checkTopic(table, "discovery_prefix", mqtt.discoveryPrefix);

    // Without TLS these files would have no use, so their mere presence is an error. With TLS the
    // get() here is skipped, and the readFilePath() calls below mark the keys instead.
    for (const std::string_view key : {"cafile", "certfile", "keyfile"}) {
        if (!mqtt.tls && table.get(key))
            fail(table.get(key)->source(),
                 QStringLiteral("%1 needs 'tls = true'").arg(quoted(key)));
    }
    mqtt.cafile = readFilePath(table, "cafile");
    mqtt.certfile = readFilePath(table, "certfile");
    mqtt.keyfile = readFilePath(table, "keyfile");
    // Unequal means that exactly one of the two is given; the error points at that one, as the
    // other has no position in the file.
    if (mqtt.certfile.isEmpty() != mqtt.keyfile.isEmpty()) {
        const std::string_view given = mqtt.certfile.isEmpty() ? "keyfile" : "certfile";
        fail(table.get(given)->source(),
             QStringLiteral("'certfile' and 'keyfile' go together: give both or neither"));
    }
}

// One key with two types: a boolean switches discovery on or off, a string chooses its form. The
// raw node is taken because boolean() and string() would each refuse the other type.
void Reader::readDiscovery(Table &table, MqttConfig &mqtt)
{
    const toml::node *node = table.get("discovery");
    if (!node)
        return;
    // The form keeps the value it had. In the other case, below, a string sets the form and leaves
    // mqtt.discovery as it was.
    if (const auto *on = node->as_boolean()) {
        mqtt.discovery = on->get();
        return;
    }
    // Null for a number, an array or a table; both comparisons then fail and the last branch
    // reports it.
    const auto *form = node->as_string();
    if (form && form->get() == "device")
        mqtt.discoveryForm = MqttConfig::DiscoveryForm::Device;
    else if (form && form->get() == "entity")
        mqtt.discoveryForm = MqttConfig::DiscoveryForm::Entity;
    else
        fail(node->source(), QStringLiteral("'discovery' must be true, false, \"device\" or "
                                            "\"entity\""));
}

void Reader::readMetrics(Table &table, BridgeConfig &config)
{
    // An empty string is allowed and skips the address check: it means no metrics listener.
    config.metricsListen = table.string("listen").value_or(config.metricsListen);
    if (!config.metricsListen.isEmpty() && !isListenAddress(config.metricsListen))
        fail(table.get("listen")->source(),
             QStringLiteral("'listen' must be \"ADDRESS:PORT\" with a numeric address "
                            "(\"127.0.0.1:9842\", \"[::1]:9842\"), or \"\" for none"));
}

void Reader::readModbus(Table &table, ModbusConfig &modbus)
{
    // Either a single string or an array of them; both go through the lambda below, so the same
    // checks hold.
    if (const toml::node *node = table.get("listen")) {
        const auto address = [&](const toml::node &entry) {
            const auto *text = entry.as_string();
            // An entry that is no string becomes an empty text, which isListenAddress() refuses,
            // so one error covers both cases.
            const QString value = text ? QString::fromStdString(text->get()) : QString();
            if (!isListenAddress(value))
                fail(entry.source(), QStringLiteral("'listen' must be \"ADDRESS:PORT\" with a "
                                                    "numeric address, or a list of them"));
            // Compared as text, the way a device's 'modbus_listen' is matched with this list
            // later.
            if (std::find(modbus.listen.begin(), modbus.listen.end(), value) != modbus.listen.end())
                fail(entry.source(), QStringLiteral("'%1' is listed twice").arg(value));
            // The order of the file is kept, because the first address is the default for devices
            // without a 'modbus_listen'.
            modbus.listen.push_back(value);
        };
        if (const toml::array *list = node->as_array()) {
            for (const toml::node &entry : *list)
                address(entry);
        } else {
            address(*node);
        }
    }
    // Off unless the file asks for it.
    modbus.writable = table.boolean("writable").value_or(false);
    modbus.idleTimeoutS =
        int(table.integer("idle_timeout", 1, 86400).value_or(modbus.idleTimeoutS));
    modbus.maxClients = int(table.integer("max_clients", 1, 4096).value_or(modbus.maxClients));
}

void Reader::readSparkplug(Table &table, SparkplugConfig &sparkplug)
{
    // Each id is one topic level of its own.
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    // Both ids are required and checked alike: each pair ties a key to the field that takes its
    // value. A missing one is reported at the table, having no position itself.
    for (const auto &[key, slot] : {std::pair{"group_id", &sparkplug.groupId},
                                    std::pair{"edge_node_id", &sparkplug.edgeNodeId}}) {
        const auto value = table.string(key);
        if (!value)
            fail(table.source(), QStringLiteral("[sparkplug] needs a %1").arg(quoted(key)));
        if (!idForm.match(*value).hasMatch())
            fail(table.get(key)->source(),
                 QStringLiteral("%1 must be 1 to 64 of A-Z a-z 0-9 _ . -").arg(quoted(key)));
        *slot = *value;
    }
}

// Gives a device its Modbus place: a unit number and the listener it answers on. `config` holds
// the devices read before this one, so a clash is reported at the later of the two.
void Reader::checkModbusUnit(Table &table, DeviceConfig &device, const BridgeConfig &config)
{
    // Both keys are read before the early return, so both are marked as known whichever is
    // present. Without a unit the device keeps its initial Modbus fields.
    const auto unit = table.integer("modbus_unit", 1, 247);
    const auto listen = table.string("modbus_listen");
    if (!unit) {
        if (listen)
            fail(table.get("modbus_listen")->source(),
                 QStringLiteral("'modbus_listen' needs a 'modbus_unit' beside it"));
        return;
    }
    if (config.modbus.listen.empty())
        fail(table.get("modbus_unit")->source(),
             QStringLiteral("'modbus_unit' needs a [modbus] table with 'listen'"));
    device.modbusUnit = int(*unit);
    // The first listed address unless the device names one. The list is not empty here, as tested
    // above.
    device.modbusListen = listen.value_or(config.modbus.listen.front());
    const auto &all = config.modbus.listen;
    // The default is in the list by construction, so a miss means that the device gave the key and
    // get() is not null.
    if (std::find(all.begin(), all.end(), device.modbusListen) == all.end())
        fail(table.get("modbus_listen")->source(),
             QStringLiteral("'modbus_listen' must be one of [modbus] 'listen', not '%1'")
                 .arg(device.modbusListen));
    // The pair has to be unique, not the unit alone: unit 5 may serve one device on the first
    // address and another on the second.
    for (const DeviceConfig &other : config.devices) {
        if (other.modbusUnit == device.modbusUnit && other.modbusListen == device.modbusListen)
            fail(table.get("modbus_unit")->source(),
                 QStringLiteral("Modbus unit %1 on %2 is device '%3''s already")
                     .arg(device.modbusUnit)
                     .arg(device.modbusListen, other.name));
    }
}

// An empty list when the key is missing. The result is sorted and free of duplicates: [3, 0] in
// the file becomes 0, 3.
std::vector<unsigned> Reader::readCounters(Table &table)
{
    std::vector<unsigned> counters;
    const toml::node *node = table.get("counters");
    if (!node)
        return counters;
    const toml::array *list = node->as_array();
    if (!list)
        fail(node->source(), QStringLiteral("'counters' must be an array of counter numbers"));
    for (const toml::node &entry : *list) {
        const auto *number = entry.as_integer();
        // The range is checked on the 64-bit value, before the cast below: -1 as unsigned would be
        // a huge channel number.
        if (!number || number->get() < 0 || number->get() >= std::int64_t(kChannelCount))
            fail(entry.source(),
                 QStringLiteral("a counter is a number from 0 to %1").arg(kChannelCount - 1));
        const auto channel = unsigned(number->get());
        // Before the sort, while the entry at hand still has its position in the file for the
        // error.
        if (std::find(counters.begin(), counters.end(), channel) != counters.end())
            fail(entry.source(), QStringLiteral("counter %1 is listed twice").arg(channel));
        counters.push_back(channel);
    }
    std::sort(counters.begin(), counters.end());
    return counters;
}

// Reads one [[device]] table, with [defaults] behind it for the keys allowed there. The name comes
// first because later errors quote it. The Modbus keys are left to checkModbusUnit().
DeviceConfig Reader::readDevice(Table &table)
{
    DeviceConfig device;
    const auto name = table.string("name");
    if (!name)
        fail(table.source(), QStringLiteral("[[device]] needs a 'name'"));
    static const QRegularExpression nameForm(QStringLiteral("^[a-z0-9_-]{1,64}$"));
    if (!nameForm.match(*name).hasMatch())
        fail(table.get("name")->source(),
             QStringLiteral("'name' must be 1 to 64 of a-z 0-9 _ -, not '%1'").arg(*name));
    // "<base>/bridge/..." holds the bridges' own topics.
    if (*name == u"bridge")
        fail(table.get("name")->source(),
             QStringLiteral("the name 'bridge' is kept for the bridges' own topics"));
    device.name = *name;

    const auto host = table.string("host");
    if (!host)
        fail(table.source(), QStringLiteral("device '%1' needs a 'host'").arg(device.name));
    if (host->isEmpty())
        fail(table.get("host")->source(), QStringLiteral("'host' must not be empty"));
    device.host = *host;

    const QString transport = table.string("transport").value_or(QStringLiteral("tcp"));
    if (transport != u"tcp" && transport != u"udp")
        fail(table.get("transport")->source(),
             QStringLiteral("'transport' must be \"tcp\" or \"udp\", not '%1'").arg(transport));
    device.udp = transport == u"udp";
    // The default follows the transport: 42279 for UDP, 80 for TCP. A port in [defaults] counts as
    // given and holds for either transport unless the device has its own.
    device.port = quint16(table.integer("port", 1, 65535).value_or(device.udp ? 42279 : 80));
    // With transport "udp" and local_port 5000 in [defaults], a device that says transport = "tcp"
    // drops the 5000. A local_port in a TCP device's own table is refused, and so is a default one
    // when the device does not state its transport itself.
    const auto localPort = table.integer("local_port", 0, 65535);
    // A default local_port is for the UDP devices: a device that is TCP by its own word goes
    // without it.
    const bool othersDefault =
        localPort && !device.udp && !table.owns("local_port") && table.owns("transport");
    if (localPort && !othersDefault) {
        if (!device.udp)
            fail(table.get("local_port")->source(),
                 QStringLiteral("'local_port' is for transport = \"udp\" only"));
        device.localPort = quint16(*localPort);
    }
    if (const auto password = readPassword(table, "password_file", true))
        device.password = *password;
    // In milliseconds, 500 by default; no shorter than kIntervalFloorMs.
    device.intervalMs =
        int(table.integer("interval", kIntervalFloorMs, kMaxPeriodMs).value_or(500));
    // In milliseconds as well, 2000 by default. It is not compared with the interval, so it may be
    // the longer of the two.
    device.timeoutMs = int(table.integer("timeout", 1, kMaxPeriodMs).value_or(2000));
    device.outputs = table.boolean("outputs").value_or(true);
    // Has to come before the looks of the counters, which are checked against this list.
    device.counters = readCounters(table);
    device.readOnly = table.boolean("read_only").value_or(false);
    device.countsInputEdges = table.boolean("counts_input_edges").value_or(false);
    device.restoreOutputs = table.boolean("restore_outputs").value_or(false);
    device.displayName = table.string("display_name").value_or(QString());
    // A missing key leaves the name empty; one that is present but blank is an error, so an empty
    // displayName means that none was given.
    if (table.get("display_name") && device.displayName.trimmed().isEmpty())
        fail(table.get("display_name")->source(),
             QStringLiteral("'display_name' must not be empty"));
    // No counter list for inputs and outputs, which also tells readLooks() not to take the keys
    // meant for counters.
    readLooks(table, "input", device.inputLooks, nullptr);
    readLooks(table, "output", device.outputLooks, nullptr);
    // A switch has two device classes in Home Assistant; any other one loses the entity.
    for (std::size_t i = 0; i < kChannelCount && !device.readOnly; ++i) {
        // Empty when the file gives no class, which is fine. A read-only device skips this loop,
        // so its outputs may have another class.
        const QString &kind = device.outputLooks[i].deviceClass;
        if (!kind.isEmpty() && kind != u"outlet" && kind != u"switch")
            fail(table.source(), QStringLiteral("output %1 of device '%2' is a switch: its "
                                                "'device_class' is \"outlet\" or \"switch\"")
                                     .arg(i)
                                     .arg(device.name));
    }
    // With the list of counters that are read: a look for a counter outside it is an error.
    readLooks(table, "counter", device.counterLooks, &device.counters);
    return device;
}

// Fills looks[N] from the sub-tables [device.<kind>.N]; channels without one keep their initial
// look. `counters` is null for inputs and outputs. For counters it is the list that is polled, and
// it also opens the keys for unit, state class and scale.
void Reader::readLooks(Table &device, std::string_view kind,
                       std::array<ChannelLook, kChannelCount> &looks,
                       const std::vector<unsigned> *counters)
{
    const toml::node *node = device.get(kind);
    if (!node)
        return;
    const QString name = QString::fromUtf8(kind.data(), qsizetype(kind.size()));
    if (!node->is_table())
        fail(node->source(), QStringLiteral("%1 must be a table of channels ([device.%2.N])")
                                 .arg(quoted(kind), name));
    // Home Assistant's own forms: a device or state class is a word, an icon "mdi:name".
    static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9_]{0,63}$"));
    // A set name, a colon and an icon name: "mdi:door" fits, "door" does not.
    static const QRegularExpression icon(QStringLiteral("^[a-z0-9_-]{1,32}:[a-z0-9-]{1,64}$"));
    for (const auto &[key, entry] : *node->as_table()) {
        const std::string_view number = key.str();
        // TOML keys are text even when they look like numbers, so the N of [device.input.N] is
        // parsed here; one that is no channel gives nothing and is refused.
        const auto channel = channelNumber(QByteArrayView(number.data(), qsizetype(number.size())));
        if (!channel)
            fail(key.source(), QStringLiteral("no %1 %2 (0 to 11)").arg(name, quoted(number)));
        // Catches a look that could never show a value, such as [device.counter.4] with counters =
        // [0, 1].
        if (counters && std::find(counters->begin(), counters->end(), *channel) == counters->end())
            fail(key.source(),
                 QStringLiteral("counter %1 is not read: add it to 'counters'").arg(*channel));
        if (!entry.is_table())
            fail(entry.source(), QStringLiteral("%1 must be a table").arg(quoted(number)));
        // A Table without defaults, as looks belong to one device; its name puts the kind and the
        // channel into the unknown-key message.
        Table table(*entry.as_table(), QStringLiteral("[device.%1.%2]").arg(name).arg(*channel),
                    *this);
        // Reads one optional text. Missing gives an empty string; present, it must not be blank
        // and must match `form` when there is one. An empty field in the look thus means that the
        // file did not set it.
        const auto text = [&](std::string_view what, const QRegularExpression *form,
                              const QString &why) {
            const QString value = table.string(what).value_or(QString());
            if (table.get(what) &&
                (value.trimmed().isEmpty() || (form && !form->match(value).hasMatch())))
                fail(table.get(what)->source(), quoted(what) + u' ' + why);
            return value;
        };
        const QString nonEmpty = QStringLiteral("must not be empty");
        const QString isWord = QStringLiteral("must be a word of a-z 0-9 _");
        ChannelLook &look = looks[*channel];
        look.name = text("name", nullptr, nonEmpty);
        look.deviceClass = text("device_class", &word, isWord);
        look.icon = text("icon", &icon, QStringLiteral("must be an icon as \"mdi:door\""));
        // Asked for on counters only, so a 'unit' or 'scale' under an input or output is left
        // unmarked and refused below as unknown.
        if (counters) {
            look.unit = text("unit", nullptr, nonEmpty);
            static const QRegularExpression stateClass(
                QStringLiteral("^(total_increasing|total|measurement)$"));
            look.stateClass =
                text("state_class", &stateClass,
                     QStringLiteral("must be \"total_increasing\", \"total\" or \"measurement\""));
            // The raw node, because a whole number is welcome too: scale = 2 is an integer in TOML
            // and is read as 2.0.
            if (const toml::node *scale = table.get("scale")) {
                const std::optional<double> factor = scale->value<double>();
                // TOML can write inf and nan. A nan is neither below nor above the bounds, so the
                // comparisons alone would let it through. The lower bound also shuts out zero and
                // negative factors.
                if (!factor || !std::isfinite(*factor) || *factor < 1e-9 || *factor > 1e9)
                    fail(scale->source(),
                         QStringLiteral("'scale' must be a number from 1e-9 to 1e9"));
                look.scale = *factor;
            }
        }
        // Inside the loop, as each channel has a Table of its own with its own set of known keys.
        table.refuseUnknown();
    }
}

} // namespace

// Throws ConfigError for a file that cannot be read, parsed or accepted. The Reader and the parsed
// document are gone on return; the result holds its own values.
BridgeConfig loadConfig(const QString &path, const QString &credentialsDir)
{
    return Reader(path, credentialsDir).read();
}

// The fallback for both 'bridge_id' and 'instance'. Reader::read() relies on the result matching
// its id pattern, so a change here has to keep within that.
QString defaultBridgeId()
{
    // Zeroed, and one byte is held back from gethostname(), so the text ends in a null even if a
    // long name is cut without one.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QStringLiteral("karvexd");
    // The short name: a dot would only lengthen the topic.
    QString host = QString::fromLatin1(name).section(u'.', 0, 0);
    // "gw1.lan" gives "gw1". A name with other characters, an empty one or one over 64 characters
    // falls back to the fixed word, as does a failed gethostname().
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return form.match(host).hasMatch() ? host : QStringLiteral("karvexd");
}

} // namespace karvex::bridge
