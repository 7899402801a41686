'use strict';
// The platform's web front-end as the client shows it: the page at "/", its
// files under /frontend/ (that folder only), and the front-end's own query of
// the teacher's recorded interviews.
//   state.recordLessons: [{uid, subject, teacher (mobile), fileName}]
const fs = require('fs');
const path = require('path');
const { send } = require('../platform');
const { lenientJson, userFor } = require('./lessons');

const FRONTEND_DIR = path.resolve(__dirname, '..', '..', 'frontend');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};
const NOT_FOUND = { status: 404, json: { code: 404, message: 'no such file' } };

function defaultRecordLessons() {
  return [{ uid: 'interview-1001', subject: 'Demo interview', teacher: '13800000001', fileName: 'interview-1001.mp4' }];
}

// A file of the front-end's folder: one plain name, nothing below or above it.
function frontendFile(name) {
  let decoded;
  try { decoded = decodeURIComponent(name); } catch (e) { return null; }
  if (!decoded || decoded === '.' || decoded === '..' || /[\\/\0]/.test(decoded)) return null;
  return path.join(FRONTEND_DIR, decoded);
}

function serveFile(res, file) {
  if (!file || !TYPES[path.extname(file)]) return send(res, NOT_FOUND);
  fs.readFile(file, (error, data) => {
    if (error) return send(res, NOT_FOUND);
    return send(res, { buffer: data, contentType: TYPES[path.extname(file)],
      headers: { 'Cache-Control': 'no-store' } });
  });
  return undefined;
}

function register(platform) {
  const r = platform.router;
  platform.onReset((state) => { state.recordLessons = defaultRecordLessons(); });

  r.add('GET', '/', (req, res) => serveFile(res, path.join(FRONTEND_DIR, 'index.html')));
  r.addPrefix('GET', '/frontend/', (req, res, ctx) =>
    serveFile(res, frontendFile(ctx.routePath.slice('/frontend/'.length))));

  r.add('POST', '/frontend/record-lessons', (req, res, ctx) => {
    const body = ctx.entry.json || lenientJson(ctx.entry.body) || {};
    if (!userFor(platform, body.mobile, body.password)) {
      return send(res, { json: { code: 1, message: 'invalid username or password', data: null } });
    }
    const data = platform.state.recordLessons.filter((l) => l.teacher === body.mobile)
      .map((l) => ({ uid: l.uid, subject: l.subject, fileName: l.fileName }));
    return send(res, { json: { code: 0, message: 'success', data } });
  });
}

module.exports = { register, frontendFile };
