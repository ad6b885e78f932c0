// An independent QUIC relay built on @matrixai/quic (quiche), for the QUIC client's
// interoperability tests. It answers the control stream and then sends the records of a
// scenario file, as datagrams or on unidirectional streams with a 4-byte length.
//
//   node server.mjs <scenario.json>
//
// Scenario: {
//   cert, key: PEM file paths; alpn (default "orvane-l2"); api_key;
//   auth_reply: optional text sent verbatim instead of the usual reply;
//   wait_for_luld: send the records only after the subscribe_luld line;
//   stall_auth: never answer the auth line;
//   datagrams_every_ms: from the start of each connection, a depth_status record as a datagram
//     this often (a relay whose traffic keeps the connection from going idle);
//   records: [{ via: "datagram" | "stream", record: {...}, pad_to?: bytes, announce?: bytes,
//               stall?: true (stream: the length and half the record, then nothing more) }
//             | { via: "reset" }  (a stream reset before its first byte)
//             | { via: "pause", ms }
//             | { via: "close", code, reason }  (once the records before it are out, the
//                                                 connection is closed with this application
//                                                 error code and reason)]
// }
// Standard output, one event per line: "listening <port>", "line <control line>",
// "sent <n>", "closed <app|transport> <code> <reason>".

import { createServer, events, reportClose, say, scenario, serve } from './common.mjs';

// --- a small MessagePack writer: maps, strings, integers, floats, nil, booleans, arrays ---
function encode(value, out) {
  if (value === null || value === undefined) {
    out.push(Buffer.from([0xc0]));
  } else if (typeof value === 'boolean') {
    out.push(Buffer.from([value ? 0xc3 : 0xc2]));
  } else if (typeof value === 'number' && Number.isInteger(value) && !Object.is(value, -0)) {
    if (value >= 0 && value < 128) out.push(Buffer.from([value]));
    else if (value < 0 && value >= -32) out.push(Buffer.from([0x100 + value]));
    else if (value >= 0) {
      const b = Buffer.alloc(9);
      b[0] = 0xcf;
      b.writeBigUInt64BE(BigInt(value), 1);
      out.push(b);
    } else {
      const b = Buffer.alloc(9);
      b[0] = 0xd3;
      b.writeBigInt64BE(BigInt(value), 1);
      out.push(b);
    }
  } else if (typeof value === 'bigint') {
    const b = Buffer.alloc(9);
    b[0] = 0xcf;
    b.writeBigUInt64BE(value, 1);
    out.push(b);
  } else if (typeof value === 'number') {
    const b = Buffer.alloc(9);
    b[0] = 0xcb;
    b.writeDoubleBE(value, 1);
    out.push(b);
  } else if (typeof value === 'string') {
    const s = Buffer.from(value, 'utf8');
    const h = Buffer.alloc(5);
    h[0] = 0xdb;
    h.writeUInt32BE(s.length, 1);
    out.push(h, s);
  } else if (Array.isArray(value)) {
    const h = Buffer.alloc(5);
    h[0] = 0xdd;
    h.writeUInt32BE(value.length, 1);
    out.push(h);
    for (const v of value) encode(v, out);
  } else {
    const keys = Object.keys(value);
    const h = Buffer.alloc(5);
    h[0] = 0xdf;
    h.writeUInt32BE(keys.length, 1);
    out.push(h);
    for (const k of keys) {
      encode(k, out);
      encode(value[k], out);
    }
  }
  return out;
}

function payloadOf(entry) {
  let record = { ...entry.record };
  if (typeof record.seq === 'string') record.seq = BigInt(record.seq);
  let bytes = Buffer.concat(encode(record, []));
  if (entry.pad_to) {
    // A filler key the decoder ignores brings the record to exactly pad_to bytes.
    // The key "pad" takes 5 + 3 bytes and its string header 5 more; the map header keeps
    // its size.
    const overhead = bytes.length + 13;
    record = { ...record, pad: 'x'.repeat(Math.max(0, entry.pad_to - overhead)) };
    bytes = Buffer.concat(encode(record, []));
    if (bytes.length !== entry.pad_to) throw new Error(`cannot pad to ${entry.pad_to} bytes`);
  }
  return bytes;
}

