// A webhook receiver for the tests: takes deliveries over HTTP and HTTPS, verifies each with
// the standardwebhooks library (tools/webhooks), and answers as it is told.
//
//   node receiver.mjs CONTROL_PORT HTTP_PORT SECRET [HTTPS_PORT CERT KEY]
//
// Control, plain HTTP on CONTROL_PORT:
//   PUT /mode with "ok" (answer 204), "fail" (answer 500) or "hang" (never answer)
//   GET /received: every delivery taken so far, duplicates included, as a JSON array of
//     {"id", "timestamp", "type", "version", "booking_id", "tls", "status"}; "status" is what
//     the receiver answered (0 for a hang), 400 for a signature that did not verify.
import { createRequire } from 'node:module';
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/webhooks/package.json'));
const { Webhook } = require('standardwebhooks');

const [controlPort, httpPort, secret, httpsPort, certFile, keyFile] = process.argv.slice(2);
const webhook = new Webhook(secret);
let mode = 'ok';
const received = [];

function take(tls) {
  return (request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const entry = { id: request.headers['webhook-id'], timestamp: request.headers['webhook-timestamp'], tls };
      try {
        const event = webhook.verify(body, request.headers);
        Object.assign(entry, { type: event.type, version: event.data.version, booking_id: event.data.booking_id });
        if (event.id !== entry.id) throw new Error('the body names another id');
      } catch (error) {
        entry.status = 400;
        entry.error = String(error.message || error);
        received.push(entry);
        response.writeHead(400).end();
        return;
      }
      if (mode === 'hang') {
        entry.status = 0;
        received.push(entry);
        return;  // the sender's time-out ends it
      }
      entry.status = mode === 'fail' ? 500 : 204;
      received.push(entry);
      response.writeHead(entry.status).end();
    });
  };
}

const control = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    if (request.method === 'PUT' && request.url === '/mode') {
      mode = Buffer.concat(chunks).toString('utf8').trim();
      response.writeHead(204).end();
    } else if (request.method === 'GET' && request.url === '/received') {
      response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(received));
    } else {
      response.writeHead(404).end();
    }
  });
});

const servers = [control.listen(Number(controlPort), '127.0.0.1')];
servers.push(http.createServer(take(false)).listen(Number(httpPort), '127.0.0.1'));
if (httpsPort) {
  const options = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
  servers.push(https.createServer(options, take(true)).listen(Number(httpsPort), '127.0.0.1'));
}
Promise.all(servers.map((server) => new Promise((resolve) => server.on('listening', resolve))))
  .then(() => console.log('listening'));
process.on('SIGTERM', () => process.exit(0));
