'use strict';
// The courseware library and what the classroom does with it: the document
// tree in its two request styles, document selection, lesson comments,
// sharing with the student and online help.
//   state.docStyle: "both" | "new" (form bodies only) | "old" (JSON bodies only);
//                   the style not answered lists nothing
//   state.docs:     [{id, name, parentId, docType, ownerType, lesHash, teachDocId, docContent}]
const { send } = require('../platform');
const { lenientJson, userFor, userForToken } = require('./lessons');

const FOLDER_TYPE = 1000300;
const FILE_TYPE = 1000301;
const MY_TREE = 1000401;
const LM_TREE = 1000400;

function defaultDocs() {
  const doc = (id, name, parentId, ownerType, extra) => Object.assign({
    id, name, parentId, ownerType, docType: FILE_TYPE, level: parentId ? 2 : 1, sort: id,
    path: `/${id}`, namePath: `/${name}`, createdAt: 1700000000000, updatedAt: 1700000000000,
    userId: 1001, docExt: name.includes('.') ? name.split('.').pop() : '',
  }, extra || {});
  return [
    doc(10, 'My folder', 0, MY_TREE, { docType: FOLDER_TYPE }),
    doc(11, 'Fractions.pptx', 0, MY_TREE, { lesHash: 'hash-fractions', teachDocId: 9011, docContent: ['3', '4', '5'] }),
    doc(12, 'Decimals.pdf', 10, MY_TREE, { lesHash: 'hash-decimals', teachDocId: 9012, docContent: ['1', '2'] }),
    doc(20, 'Library intro.pdf', 0, LM_TREE, { lesHash: 'hash-intro', teachDocId: 9020, docContent: ['1'] }),
  ];
}

function register(platform) {
  const r = platform.router;
  platform.onReset((state) => {
    state.docStyle = 'both';
    state.docs = defaultDocs();
  });

  r.add('POST', '/api/teachDoc/getDocs', (req, res, ctx) => {
    const isNew = Boolean(ctx.entry.form);
    const body = isNew ? ctx.entry.form : (ctx.entry.json || lenientJson(ctx.entry.body) || {});
    const style = platform.state.docStyle;
    if ((isNew && style === 'old') || (!isNew && style === 'new')) {
      return send(res, { json: { code: 1, data: [], msg: ['unsupported request style'] } });
    }
    const authorised = isNew ? userForToken(platform, body.access_token)
      : userFor(platform, body.mobile, body.password);
    if (!authorised) return send(res, { json: { code: 401, data: [], msg: ['not signed in'] } });
    const parentId = Number(body.parentId);
    const ownerType = Number(body.ownerType);
    const data = platform.state.docs
      .filter((d) => d.parentId === parentId && d.ownerType === ownerType)
      .map((d) => {
        const { lesHash, teachDocId, docContent, ...entry } = d;
        return entry;
      });
    return send(res, { json: { code: isNew ? '0' : 0, data, msg: ['success'] } });
  });

  r.add('POST', '/api/presentation/selectDoc', (req, res, ctx) => {
    const body = ctx.entry.json || {};
    if (!userFor(platform, body.mobile, body.password)) {
      return send(res, { json: { code: 401, data: [], msg: ['not signed in'] } });
    }
    const ids = Array.isArray(body.docIds) ? body.docIds.map(Number) : [];
    const data = ids.map((id) => platform.state.docs.find((d) => d.id === id && d.lesHash))
      .filter(Boolean)
      .map((d) => ({ id: d.id, name: d.name, lesHash: d.lesHash, teachDocId: d.teachDocId, docContent: d.docContent }));
    return send(res, { json: { code: 0, data, msg: ['success'] } });
  });

  const comment = (student) => (req, res, ctx) => {
    const form = ctx.entry.form || {};
    const user = userForToken(platform, form.access_token);
    if (!user) return send(res, { json: { code: '401', message: 'invalid access token' } });
    return send(res, { json: { code: '1', message: 'success', data: {
      id: 70 + platform.requests.length, type: student ? 2 : 1, lessonId: Number(form.lessonId),
      lessonScore: Number(form.lessonScore || 0), lessonContent: form.lessonContent,
      lessonStartTime: 1700000000000, createTime: Date.now(), clientScore: Number(form.clientScore),
      clintContent: form.clientContent, studentId: 2002, teacheerId: 1001,
      authorname: form.authorName, authormobile: form.authorMobile,
    } } });
  };
  r.add('POST', '/api/client_comment/add_teacher_comment', comment(false));
  r.add('POST', '/api/client_comment/add_student_comment', comment(true));

  r.add('POST', '/api/teachDocStudent/shareTeacherDocToStudent', (req, res, ctx) => {
    if (!userForToken(platform, ctx.url.searchParams.get('access_token'))) {
      return send(res, { json: { code: '401', message: 'invalid access token' } });
    }
    const form = ctx.entry.form || {};
    const count = String(form.docIds || '').split(',').filter(Boolean).length;
    return send(res, { json: { code: '0', message: `shared ${count}`, data: { count } } });
  });

  r.add('POST', '/api/lesson/update_device', (req, res, ctx) => {
    const body = ctx.entry.json || {};
    if (!userFor(platform, body.mobile, body.password)) {
      return send(res, { json: { code: 401, data: null, msg: ['not signed in'] } });
    }
    return send(res, { json: { code: 0, data: `help called for ${body.lessonUID}`, msg: ['success'] } });
  });
}

module.exports = { register };
