// A scripted WebSocket relay built on the `ws` package, so that the client is also tested
// against a server we did not write. It listens on 127.0.0.1 (any free port), reports what
// happens as one JSON object per line on stdout and takes commands as JSON lines on stdin.
// `node peer.mjs --tls CERT KEY` serves wss:// with that certificate chain and key.
//
//   events:   {"event":"listening","port":N}
//             {"event":"connection","n":K,"url":"/path?query"}      K counts from 1
//             {"event":"text","n":K,"data":"..."}
//             {"event":"binary","n":K,"hex":"..."}
//             {"event":"pong","n":K,"data":"..."}
//             {"event":"ping","n":K,"data":"..."}       a ping of the client's
//             {"event":"close","n":K,"code":C,"reason":"..."}
//   commands: {"cmd":"record","record":{...}}   one MessagePack record as a binary message
//             {"cmd":"binary","hex":"..."}      raw bytes as a binary message
//             {"cmd":"text","data":"..."}
//             {"cmd":"ping","data":"..."}       a WebSocket ping frame
//             {"cmd":"close","code":C,"reason":"..."}  a close frame (code 1000 unless given)
//             {"cmd":"pong_delay","ms":N}       answer the client's pings N ms late (default 0)
//             {"cmd":"unsolicited_pong","data":"..."}  a pong frame that answers no ping
//             {"cmd":"close_keep_open"}         a close frame with code 1000, then nothing: the
//                                               TCP connection stays open, unanswered; what
//                                               arrives is reported as {"event":"raw",...}
//                                               and {"event":"half_closed",...}
//             {"cmd":"close_drop"}              a close frame with code 1000, then the TCP
//                                               connection is dropped at once (no TLS close)
//             {"cmd":"close_on_subscribe","on":true|false}
//
// Commands go to the newest open connection.

import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { createInterface } from "node:readline";
import { encode } from "@msgpack/msgpack";
import { WebSocketServer } from "ws";

const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

let connections = 0;
let current = null;
let closeOnSubscribe = false;
let pongDelay = 0;
const held = [];  // connections kept open on purpose

// A close frame from a server: FIN + opcode 8, unmasked, two bytes of payload (code 1000).
const closeFrame = Buffer.from([0x88, 0x02, 0x03, 0xe8]);

const tls = process.argv.indexOf("--tls");
let server;
if (tls >= 0) {
    const https = createServer({
        cert: readFileSync(process.argv[tls + 1]),
        key: readFileSync(process.argv[tls + 2]),
    });
    server = new WebSocketServer({ server: https, autoPong: false });
    https.listen(0, "127.0.0.1", () => out({ event: "listening", port: https.address().port }));
} else {
    server = new WebSocketServer({ host: "127.0.0.1", port: 0, autoPong: false });
    server.on("listening", () => out({ event: "listening", port: server.address().port }));
}

server.on("connection", (ws, req) => {
    const n = ++connections;
    current = ws;
    out({ event: "connection", n, url: req.url });
    ws.on("message", (data, isBinary) => {
        if (isBinary) {
            out({ event: "binary", n, hex: Buffer.from(data).toString("hex") });
            return;
        }
        const text = data.toString("utf8");
        out({ event: "text", n, data: text });
        if (closeOnSubscribe && text.startsWith('{"action":"subscribe"')) ws.close(1000);
    });
    ws.on("pong", (data) => out({ event: "pong", n, data: data.toString("utf8") }));
    ws.on("ping", (data) => {
        out({ event: "ping", n, data: data.toString("utf8") });
        const answer = () => {
            if (ws.readyState === ws.OPEN) ws.pong(data);
        };
        if (pongDelay > 0) setTimeout(answer, pongDelay);
        else answer();
    });
    ws.on("close", (code, reason) => {
        out({ event: "close", n, code, reason: reason.toString("utf8") });
        if (current === ws) current = null;
    });
});

createInterface({ input: process.stdin }).on("line", (line) => {
    const c = JSON.parse(line);
    if (c.cmd === "close_on_subscribe") {
        closeOnSubscribe = c.on;
        return;
    }
    if (c.cmd === "pong_delay") {
        pongDelay = c.ms;
        return;
    }
    if (current === null) {
        out({ event: "error", message: `no open connection for ${c.cmd}` });
        return;
    }
    switch (c.cmd) {
        case "record":
            current.send(encode(c.record));
            break;
        case "binary":
            current.send(Buffer.from(c.hex, "hex"));
            break;
        case "text":
            current.send(c.data);
            break;
        case "ping":
            current.ping(c.data);
            break;
        case "unsolicited_pong":
            current.pong(c.data);
            break;
        case "close":
            current.close(c.code ?? 1000, c.reason ?? "");
            break;
        case "close_keep_open":
            {
                // Written past the library, which would otherwise answer the client's close and
                // end the connection: nothing more is read, nothing is answered.
                const socket = current._socket;
                const n = connections;
                socket.removeAllListeners("data");
                socket.removeAllListeners("end");
                socket.allowHalfOpen = true;
                socket.on("data", (d) => out({ event: "raw", n, hex: Buffer.from(d).toString("hex") }));
                socket.on("end", () => out({ event: "half_closed", n }));
                socket.write(closeFrame);
                held.push(socket);
            }
            current = null;
            break;
        case "close_drop":
            {
                const socket = current._socket;
                socket.write(closeFrame, () => socket.destroy());
            }
            current = null;
            break;
        default:
            out({ event: "error", message: `unknown command ${c.cmd}` });
    }
});

// The test closes our stdin when it is done with us.
process.stdin.on("end", () => process.exit(0));
