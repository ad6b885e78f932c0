// An independent tunnel endpoint built on @matrixai/quic (quiche), for the tunnel's
// interoperability tests. The first line of every bidirectional stream decides what it is: an
// auth line is answered; a service line connects the stream to that service's TCP address and
// then moves raw bytes both ways with backpressure, ending each direction on its own.
//
//   node tunnel.mjs <scenario.json>
//
// Scenario: {
//   cert, key: PEM file paths; alpn (default "orvane-tunnel"); api_key;
//   services: { name: "HOST:PORT" };
//   auth_reply: optional text sent verbatim instead of the usual auth reply;
//   service_reply: optional text sent verbatim instead of the usual service reply (the stream
//     is then connected anyway when the service exists); service_reply_base64: the same as
//     bytes, for replies that are not text
// }
// Standard output, one event per line: "listening <port>", "line <first line of a stream>",
// "connection <n>" (the nth connection has started), "closed <app|transport> <code> <reason>",
// "auth stream finished" / "auth stream reset" (how the client ended its auth stream).

import { connect } from 'node:net';

import { createServer, events, reportClose, say, scenario, serve } from './common.mjs';

const server = createServer('orvane-tunnel', { initialMaxStreamsBidi: 200 });

// Copies a QUIC stream's bytes into a TCP socket, waiting for the socket to drain, and ends
// the socket's sending side when the stream ends.
async function quicToTcp(reader, socket, first) {
  try {
    if (first.length > 0 && !socket.write(first)) await drained(socket);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (!socket.write(Buffer.from(value))) await drained(socket);
    }
    socket.end();
  } catch {
    socket.destroy();
  }
}

function drained(socket) {
  return new Promise((resolve, reject) => {
    socket.once('drain', resolve);
    socket.once('close', () => reject(new Error('socket closed')));
  });
}

// Copies a TCP socket's bytes into a QUIC stream, reading no more while the stream is full,
// and finishes the stream when the socket's input ends.
function tcpToQuic(socket, writer) {
  socket.on('data', (chunk) => {
    socket.pause();
    writer.write(chunk).then(() => socket.resume(), () => socket.destroy());
  });
  socket.on('end', () => {
    writer.close().catch(() => {});
  });
  socket.on('error', () => {
    writer.abort(new Error('service connection failed')).catch(() => {});
  });
}

async function serveStream(stream) {
  const reader = stream.readable.getReader();
  const writer = stream.writable.getWriter();
  let buffered = Buffer.alloc(0);
  let nl;
  while ((nl = buffered.indexOf(0x0a)) < 0) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      return;
    }
    if (chunk.done) return;
    buffered = Buffer.concat([buffered, Buffer.from(chunk.value)]);
  }
  const line = buffered.subarray(0, nl).toString('utf8');
  const rest = buffered.subarray(nl + 1);
  say(`line ${line}`);
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    await writer.write(Buffer.from('{"status":"error","message":"bad request"}\n'));
    return;
  }
  if (msg.action === 'auth') {
    const reply = scenario.auth_reply ?? (msg.api_key === scenario.api_key
      ? '{"status":"ok"}\n'
      : '{"status":"error","message":"invalid api key"}\n');
    await writer.write(Buffer.from(reply, 'utf8'));
    // The client finishes the stream once it has the reply.
    try {
      while (!(await reader.read()).done);
      say('auth stream finished');
    } catch {
      say('auth stream reset');
    }
    return;
  }
  const address = scenario.services?.[msg.service];
  if (!address) {
    await writer.write(Buffer.from('{"status":"error","message":"unknown service"}\n'));
    await writer.close().catch(() => {});
    return;
  }
  const [host, port] = address.split(':');
  const socket = connect({ host, port: Number(port) });
  socket.once('connect', async () => {
    const reply = scenario.service_reply_base64 !== undefined
      ? Buffer.from(scenario.service_reply_base64, 'base64')
      : Buffer.from(scenario.service_reply ?? '{"status":"connected"}\n', 'utf8');
    await writer.write(reply);
    tcpToQuic(socket, writer);
    quicToTcp(reader, socket, rest);
  });
  socket.once('error', () => {
    writer.abort(new Error('service unreachable')).catch(() => {});
  });
}

let connections = 0;
server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
  const connection = evt.detail;
  say(`connection ${++connections}`);
  connection.addEventListener(events.EventQUICConnectionStream.name, (e) => {
    serveStream(e.detail);
  });
  reportClose(connection);
  connection.processStreams();
  connection.send().catch(() => {});
});
await serve(server);
