'use strict';
// Account and lesson requests: basic information, the lesson list, the
// lesson's start information, the close check, ended lessons, the point
// deduction, user-action records and debug lessons.
//   state.lessons: [{uid, id, subject, teacher, student (mobiles), ...}]
// Bodies of the basic-information and lesson-list requests carry unquoted
// keys, so JSON bodies are read leniently here.
const { send } = require('../platform');

const HOUR_MS = 3600 * 1000;

function defaultLessons() {
  const start = Date.now() + HOUR_MS;
  return [{
    uid: 'demo-lesson-1', id: 501, subject: 'Demo lesson', courseId: 31, type: 'formal',
    teacher: '13800000001', student: '13800000002',
    startTime: start, endTime: start + HOUR_MS, duration: 60,
    lesType: '1', lessonLate: '0', isRegularLesson: true, clientState: 0,
  }];
}

function defaultEndedLessons() {
  const start = Date.now() - 24 * HOUR_MS;
  return [{
    uid: 'ended-lesson-1', id: 401, subject: 'Finished lesson', courseId: 31, type: 'formal',
    teacher: '13800000001', student: '13800000002',
    startTime: start, endTime: start + HOUR_MS, duration: 60, surePay: 1,
    isRegularLesson: false, clientState: 3,
  }];
}

// JSON with unquoted keys ({mobile: "1"}) as well as strict JSON.
function lenientJson(text) {
  try { return JSON.parse(text); } catch (e) { /* try the unquoted form */ }
  try {
    return JSON.parse(text.replace(/([{,]\s*)([A-Za-z_$][A-Za-z0-9_$]*)\s*:/g, '$1"$2":'));
  } catch (e) {
    return null;
  }
}

function bodyOf(ctx) {
  if (ctx.entry.form) return ctx.entry.form;
  return ctx.entry.json || lenientJson(ctx.entry.body) || {};
}

function userFor(platform, mobile, password) {
  const user = platform.state.users[mobile];
  return user && user.password === password ? user : null;
}

function userForToken(platform, token) {
  for (const [mobile, user] of Object.entries(platform.state.users)) {
    if (token && token === `token-${user.userId}`) return Object.assign({ mobile }, user);
  }
  return null;
}

function person(platform, mobile) {
  const user = platform.state.users[mobile] || {};
  return {
    id: user.userId || 0, userId: user.userId || 0, name: user.realName || '', role: user.role || '',
    avatar: user.avatar || '', qq: user.qq || '', school: 'Loopback School', mobile,
  };
}

function lessonView(platform, lesson) {
  return {
    uid: lesson.uid, subject: lesson.subject, courseId: lesson.courseId, type: lesson.type,
    endTime: lesson.endTime, id: lesson.id, startTime: lesson.startTime, duration: lesson.duration,
    surePay: lesson.surePay || 0, afterCacheTime: 0, beforeCacheTime: 0,
    isRegularLesson: Boolean(lesson.isRegularLesson), clientState: lesson.clientState || 0,
    seller: { id: 7, name: 'Demo Seller', userId: 7007, role: 'seller', avatar: '', mobile: '13800000009' },
    teacher: person(platform, lesson.teacher),
    student: person(platform, lesson.student),
  };
}

function lessonByUid(platform, uid) {
  return platform.state.lessons.find((l) => l.uid === uid) || null;
}

const denied = (res) => send(res, { json: { code: 1, message: 'invalid username or password', data: null } });

function register(platform) {
  const r = platform.router;
  platform.onReset((state) => {
    state.lessons = defaultLessons();
    state.endedLessons = defaultEndedLessons();
  });

  r.add('POST', '/api/user/get-basic-info', (req, res, ctx) => {
    const body = bodyOf(ctx);
    const user = userFor(platform, body.mobile, body.password);
    if (!user) return denied(res);
    return send(res, { json: { code: 0, message: 'success', data: {
      id: user.userId + 1, userId: user.userId, name: user.realName, role: user.role,
      clientEnabled: true, avatar: user.avatar || '', qq: user.qq || '', school: 'Loopback School',
      weixin: '', teacherRole: user.role === 'teacher' ? 'formal' : '', timeType: 1,
      fullTimeTeacher: false,
    } } });
  });

  r.add('POST', '/api/lesson/list', (req, res, ctx) => {
    const body = bodyOf(ctx);
    if (!userFor(platform, body.mobile, body.password)) return denied(res);
    const lessons = platform.state.lessons
      .filter((l) => l.teacher === body.mobile || l.student === body.mobile)
      .map((l) => lessonView(platform, l));
    return send(res, { json: { code: 0, message: 'success', data: { date: Date.now(), lessons } } });
  });

  r.add('POST', '/api/lesson/before-start-process', (req, res, ctx) => {
    const body = bodyOf(ctx);
    if (!userFor(platform, body.mobile, body.password)) return denied(res);
    const lesson = lessonByUid(platform, body.lessonUID);
    if (!lesson) return send(res, { json: { code: 2, message: 'no such lesson', data: null } });
    return send(res, { json: { code: 0, message: 'success', data: {
      id: lesson.id, lesType: lesson.lesType, lesStartTime: String(lesson.startTime),
      teaMobile: lesson.teacher, stuMobile: lesson.student, lessonLate: lesson.lessonLate,
    } } });
  });

  r.add('POST', '/api/lesson/close-lesson_judge', (req, res, ctx) => {
    const form = ctx.entry.form || {};
    if (!userForToken(platform, form.access_token)) {
      return send(res, { json: { code: 401, msg: ['invalid access token'] } });
    }
    const lesson = lessonByUid(platform, form.lessonUID);
    const closed = Boolean(lesson && lesson.closed);
    return send(res, { json: { code: closed ? 1 : 0, msg: [closed ? 'lesson closed' : 'lesson goes on'] } });
  });

  r.add('POST', '/api/lesson/ended-list', (req, res, ctx) => {
    const body = bodyOf(ctx);
    if (!userFor(platform, body.mobile, body.password)) return denied(res);
    const data = platform.state.endedLessons
      .filter((l) => l.teacher === body.mobile || l.student === body.mobile)
      .map((l) => lessonView(platform, l));
    return send(res, { json: { code: 0, message: 'success', data } });
  });

  r.add('POST', '/api/lesson/deduct-points', (req, res, ctx) => {
    const body = bodyOf(ctx);
    if (!userFor(platform, body.mobile, body.password)) return denied(res);
    if (!lessonByUid(platform, body.lessonUID)) return send(res, { json: { code: 2, message: 'no such lesson' } });
    return send(res, { json: { code: 0, message: 'success' } });
  });

  r.add('POST', '/api/client_log/update', (req, res, ctx) => {
    const form = ctx.entry.form || {};
    if (!userForToken(platform, form.access_token)) {
      return send(res, { json: { code: '401', message: 'invalid access token' } });
    }
    return send(res, { json: { code: '0', message: 'success' } });
  });

  r.add('POST', '/api/lesson/open-debug-lesson', (req, res, ctx) => {
    const form = ctx.entry.form || {};
    if (!userForToken(platform, form.access_token)) {
      return send(res, { json: { code: '401', message: 'invalid access token' } });
    }
    return send(res, { json: { code: '0', message: 'success', data: { uid: `debug-${form.lessonUID}` } } });
  });
}

module.exports = { register, lenientJson, userFor, userForToken };
