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
const { send } = require('../platform');

const ERROR_DOCUMENT = '<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n' +
  '  <Code>NoSuchKey</Code>\n  <Message>The specified key does not exist.</Message>\n</Error>\n';
const HTML_404 = '<html><head><title>404 Not Found</title></head>' +
  '<body><h1>404 Not Found</h1></body></html>\n';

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
    fs.readFile(file || '', (error, data) => {
      if (error || !file) {
        send(res, { status: 404, body: ERROR_DOCUMENT, contentType: 'application/xml' });
        return;
      }
      send(res, { buffer: data, contentType: 'application/octet-stream' });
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
