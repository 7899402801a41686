'use strict';
// The stand-in's core: the route table, the request log and the scripted
// replies. Route modules (lib/routes/*.js) add routes and state to it.
const { URL } = require('url');
const { Router } = require('./router');
const { parseMultipart } = require('./multipart');

const CONTROL_PREFIX = '/__control/';
// Multipart form fields are kept as text in the log up to this size; larger ones keep their size.
const MAX_LOGGED_PART_BYTES = 64 * 1024;

function queryObject(searchParams) {
  const out = {};
  for (const [key, value] of searchParams) {
    if (key in out) out[key] = [].concat(out[key], value);
    else out[key] = value;
  }
  return out;
}

class Platform {
  constructor(options = {}) {
    this.options = options;
    this.router = new Router();
    this.requests = [];
    this.scripts = [];
    this.nextSeq = 1;
    this.nextScriptId = 1;
    this.resetHooks = [];
    this.state = {};
  }

  // Route modules register a function that restores their default state.
  onReset(hook) {
    this.resetHooks.push(hook);
    hook(this.state);
  }

  reset() {
    this.requests = [];
    this.scripts = [];
    for (const hook of this.resetHooks) hook(this.state);
  }

  // A scripted reply answers the next `times` matching requests (0: all of them).
  addScript(params) {
    const script = {
      id: this.nextScriptId++,
      method: (params.method || '*').toUpperCase(),
      path: params.path,
      prefix: Boolean(params.prefix),
      remaining: params.times === undefined ? 1 : Number(params.times),
      reply: params,
    };
    this.scripts.push(script);
    return script.id;
  }

  // The first script for the request (of those the filter accepts, if given).
  takeScript(method, path, filter) {
    const index = this.scripts.findIndex((s) =>
      (s.method === '*' || s.method === method) &&
      (s.prefix ? path.startsWith(s.path) : s.path === path) &&
      (!filter || filter(s.reply)));
    if (index < 0) return null;
    const script = this.scripts[index];
    if (script.remaining > 0 && --script.remaining === 0) this.scripts.splice(index, 1);
    return script.reply;
  }

  record(req, url, body) {
    const contentType = req.headers['content-type'] || '';
    const entry = {
      seq: this.nextSeq++,
      time: Date.now(),
      method: req.method,
      path: url.pathname,
      rawQuery: url.search.startsWith('?') ? url.search.slice(1) : url.search,
      query: queryObject(url.searchParams),
      headers: req.headers,
      body: body.toString('utf8'),
      bodySize: body.length,
      form: null,
      json: null,
      parts: null,
      // The client's end of the connection: requests that share it share this.
      clientPort: req.socket ? req.socket.remotePort : null,
    };
    if (/^application\/x-www-form-urlencoded/i.test(contentType)) {
      entry.form = queryObject(new URLSearchParams(entry.body));
    } else if (/^application\/json/i.test(contentType)) {
      try { entry.json = JSON.parse(entry.body); } catch (e) { entry.json = null; }
    } else if (/^multipart\/form-data/i.test(contentType)) {
      const parts = parseMultipart(body, contentType) || [];
      entry.parts = parts.map((p) => ({
        name: p.name,
        filename: p.filename,
        contentType: p.contentType,
        size: p.size,
        text: p.size <= MAX_LOGGED_PART_BYTES ? p.data.toString('utf8') : null,
      }));
      // The bytes stay off the log; routes that keep an upload read them here.
      Object.defineProperty(entry, 'partData', { value: parts.map((p) => p.data), enumerable: false });
    }
    this.requests.push(entry);
    return entry;
  }

