'use strict';
// The front-end's pages: sign-in, the lesson list and, for teachers, the
// recorded interview. Native calls go through window.NativeLogin and
// window.ChcekFile, which the client gives every page. The password lives in
// this script's memory only: never in storage, cookies or the address.
(function () {
  const $ = (id) => document.getElementById(id);
  const native = typeof window.NativeLogin === 'function';
  let session = null;          // {basic, mobile, password} while signed in
  let lessons = [];
  let records = [];
  let unEndedCheck = false;    // the client asked to mark lessons under way

  function callNative(...args) {
    if (native) window.NativeLogin(...args);
  }

  function fileExists(name) {
    return native && typeof window.ChcekFile === 'function' && window.ChcekFile(name) === true;
  }

  async function post(path, body) {
    try {
      const reply = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        credentials: 'omit',
        cache: 'no-store',
      });
      return await reply.json();
    } catch (e) {
      return { code: -1, message: '网络连接失败' };
    }
  }

  // Texts go in as text, never as markup.
  function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = String(text);
    if (className) e.className = className;
    return e;
  }

  function userJson() {
    return Object.assign({}, session.basic, { mobile: session.mobile, password: session.password });
  }

  function show(view) {
    $('signin').hidden = view !== 'signin';
    $('lessons').hidden = view !== 'lessons';
  }

  function focusList() {
    const first = $('lesson-list').querySelector('button');
    (first || $('device-test')).focus();
  }

  function underWay(lesson, now) {
    return Number(lesson.clientState) === 1 || (lesson.startTime <= now && now < lesson.endTime);
  }

  function markLessons() {
    const now = Date.now();
    for (const item of $('lesson-list').children) {
      const mark = item.querySelector('.mark');
      const lesson = lessons[Number(item.dataset.index)];
      if (mark && lesson) mark.hidden = !(unEndedCheck && underWay(lesson, now));
    }
  }

  function renderLessons() {
    const list = $('lesson-list');
    list.replaceChildren();
    lessons.forEach((lesson, index) => {
      const item = element('li');
      item.dataset.index = String(index);
      const when = lesson.startTime ? new Date(lesson.startTime).toLocaleString('zh-CN') : '';
      item.append(element('span', `${lesson.subject || ''}  ${when}`, 'title'));
      const mark = element('span', '进行中', 'mark');
      mark.hidden = true;
      item.append(mark);
      const enter = element('button', '进入课堂');
      enter.type = 'button';
      enter.addEventListener('click', () => {
        $('lesson-state').textContent = `正在进入：${lesson.subject || ''}`;
        callNative(JSON.stringify(lesson), JSON.stringify({ _userData: userJson() }));
      });
      item.append(enter);
      list.append(item);
    });
    if (lessons.length === 0) list.append(element('li', '暂无课程'));
    markLessons();
  }

  function refreshRecord() {
    for (const item of $('record-list').children) {
      const record = records[Number(item.dataset.index)];
      const upload = item.querySelector('.upload');
      if (!record || !upload) continue;
      const present = fileExists(record.fileName);
      upload.disabled = !present;
      item.querySelector('.file').textContent = present ? record.fileName : '无录制文件';
    }
  }

  function renderRecords() {
    const list = $('record-list');
    list.replaceChildren();
    records.forEach((record, index) => {
      const item = element('li');
      item.dataset.index = String(index);
      item.append(element('span', record.subject || '', 'title'));
      item.append(element('span', '', 'file'));
      const info = () => JSON.stringify({
        uid: record.uid, subject: record.subject, teacher: { _userData: userJson() },
      });
      for (const [name, text] of [['recordBegin', '开始录制'], ['recordPreView', '预览'], ['recordAgain', '重新录制']]) {
        const b = element('button', text);
        b.type = 'button';
        b.addEventListener('click', () => callNative(name, info()));
        item.append(b);
      }
      const upload = element('button', '上传', 'upload');
      upload.type = 'button';
      upload.addEventListener('click', () => {
        if (fileExists(record.fileName)) callNative('uploadFile', record.fileName, session.mobile, session.password);
        refreshRecord();
      });
      item.append(upload);
      list.append(item);
    });
    $('interview').hidden = records.length === 0;
    refreshRecord();
  }

  async function loadLessons() {
    const reply = await post('/api/lesson/list', { mobile: session.mobile, password: session.password });
    if (!session) return;
    lessons = reply && Number(reply.code) === 0 && reply.data && Array.isArray(reply.data.lessons)
      ? reply.data.lessons : [];
    $('lesson-state').textContent = reply && Number(reply.code) === 0 ? '' : String((reply && reply.message) || '');
    renderLessons();
    if (session.basic.role === 'teacher') {
      const rec = await post('/frontend/record-lessons', { mobile: session.mobile, password: session.password });
      if (!session) return;
      records = rec && Number(rec.code) === 0 && Array.isArray(rec.data) ? rec.data : [];
    } else {
      records = [];
    }
    renderRecords();
    focusList();
  }

  async function signIn(event) {
    event.preventDefault();
    const mobile = $('mobile').value.trim();
    const password = $('password').value;
    $('signin-error').textContent = '';
    if (!mobile || !password) {
      $('signin-error').textContent = '请输入手机号和密码';
      (mobile ? $('password') : $('mobile')).focus();
      return;
    }
    $('signin-button').disabled = true;
    const reply = await post('/api/user/get-basic-info', { mobile, password });
    $('signin-button').disabled = !native;
    if (!reply || Number(reply.code) !== 0 || !reply.data) {
      $('signin-error').textContent = String((reply && reply.message) || '登录失败');
      $('password').select();
      $('password').focus();
      return;
    }
    session = { basic: reply.data, mobile, password };
    $('password').value = '';
    $('who').textContent = `${reply.data.name || mobile}`;
    show('lessons');
    callNative('login');
    await loadLessons();
  }

  function signOut() {
    callNative('logout');
    session = null;
    lessons = [];
    records = [];
    unEndedCheck = false;
    $('lesson-list').replaceChildren();
    $('record-list').replaceChildren();
    $('who').textContent = '';
    $('lesson-state').textContent = '';
    show('signin');
    $('mobile').focus();
  }

  // What the client calls in the page.
  window.LM = {
    Lesson: {
      Selection: {
        chenckUnEndedLesson() { unEndedCheck = true; markLessons(); },
        refreshRecord() { refreshRecord(); },
      },
      Room: {
        CplusLeaveRoom() {
          if (!session) return;
          $('lesson-state').textContent = '';
          show('lessons');
          focusList();
        },
      },
    },
  };

  // A click beside the fields keeps the typing where it was, and puts it
  // in the first field when nothing has focus yet.
  document.addEventListener('mousedown', (event) => {
    if ($('signin').hidden || event.target.closest('input, button, label')) return;
    event.preventDefault();
    if (!document.activeElement || document.activeElement === document.body) $('mobile').focus();
  });
  $('signin-form').addEventListener('submit', signIn);
  $('device-test').addEventListener('click', () => callNative('deviceTest'));
  $('fullscreen').addEventListener('click', () => callNative('fullscreen'));
  $('logout').addEventListener('click', signOut);
  if (!native) {
    $('outside').hidden = false;
    $('signin-button').disabled = true;
  }
  show('signin');
  $('mobile').focus();
}());
