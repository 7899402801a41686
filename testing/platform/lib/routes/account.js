'use strict';
// Sign-in, pings and the network-provider query.
const { send } = require('../platform');

const CLIENT_ID = '7c0f5d2a-93b4-4e61-b8a7-2d94c1e3f506';
const CLIENT_SECRET = 'Wt4qZp8e';

function defaultUsers() {
  return {
    13800000001: { password: 'teacher-psw', userId: 1001, role: 'teacher', realName: 'Demo Teacher' },
    13800000002: { password: 'student-psw', userId: 2002, role: 'student', realName: 'Demo Student' },
  };
}

function register(platform) {
  const r = platform.router;
  platform.onReset((state) => {
    state.users = defaultUsers();
    state.isp = { city: 'Loopville', region: 'Loop Region', isp: 'Loopback Net', ip: '127.0.0.1' };
  });

  r.add('POST', '/api/oauth/login', (req, res, ctx) => {
    const form = ctx.entry.form || {};
    const user = platform.state.users[form.username];
    const clientOk = form.clientId === CLIENT_ID && form.clientSecret === CLIENT_SECRET;
    if (!clientOk || !user || user.password !== form.password) {
      send(res, { json: { code: '1', message: 'invalid username or password', data: null } });
      return;
    }
    send(res, { json: { code: '0', message: 'success', data: {
      username: form.username,
      accessToken: `token-${user.userId}`,
      headImage: '',
      userId: user.userId,
      role: user.role,
      realName: user.realName,
      refreshToken: `refresh-${user.userId}`,
    } } });
  });

  const ping = (req, res) => send(res, { json: { code: 0, message: 'pong' } });
  r.add('POST', '/api/load-balancing/ping', ping);
  r.add('GET', '/api/load-balancing/ping', ping);

  r.add('GET', '/api/lesson/get-isp',
    (req, res) => send(res, { json: { code: 0, message: 'success', data: platform.state.isp } }));
}

module.exports = { register, CLIENT_ID, CLIENT_SECRET };