  handle(req, res) {
    // A script that stops reading takes the request before its body: the
    // client is left with an upload nobody reads and no answer.
    if (!req.url.startsWith(CONTROL_PREFIX)) {
      let early = null;
      try { early = new URL(`https://127.0.0.1${req.url.startsWith('/') ? '' : '/'}${req.url}`); } catch (e) { early = null; }
      if (early && this.takeScript(req.method, early.pathname, (reply) => reply.stopReading)) {
        this.record(req, early, Buffer.alloc(0)).stoppedReading = true;
        req.pause();
        return;
      }
    }
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      let url;
      try {
        // Joined as text so that a path starting with "//" stays a path.
        url = new URL(`https://127.0.0.1${req.url.startsWith('/') ? '' : '/'}${req.url}`);
      } catch (e) {
        send(res, { status: 400, json: { code: 400, message: 'bad address' } });
        return;
      }
      const isControl = url.pathname.startsWith(CONTROL_PREFIX);
      const entry = isControl ? recordLess(req, url, body) : this.record(req, url, body);
      // Routes see repeated slashes as one, as common front servers do; the
      // log keeps the path as it came.
      const routePath = url.pathname.replace(/\/{2,}/g, '/');
      const ctx = { platform: this, url, body, entry, state: this.state, routePath };
      const scripted = isControl ? null : this.takeScript(req.method, url.pathname);
      if (scripted) {
        send(res, scripted);
        return;
      }
      const handler = this.router.find(req.method, routePath);
      if (!handler) {
        send(res, { status: 404, json: { code: 404, message: `no route for ${req.method} ${url.pathname}` } });
        return;
      }
      try {
        handler(req, res, ctx);
      } catch (error) {
        process.stderr.write(`platform-standin: ${error.stack}\n`);
        send(res, { status: 500, json: { code: 500, message: String(error) } });
      }
    });
  }
}

// Control requests are parsed like others but kept out of the log.
function recordLess(req, url, body) {
  let json = null;
  try { json = body.length ? JSON.parse(body.toString('utf8')) : {}; } catch (e) { json = null; }
  return { method: req.method, path: url.pathname, query: queryObject(url.searchParams), body: body.toString('utf8'), json };
}

// Sends a reply described by a plain object:
//   status, json | body (text) | bodyBase64 | buffer (a Buffer), contentType, headers,
//   delayMs (before the head), chunks + chunkDelayMs (a slow body),
//   chunked (no Content-Length: chunked transfer encoding),
//   stallAfterBytes (the head and that many bytes of the body, then silence
//   with the connection left open), hang (never answer), destroy (close the
//   connection without answering).
// A script may also carry stopReading: the request's body is never read and
// nothing is answered (see Platform.handle).
function send(res, reply) {
  const start = () => {
    if (reply.hang) return;
    if (reply.destroy) {
      res.socket && res.socket.destroy();
      return;
    }
    let payload;
    let contentType = reply.contentType;
    if (reply.json !== undefined) {
      payload = Buffer.from(JSON.stringify(reply.json));
      contentType = contentType || 'application/json; charset=utf-8';
    } else if (reply.buffer !== undefined) {
      payload = reply.buffer;
    } else if (reply.bodyBase64 !== undefined) {
      payload = Buffer.from(reply.bodyBase64, 'base64');
    } else {
      payload = Buffer.from(reply.body !== undefined ? String(reply.body) : '');
    }
    const headers = Object.assign({ 'Content-Type': contentType || 'text/plain; charset=utf-8' },
      reply.chunked ? {} : { 'Content-Length': payload.length }, reply.headers || {});
    res.writeHead(reply.status || 200, headers);
    if (reply.stallAfterBytes !== undefined) {
      const part = payload.slice(0, Math.max(0, Number(reply.stallAfterBytes)));
      if (part.length > 0) res.write(part);
      else res.flushHeaders();
      return;
    }
    const pieces = Math.max(1, Number(reply.chunks || 1));
    const pause = Number(reply.chunkDelayMs || 0);
    if (pieces === 1 || payload.length === 0) {
      writeWhole(res, payload);
      return;
    }
    const size = Math.ceil(payload.length / pieces);
    let offset = 0;
    const next = () => {
      if (res.destroyed) return;
      const piece = payload.slice(offset, offset + size);
      offset += piece.length;
      if (offset >= payload.length) res.end(piece);
      else {
        res.write(piece);
        setTimeout(next, pause);
      }
    };
    next();
  };
  const delay = Number(reply.delayMs || 0);
  if (delay > 0) setTimeout(start, delay);
  else start();
}

// One large write costs node's TLS layer many times what slices written as
// the socket drains cost (about a second of CPU for 50 MB).
const WRITE_SLICE_BYTES = 256 * 1024;
function writeWhole(res, payload) {
  let offset = 0;
  const next = () => {
    while (!res.destroyed) {
      const piece = payload.subarray(offset, offset + WRITE_SLICE_BYTES);
      offset += piece.length;
      if (offset >= payload.length) {
        res.end(piece);
        return;
      }
      if (!res.write(piece)) {
        res.once('drain', next);
        return;
      }
    }
  };
  next();
}

module.exports = { Platform, send, CONTROL_PREFIX, parseMultipart };
