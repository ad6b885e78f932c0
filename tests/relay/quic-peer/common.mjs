// What the two test endpoints on @matrixai/quic share: the scenario file and the event lines,
// the server with its token crypto, stream handling deferred until a connection runs, the
// report of how a connection was closed, and start and stop.

import { readFileSync } from 'node:fs';
import { createHmac, timingSafeEqual, randomBytes } from 'node:crypto';
import { QUICServer, QUICConnection, events } from '@matrixai/quic';
import { startStop } from '@matrixai/async-init';

export { events };

export const scenario = JSON.parse(readFileSync(process.argv[2], 'utf8'));
export const say = (line) => process.stdout.write(`${line}\n`);

// The server resets client streams that arrive while its connection is still starting. Our
// client opens its first stream as soon as its handshake completes, so stream handling is
// deferred until the connection runs; it is picked up once the connection has started.
const processStreams = QUICConnection.prototype.processStreams;
QUICConnection.prototype.processStreams = function deferredProcessStreams() {
  if (this[startStop.running] !== true) return;
  processStreams.call(this);
};

// A server for the scenario's certificate and key offering `alpn` (or the scenario's), with
// `config` added to its settings.
export function createServer(alpn, config = {}) {
  const tokenKey = randomBytes(32);
  return new QUICServer({
    crypto: {
      key: tokenKey.buffer,
      ops: {
        async sign(k, data) {
          return createHmac('sha256', Buffer.from(k)).update(Buffer.from(data)).digest().buffer;
        },
        async verify(k, data, sig) {
          const expected = createHmac('sha256', Buffer.from(k)).update(Buffer.from(data)).digest();
          const given = Buffer.from(sig);
          return given.length === expected.length && timingSafeEqual(given, expected);
        },
      },
    },
    config: {
      key: readFileSync(scenario.key, 'utf8'),
      cert: readFileSync(scenario.cert, 'utf8'),
      verifyPeer: false,
      applicationProtos: [scenario.alpn ?? alpn],
      maxIdleTimeout: 60_000,
      ...config,
    },
  });
}

// Prints "closed <app|transport> <code> <reason>" when the connection ends with an error frame.
export function reportClose(connection) {
  connection.addEventListener(events.EventQUICConnectionError.name, (e) => {
    const err = e.detail?.data;
    if (err && typeof err.errorCode === 'number') {
      const reason = Buffer.from(err.reason ?? []).toString('utf8');
      say(`closed ${err.isApp ? 'app' : 'transport'} ${err.errorCode} ${reason}`);
    }
  });
}

// Listens on a free loopback port, says "listening <port>", and stops on SIGTERM or SIGINT.
export async function serve(server) {
  server.addEventListener(events.EventQUICServerError.name, () => {});
  await server.start({ host: '127.0.0.1', port: 0 });
  say(`listening ${server.port}`);
  const stop = async () => {
    await server.stop({ force: true }).catch(() => {});
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
