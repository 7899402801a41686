'use strict';
// Cloud storage: static files below the storage folder, answered the way the
// storage service answers (an XML error document with 404 for a missing key),
// plus a few fixed misbehaving answers for download tests.
//   GET /storage/<path>            the file <storage>/<path>
//   GET /special/error-document    200 with a one-piece document ending "</Error>\n"
//   GET /special/html-404          404 with an HTML page
//   GET /special/bytes?size=N&chunks=K&chunkDelayMs=M   N bytes, optionally slow
//   GET /special/hang              never answers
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
    const file = root ? storageFile(root, ctx.url.pathname) : null;
    fs.readFile(file || '', (error, data) => {
      if (error || !file) {
        send(res, { status: 404, body: ERROR_DOCUMENT, contentType: 'application/xml' });
        return;
      }
      send(res, { bodyBase64: data.toString('base64'), contentType: 'application/octet-stream' });
    });
  });

  r.add('GET', '/special/error-document',
    (req, res) => send(res, { body: ERROR_DOCUMENT, contentType: 'application/xml' }));
  r.add('GET', '/special/html-404',
    (req, res) => send(res, { status: 404, body: HTML_404, contentType: 'text/html' }));
  r.add('GET', '/special/bytes', (req, res, ctx) => {
    const q = ctx.url.searchParams;
    const size = Math.max(0, Number(q.get('size') || 0));
    send(res, {
      bodyBase64: Buffer.alloc(size, 0x61).toString('base64'),
      contentType: 'application/octet-stream',
      chunks: Number(q.get('chunks') || 1),
      chunkDelayMs: Number(q.get('chunkDelayMs') || 0),
    });
  });
  r.add('GET', '/special/hang', () => {});
  r.add('*', '/special/echo', (req, res, ctx) => send(res, { json: ctx.entry }));
}

module.exports = { register, ERROR_DOCUMENT };
