'use strict';
// Control routes through which a test scripts the stand-in and reads its log.
//   GET  /__control/health                 {ok: true}
//   GET  /__control/requests[?path=P]      {requests: [...]}, oldest first
//   POST /__control/reset                  forget the log and the scripts, restore the data
//   POST /__control/script  {method, path, prefix, times, status, json|body|bodyBase64,
//                            contentType, headers, delayMs, chunks, chunkDelayMs, chunked,
//                            stallAfterBytes, hang, destroy, stopReading}
//                           answers the next `times` (default 1, 0 = every) matching requests
//   POST /__control/state   {key: value, ...} merged into the stand-in's data
//   GET  /__control/state   the stand-in's data
const { send, CONTROL_PREFIX } = require('../platform');

function register(platform) {
  const r = platform.router;
  const ok = (res, extra) => send(res, { json: Object.assign({ ok: true }, extra || {}) });
  const bad = (res, message) => send(res, { status: 400, json: { ok: false, message } });

  r.add('GET', `${CONTROL_PREFIX}health`, (req, res) => ok(res));

  r.add('GET', `${CONTROL_PREFIX}requests`, (req, res, ctx) => {
    const path = ctx.url.searchParams.get('path');
    const list = path ? platform.requests.filter((e) => e.path === path) : platform.requests;
    send(res, { json: { requests: list } });
  });

  r.add('POST', `${CONTROL_PREFIX}reset`, (req, res) => {
    platform.reset();
    ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}script`, (req, res, ctx) => {
    const params = ctx.entry.json;
    if (!params || typeof params.path !== 'string') return bad(res, 'script needs a path');
    return ok(res, { id: platform.addScript(params) });
  });

  r.add('POST', `${CONTROL_PREFIX}state`, (req, res, ctx) => {
    const patch = ctx.entry.json;
    if (!patch || typeof patch !== 'object') return bad(res, 'state needs an object');
    Object.assign(platform.state, patch);
    return ok(res);
  });

  r.add('GET', `${CONTROL_PREFIX}state`, (req, res) => send(res, { json: platform.state }));
}

module.exports = { register };
