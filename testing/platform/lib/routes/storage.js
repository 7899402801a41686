'use strict';
// Cloud storage: static files below the storage folder, answered the way the
// storage service answers (an XML error document with 404 for a missing key),
// plus a few fixed misbehaving answers for download tests.
//   GET /storage/<path>            the file <storage>/<path>
//   GET /special/error-document    200 with a one-piece document ending "</Error>\n"
//   GET /special/html-404          404 with an HTML page
//   GET /special/bytes?size=N&chunks=K&chunkDelayMs=M&prefix=P&chunked=1
//                                  N bytes ("a"s after the text P), optionally slow,
//                                  optionally without a Content-Length
//   GET /special/stall?size=N&after=M   announces N bytes, sends M of them, then
//                                  nothing more on an open connection
//   GET /special/hang              accepts the request and never answers
//   *   /special/echo              the recorded request as JSON
const fs = require('fs');
const path = require('path');
const { pipeline } = require('stream');
const { send } = require('../platform');

const ERROR_DOCUMENT = '<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n' +
  '  <Code>NoSuchKey</Code>\n  <Message>The specified key does not exist.</Message>\n</Error>\n';
const HTML_404 = '<html><head><title>404 Not Found</title></head>' +
  '<body><h1>404 Not Found</h1></body></html>\n';

// Pieces read and written while a file streams: few enough TLS writes.
const STREAM_PIECE_BYTES = 256 * 1024;

function storageFile(root, urlPath) {
  let relative;
  try {
    relative = decodeURIComponent(urlPath.slice('/storage/'.length));
  } catch (e) {
    return null;
  }
  const full = path.resolve(root, relative);
  if (!full.startsWith(path.resolve(root) + path.sep)) return null;
  return full;
}

function register(platform) {
  const r = platform.router;
  const root = platform.options.storageDir;

  r.addPrefix('GET', '/storage/', (req, res, ctx) => {
    const file = root ? storageFile(root, ctx.routePath) : null;
    const missing = () => send(res, { status: 404, body: ERROR_DOCUMENT, contentType: 'application/xml' });
    if (!file) {
      missing();
      return;
    }
    // Streamed as storage serves it: the headers go out at once, and no file
    // is held whole in memory, whose collection would fall on a later request.
    fs.open(file, 'r', (openError, fd) => {
      if (openError) {
        missing();
        return;
      }
      fs.fstat(fd, (statError, info) => {
        if (statError || !info.isFile()) {
          fs.close(fd, () => {});
          missing();
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': info.size });
        const body = fs.createReadStream(null, { fd, highWaterMark: STREAM_PIECE_BYTES });
        pipeline(body, res, () => {});
      });
    });
  });

  r.add('GET', '/special/error-document',
    (req, res) => send(res, { body: ERROR_DOCUMENT, contentType: 'application/xml' }));
  r.add('GET', '/special/html-404',
    (req, res) => send(res, { status: 404, body: HTML_404, contentType: 'text/html' }));
  const bytes = (q) => {
    const size = Math.max(0, Number(q.get('size') || 0));
    const body = Buffer.alloc(size, 0x61);
    body.write((q.get('prefix') || '').slice(0, size));
    return body;
  };
  r.add('GET', '/special/bytes', (req, res, ctx) => {
    const q = ctx.url.searchParams;
    send(res, {
      buffer: bytes(q),
      contentType: 'application/octet-stream',
      chunks: Number(q.get('chunks') || 1),
      chunkDelayMs: Number(q.get('chunkDelayMs') || 0),
      chunked: q.get('chunked') === '1',
    });
  });
  r.add('GET', '/special/stall', (req, res, ctx) => {
    const q = ctx.url.searchParams;
    send(res, {
      buffer: bytes(q),
      contentType: 'application/octet-stream',
      stallAfterBytes: Number(q.get('after') || 0),
    });
  });
  r.add('GET', '/special/hang', () => {});
  r.add('*', '/special/echo', (req, res, ctx) => send(res, { json: ctx.entry }));
}

module.exports = { register, ERROR_DOCUMENT };
