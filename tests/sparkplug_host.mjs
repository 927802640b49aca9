// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// A Sparkplug B host application for karvexd's tests: every message under spBv1.0/ decoded with
// the npm sparkplug-payload library and written as one JSON line; JSON lines on standard input
// publish ({"topic", "payload"} encoded, or {"topic", "hex"} as raw bytes).
import { createRequire } from 'node:module';
import readline from 'node:readline';
import mqtt from 'mqtt';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const plain = (value) => {
    if (value === null || value === undefined) return null;
    if (typeof value === 'object' && typeof value.toNumber === 'function') return value.toNumber();
    return value;
};

const client = mqtt.connect(`mqtt://127.0.0.1:${process.argv[2]}`, { clientId: 'sparkplug-host-test' });
client.on('connect', () => {
    client.subscribe('spBv1.0/#', { qos: 1 }, () => console.log(JSON.stringify({ subscribed: true })));
});
client.on('message', (topic, bytes) => {
    let line;
    try {
        const payload = sparkplug.decodePayload(bytes);
        line = {
            topic,
            seq: plain(payload.seq),
            timestamp: plain(payload.timestamp),
            metrics: (payload.metrics || []).map((m) => ({
                name: m.name ?? null,
                alias: plain(m.alias),
                type: m.type,
                value: plain(m.value),
                isNull: m.isNull ?? false,
                timestamp: plain(m.timestamp),
            })),
        };
    } catch (error) {
        line = { topic, undecodable: String(error) };
    }
    console.log(JSON.stringify(line));
});
readline.createInterface({ input: process.stdin }).on('line', (text) => {
    const command = JSON.parse(text);
    const bytes = command.hex !== undefined ? Buffer.from(command.hex, 'hex')
                                            : sparkplug.encodePayload(command.payload);
    client.publish(command.topic, bytes, { qos: 1 });
});
