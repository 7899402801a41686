'use strict';
// Uploads (multipart forms) and the conversion state of uploaded courseware.
// The recordings and device images (push_audio, push_mp4, update_device_image)
// are kept below <storage>/uploads/ and their request entry names the file in
// "stored" (relative to the storage folder), so a test can read it back.
//   state.convertPolls: how many state queries answer "converting" before "done"
//   state.conversions:  {hash: {polls, docId, docContent}}
const fs = require('fs');
const path = require('path');
const { send, parseMultipart } = require('../platform');
const { lenientJson, userForToken } = require('./lessons');

function partsOf(ctx) {
  const out = {};
  for (const part of ctx.entry.parts || []) out[part.name] = part;
  return out;
}

// A lesson image (type 1) becomes the one slide of its hash in the storage
// and is announced to its uploader with "image receiver", as the platform's
// signalling does.
function announceLessonImage(platform, req, ctx, data) {
  const user = userForToken(platform, ctx.url.searchParams.get('access_token'));
  const raw = (parseMultipart(ctx.body, req.headers['content-type'] || '') || []).find((p) => p.name === 'file');
  if (raw && platform.options.storageDir) {
    const folder = path.join(platform.options.storageDir, 'slides', data.slideHash);
    fs.mkdirSync(folder, { recursive: true });
    // Slides are looked up by position or by number from 1.
    for (const n of [0, 1]) fs.writeFileSync(path.join(folder, `slide-${n}.png`), raw.data);
  }
  const parts = partsOf(ctx);
  const lessonUid = (parts.lessonUID && parts.lessonUID.text) || '';
  if (user && platform.emitToMobile) {
    platform.emitToMobile(lessonUid, String(user.mobile || ''), 'image receiver', {
      message: 'picture', lessonUID: lessonUid, fileName: data.fileName, slideHash: data.slideHash,
      mobile: String(user.mobile || ''),
    });
  }
}

function register(platform) {
  const r = platform.router;
  platform.onReset((state) => {
    state.convertPolls = 2;
    state.conversions = {};
    state.nextDocId = 8000;
  });

  const withToken = (handler) => (req, res, ctx) => {
    if (!userForToken(platform, ctx.url.searchParams.get('access_token'))) {
      return send(res, { json: { code: '401', message: 'invalid access token' } });
    }
    return handler(req, res, ctx, partsOf(ctx));
  };
  const fileOf = (parts, name) => (parts[name] && parts[name].filename) || '';
  let storedCount = 0;
  const keep = (handler) => (req, res, ctx, parts) => {
    const root = platform.options.storageDir;
    const entry = ctx.entry;
    const index = (entry.parts || []).findIndex((p) => p.filename);
    if (root && index >= 0 && entry.partData) {
      const name = `${++storedCount}-${path.basename(entry.parts[index].filename).replace(/[^\w.-]/g, '_')}`;
      fs.mkdirSync(path.join(root, 'uploads'), { recursive: true });
      fs.writeFileSync(path.join(root, 'uploads', name), entry.partData[index]);
      entry.stored = `uploads/${name}`;
    }
    return handler(req, res, ctx, parts);
  };

  r.add('POST', '/api/presentation/upload', (req, res, ctx) => {
    const parts = partsOf(ctx);
    const file = fileOf(parts, 'file');
    if (!file) return send(res, { json: { code: '0', message: 'no file', data: '' } });
    const hash = `conv-${platform.state.nextDocId}`;
    platform.state.conversions[hash] = { polls: 0, docId: platform.state.nextDocId++, docContent: ['1', '2', '3'] };
    return send(res, { json: { code: '1', message: 'success', data: hash } });
  });

  r.add('POST', '/api/presentation/get-upload-process-state', (req, res, ctx) => {
    const body = ctx.entry.json || lenientJson(ctx.entry.body) || {};
    const conversion = platform.state.conversions[body.hash];
    if (!conversion) return send(res, { json: { code: 2, message: 'unknown document' } });
    conversion.polls += 1;
    const done = conversion.polls > platform.state.convertPolls;
    return send(res, { json: { code: 0, message: 'success', data: {
      status: done ? '1' : '0', docId: conversion.docId, docContent: done ? conversion.docContent : [],
    } } });
  });

  r.add('POST', '/api/lesson/upload', withToken((req, res, ctx, parts) => {
    const data = { fileName: `img-${fileOf(parts, 'file')}`, slideHash: 'img-hash-1' };
    send(res, { json: { code: '1', message: 'success', data } });
    announceLessonImage(platform, req, ctx, data);
  }));
  const fileReply = (req, res, ctx, parts) => send(res, { json: {
    code: '1', message: 'success', data: { fileName: `stored-${fileOf(parts, 'file') || fileOf(parts, 'audioFile')}` },
  } });
  r.add('POST', '/api/lesson/upload_voice_file', withToken(fileReply));
  r.add('POST', '/api/lesson/update_device_image', withToken(keep(fileReply)));
  r.add('POST', '/api/lesson/upload_video_file', withToken(fileReply));
  const plainReply = (req, res) => send(res, { json: { code: '1', message: 'success', data: '' } });
  r.add('POST', '/api/audio-event/push_audio', (req, res, ctx) => keep(plainReply)(req, res, ctx, partsOf(ctx)));
  r.add('POST', '/api/client_log/uploadLog', withToken(plainReply));
  r.add('POST', '/api/pre_teacher/push_mp4', withToken(keep(plainReply)));
}

module.exports = { register };