// Receive and send queues of datagrams.
const server = createServer('orvane-l2', { enableDgram: [true, 1000, 10000] });

async function sendRecords(connection) {
  // Streams get their IDs, and so their order, when they are created; their writes run side
  // by side, so a stream the client refuses to read does not hold up the ones after it.
  const writes = [];
  for (const entry of scenario.records ?? []) {
    if (entry.via === 'pause') {
      await new Promise((resolve) => setTimeout(resolve, entry.ms));
      continue;
    }
    if (entry.via === 'close') {
      await Promise.all(writes);
      await connection.stop({
        isApp: true,
        errorCode: entry.code,
        reason: Buffer.from(entry.reason ?? '', 'utf8'),
        force: true,
      }).catch(() => {});
      return;
    }
    if (entry.via === 'reset') {
      // The stream's state is primed without sending anything, so the RESET_STREAM is the
      // first and only frame the client sees of it.
      const stream = connection.newStream('uni');
      await stream.writable.abort(new Error('reset before the first byte')).catch(() => {});
      await connection.send().catch(() => {});
      continue;
    }
    const payload = payloadOf(entry);
    if (entry.via === 'datagram') {
      connection.conn.dgramSend(payload);
      await connection.send();
      continue;
    }
    const header = Buffer.alloc(4);
    header.writeUInt32BE(entry.announce ?? payload.length, 0);
    const writer = connection.newStream('uni').writable.getWriter();
    if (entry.stall) {
      writes.push(writer.write(Buffer.concat([header, payload.subarray(0, payload.length >> 1)]))
        .catch(() => {}));
      continue;
    }
    writes.push((async () => {
      await writer.write(Buffer.concat([header, payload]));
      await writer.close();
    })().catch(() => {}));
  }
  await Promise.all(writes);
  say(`sent ${(scenario.records ?? []).length}`);
}

async function serveControl(connection, stream) {
  const reader = stream.readable.getReader();
  const writer = stream.writable.getWriter();
  let buffered = '';
  let subscribed = false;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      return;
    }
    if (chunk.done) return;
    buffered += Buffer.from(chunk.value).toString('utf8');
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      say(`line ${line}`);
      const msg = JSON.parse(line);
      if (msg.action === 'auth') {
        if (scenario.stall_auth) continue;
        let reply = scenario.auth_reply;
        if (reply === undefined) {
          reply = msg.api_key === scenario.api_key
            ? '{"status":"ok"}\n'
            : '{"status":"error","message":"invalid api key"}\n';
        }
        await writer.write(Buffer.from(reply, 'utf8'));
      } else if (msg.action === 'subscribe' && !subscribed && !scenario.wait_for_luld) {
        subscribed = true;
        sendRecords(connection);
      } else if (msg.action === 'subscribe_luld' && !subscribed && scenario.wait_for_luld) {
        subscribed = true;
        sendRecords(connection);
      }
    }
  }
}

server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
  const connection = evt.detail;
  connection.addEventListener(events.EventQUICConnectionStream.name, (e) => {
    serveControl(connection, e.detail);
  });
  reportClose(connection);
  if (scenario.datagrams_every_ms) {
    let seq = 1_000_000;
    const pump = setInterval(() => {
      try {
        connection.conn.dgramSend(payloadOf({
          record: { seq: seq++, type: 'depth_status', symbol: 'AAPL', message: 'keep-alive' },
        }));
        connection.send().catch(() => {});
      } catch {
        // Not established yet, or closing: the events below end the pump.
      }
    }, scenario.datagrams_every_ms);
    connection.addEventListener(events.EventQUICConnectionError.name, () => clearInterval(pump));
    connection.addEventListener(events.EventQUICConnectionStopped.name, () => clearInterval(pump));
  }
  // Streams that arrived while the connection was starting.
  connection.processStreams();
  connection.send().catch(() => {});
});
await serve(server);
