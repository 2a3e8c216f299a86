// A marketplace over TLS that speaks HTTP/2 (and HTTP/1.1) for the paid-attempt test:
// it serves the catalogue, refuses the first unpaid call's HTTP/2 stream
// (REFUSED_STREAM), answers the next with the challenge, and drops the connection of
// every paid attempt before any answer. Each request is logged to LOG as one line,
// "<kind> <HTTP version>". It prints its port once listening and exits when its
// standard input ends.
//
// node refusing_h2_market.mjs KEY CERT CATALOGUE CHALLENGE LOG
import fs from 'node:fs';
import http2 from 'node:http2';

const [keyPath, certPath, cataloguePath, challengePath, logPath] = process.argv.slice(2);
const catalogue = fs.readFileSync(cataloguePath);
const challenge = fs.readFileSync(challengePath, 'utf8').trim();
const log = (kind, request) => fs.appendFileSync(logPath, `${kind} ${request.httpVersion}\n`);
let refused = false;

// The TLS connections by the client's port: an HTTP/2 session shows only a proxy of its
// socket.
const connections = new Map();

// Closes the connection with a TCP reset, through the TCP handle under the TLS layer.
function reset(tlsSocket) {
  const tcp = tlsSocket._handle && tlsSocket._handle._parent;
  if (!tcp || typeof tcp.reset !== 'function') throw new Error('no TCP handle to reset');
  tcp.reset(() => tlsSocket.destroy());
}

const server = http2.createSecureServer(
  {key: fs.readFileSync(keyPath), cert: fs.readFileSync(certPath), allowHTTP1: true},
  (request, response) => {
    if (request.method === 'GET') {
      log('catalogue', request);
      response.writeHead(200, {'content-type': 'application/json'});
      response.end(catalogue);
      return;
    }
    if (request.headers['payment-signature'] === undefined) {
      if (!refused && request.httpVersion === '2.0') {
        refused = true;
        log('refused', request);
        request.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
        return;
      }
      log('unpaid', request);
      request.resume();
      response.writeHead(402, {'content-type': 'application/json', 'payment-required': challenge});
      response.end('{}');
      return;
    }
    log('paid', request);
    const port = request.httpVersion === '2.0' ? request.stream.session.socket.remotePort
                                               : request.socket.remotePort;
    reset(connections.get(port));
  });
server.on('secureConnection', (socket) => {
  const port = socket.remotePort;
  connections.set(port, socket);
  socket.on('close', () => connections.delete(port));
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
