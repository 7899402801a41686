'use strict';
// The lesson's signalling channel: the real socket.io 2.x server (engine.io
// protocol 3) on the stand-in's HTTPS port, the load-balancing route that
// names this server as the lesson server, and control routes to drive it.
//
// Every client joins the room of its lesson (the "lessonUID" of its
// handshake query). "whiteboard data" and "chat message" are relayed to the
// other members of that room; "message" goes to the member its "to" names
// (see relayPeerMessages). A "join" of "signal <lessonUID>" enters the peer
// room (see joinPeerRoom). Every raw frame is recorded.
//
//   POST /api/load-balancing/fetch-server   {code: 0, data: "https://127.0.0.1:<port>"}
//                                 (the port the client reached, from its Host header)
//   GET  /__control/socket/clients          {clients: [{sid, id, query, rooms, transport}]}
//   GET  /__control/socket/frames[?sid=S&dir=in|out]   {frames: [{seq, sid, dir, frame, time}]}
//   POST /__control/socket/emit   {event, args: [...], sid?}  one client, or every client
//   POST /__control/socket/raw    {sid, frame}   one engine.io frame as given ("4hello")
//   POST /__control/socket/close  {sid, how: "close"|"disconnect"}  server-side close
//   POST /__control/socket/silence {sid}  the server sends nothing more to one client
//                                 (pongs included) and leaves its connection open
//   POST /__control/socket/config {pingInterval, pingTimeout, refuseUpgrades}
//                                 for the next handshakes; refuseUpgrades answers that
//                                 many websocket upgrades as a bad sid (400)
//   POST /__control/socket/flood  {sid, event, payload, count, numbered?}  emits
//                                 count events to one client as fast as it takes
//                                 them; numbered puts each copy's index (0, 1, ...)
//                                 in place of the payload array's first element
//   GET  /__control/socket/flood?sid=S  {sent, count} of the client's last flood
//   POST /__control/socket/whiteboard/clear {lessonUID}  forgets the room's whiteboard
//   POST /__control/socket/audio-channel {lessonUID, name}  the "audio channel" sent at
//                                 connection (default "tavira", "" none)
//   POST /__control/socket/ice-servers {turn, stun}  the "turnservers" and
//                                 "stunservers" lists a peer-room joiner gets
//   GET  /__control/socket/whiteboard?lessonUID=U  {count, sentAt}: the actions
//                                 kept for the room, and when (ms since the
//                                 epoch) the last catch-up was flushed to its
//                                 client's transport (0: never)
// Every "whiteboard data" action relayed in a lesson room is kept in order;
// a client joining the room gets them as one "whiteboard catch up data"
// event (nothing while the room has none). "chat message" lines are kept the
// same way and sent to a joining client as one "chat message catch up events".
// When a client joins or leaves, the other members of its room get "user
// connect" or "user disconnect" with its {name, mobile, role, socketId} (the
// handshake's query and the socket's id); a joining client gets "user
// connect" for each member already there (its own other sockets left out),
// so a teacher who comes second knows the student is in.
// A client's "lesson start" frame sends "lesson start" with the milliseconds
// since the room's first start frame (0 for that one) to every member of the
// room, its sender included; "lesson end" is answered the same way. A
// lesson-start probe (the frames 431[] to 441[]) from a member of a room whose
// lesson runs is answered with "lesson start" and the milliseconds since its
// start (at least 1) to that member alone: a client that joins, or joins
// again, a running lesson learns that it runs.
// A scripted reply (/__control/script) for GET /socket.io/ replaces the polling
// handshake; a websocket upgrade naming an unknown sid is refused by engine.io.
const engineIo = require('engine.io');
const socketIo = require('socket.io');
const { send, CONTROL_PREFIX } = require('../platform');

const SOCKET_PATH = '/socket.io/';
const DEFAULT_PING_INTERVAL_MS = 25000;
const DEFAULT_PING_TIMEOUT_MS = 5000;
const RELAYED_EVENTS = ['whiteboard data', 'chat message'];
const DEFAULT_AUDIO_CHANNEL = 'tavira';
const PEER_ROOM_PREFIX = 'signal ';
// ICE servers of the peer room: loopback addresses, nothing listens there.
const TURN_SERVERS = [{ url: 'turn:127.0.0.1:3478', username: 'standin', credential: 'standin-secret' }];
const STUN_SERVERS = [{ url: 'stun:127.0.0.1:3478', expiry: 86400 }];
const PACKET_TYPES = ['open', 'close', 'ping', 'pong', 'message', 'upgrade', 'noop'];
// A flood yields to the event loop after this many events or bytes, whichever
// comes first (at least one event).
const FLOOD_BATCH = 1000;
const FLOOD_BATCH_BYTES = 1 << 20;

const channel = {
  io: null,
  engine: null,
  frames: [],
  nextFrameSeq: 1,
  refuseUpgrades: 0,
  // lessonUID -> the room's whiteboard actions, oldest first.
  whiteboards: new Map(),
  // lessonUID -> the room's chat lines, oldest first.
  chats: new Map(),
  catchUpSentAt: new Map(),
  // lessonUID -> the "audio channel" name sent at connection.
  audioChannels: new Map(),
  turnServers: TURN_SERVERS,
  stunServers: STUN_SERVERS,
  // lessonUID -> when (ms since the epoch) the room's lesson was first started.
  lessonStartedAt: new Map(),
};

function recordFrame(sid, dir, frame) {
  channel.frames.push({ seq: channel.nextFrameSeq++, sid, dir, frame: String(frame), time: Date.now() });
}

function engineSocket(sid) {
  return channel.engine ? channel.engine.clients[sid] : undefined;
}

function ioSocketOf(sid) {
  if (!channel.io) return undefined;
  const sockets = channel.io.of('/').connected;
  return Object.values(sockets).find((s) => s.conn && s.conn.id === sid);
}

// Shared sound and video commands go to the other members of the lesson room.
function relayMediaFileEvents(socket, lessonRoom) {
  for (const event of ['receive voice file', 'receive video file']) {
    socket.on(event, (...args) => {
      socket.to(lessonRoom).emit(event, ...args.filter((a) => typeof a !== 'function'));
    });
  }
}

// Emits an event to the lesson sockets of one user; the number reached.
function emitToMobile(lessonUid, mobile, event, payload) {
  if (!channel.io) return 0;
  let reached = 0;
  for (const s of Object.values(channel.io.of('/').connected)) {
    const query = s.handshake.query;
    if (String(query.mobile || '') !== mobile) continue;
    if (lessonUid && String(query.lessonUID || '') !== lessonUid) continue;
    s.emit(event, payload);
    reached += 1;
  }
  return reached;
}

function applyDefaults() {
  channel.frames = [];
  channel.refuseUpgrades = 0;
  channel.whiteboards = new Map();
  channel.chats = new Map();
  channel.catchUpSentAt = new Map();
  channel.audioChannels = new Map();
  channel.turnServers = TURN_SERVERS;
  channel.stunServers = STUN_SERVERS;
  channel.lessonStartedAt = new Map();
  if (channel.engine) {
    channel.engine.pingInterval = DEFAULT_PING_INTERVAL_MS;
    channel.engine.pingTimeout = DEFAULT_PING_TIMEOUT_MS;
  }
}

function register(platform) {
  const r = platform.router;
  const ok = (res, extra) => send(res, { json: Object.assign({ ok: true }, extra || {}) });
  const bad = (res, message) => send(res, { status: 400, json: { ok: false, message } });
  platform.onReset(() => applyDefaults());

  // Names the address the client reached this server at, so a client that
  // comes through a proxy (tests that cut its link) keeps its socket there too.
  r.add('POST', '/api/load-balancing/fetch-server', (req, res) => {
    const host = /^127\.0\.0\.1:\d+$/.test(req.headers.host || '') ? req.headers.host : `127.0.0.1:${req.socket.localPort}`;
    send(res, { json: { code: 0, message: 'success', data: `https://${host}` } });
  });

  r.add('GET', `${CONTROL_PREFIX}socket/clients`, (req, res) => {
    const clients = channel.io ? Object.values(channel.io.of('/').connected).map((s) => ({
      sid: s.conn.id,
      id: s.id,
      query: s.handshake.query,
      rooms: Object.keys(s.rooms),
      transport: s.conn.transport ? s.conn.transport.name : null,
    })) : [];
    send(res, { json: { clients } });
  });

  r.add('GET', `${CONTROL_PREFIX}socket/frames`, (req, res, ctx) => {
    const sid = ctx.url.searchParams.get('sid');
    const dir = ctx.url.searchParams.get('dir');
    const frames = channel.frames.filter((f) => (!sid || f.sid === sid) && (!dir || f.dir === dir));
    send(res, { json: { frames } });
  });

  r.add('POST', `${CONTROL_PREFIX}socket/emit`, (req, res, ctx) => {
    const params = ctx.entry.json;
    if (!params || typeof params.event !== 'string') return bad(res, 'emit needs an event');
    const args = Array.isArray(params.args) ? params.args : [];
    if (params.sid) {
      const socket = ioSocketOf(params.sid);
      if (!socket) return bad(res, 'no such client');
      socket.emit(params.event, ...args);
    } else {
      channel.io.emit(params.event, ...args);
    }
    return ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}socket/raw`, (req, res, ctx) => {
    const params = ctx.entry.json;
    const socket = params && engineSocket(params.sid);
    if (!socket || typeof params.frame !== 'string' || params.frame.length === 0) {
      return bad(res, 'raw needs a known sid and a frame');
    }
    const type = PACKET_TYPES[Number(params.frame[0])];
    if (!type) return bad(res, 'the frame must start with a packet type digit');
    socket.sendPacket(type, params.frame.slice(1));
    return ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}socket/close`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    const socket = engineSocket(params.sid);
    if (!socket) return bad(res, 'no such client');
    if (params.how === 'disconnect') {
      const ioSocket = ioSocketOf(params.sid);
      if (ioSocket) ioSocket.disconnect(true);
      else socket.close();
    } else {
      socket.close();
    }
    return ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}socket/silence`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    const socket = engineSocket(params.sid);
    if (!socket) return bad(res, 'no such client');
    // Every packet to the client, pongs and events alike, goes through here.
    socket.sendPacket = () => {};
    return ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}socket/config`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    if (params.pingInterval !== undefined) channel.engine.pingInterval = Number(params.pingInterval);
    if (params.pingTimeout !== undefined) channel.engine.pingTimeout = Number(params.pingTimeout);
    if (params.refuseUpgrades !== undefined) channel.refuseUpgrades = Number(params.refuseUpgrades);
    return ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}socket/flood`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    const socket = ioSocketOf(params.sid);
    const count = Number(params.count);
    if (!socket || typeof params.event !== 'string' || !(count > 0)) {
      return bad(res, 'flood needs a known sid, an event and a count');
    }
    const numbered = params.numbered === true;
    if (numbered && !(Array.isArray(params.payload) && params.payload.length > 0)) {
      return bad(res, 'a numbered flood needs an array payload');
    }
    // The socket.io event packet is encoded once (per copy when numbered). On
    // a websocket the frames (the bytes ws itself would write: FIN+text,
    // unmasked, one engine.io message "4" + packet each) go out in batches
    // straight to the TLS socket, so the stand-in can send faster than a client
    // reads, and waits for the socket to drain when the client reads slower;
    // elsewhere each copy is one engine.io message, exactly what socket.emit
    // would send.
    const packetOf = (index) => {
      if (!numbered) return `2${JSON.stringify([params.event, params.payload])}`;
      const payload = params.payload.slice();
      payload[0] = index;
      return `2${JSON.stringify([params.event, payload])}`;
    };
    const fixedPacket = numbered ? null : packetOf(0);
    const fixedFrame = fixedPacket === null ? null : textFrame(`4${fixedPacket}`);
    // Copies sent as engine.io messages are not recorded frame by frame.
    if (!socket.conn.floodPackets) socket.conn.floodPackets = new Map();
    const unrecorded = socket.conn.floodPackets;
    const wire = websocketWire(socket.conn);
    let sent = 0;
    const progress = { sent: 0, count };
    socket.conn.floodProgress = progress;
    const batch = () => {
      if (!socket.connected) return;
      const frames = [];
      let bytes = 0;
      while (sent < count && frames.length < FLOOD_BATCH && (frames.length === 0 || bytes < FLOOD_BATCH_BYTES)) {
        if (wire) {
          const frame = fixedFrame || textFrame(`4${packetOf(sent)}`);
          frames.push(frame);
          bytes += frame.length;
        } else {
          const packet = fixedPacket || packetOf(sent);
          unrecorded.set(packet, (unrecorded.get(packet) || 0) + 1);
          socket.conn.sendPacket('message', packet);
          bytes += packet.length;
          frames.push(null);
        }
        ++sent;
      }
      progress.sent = sent;
      if (wire) {
        const more = wire.write(frames.length === 1 ? frames[0] : Buffer.concat(frames, bytes));
        if (sent < count) {
          if (more) setImmediate(batch);
          else wire.once('drain', batch);
        }
        return;
      }
      if (sent < count) setImmediate(batch);
    };
    batch();
    return ok(res);
  });

  r.add('POST', `${CONTROL_PREFIX}socket/whiteboard/clear`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    if (typeof params.lessonUID !== 'string') return bad(res, 'clear needs a lessonUID');
    channel.whiteboards.delete(params.lessonUID);
    return ok(res);
  });

  r.add('GET', `${CONTROL_PREFIX}socket/whiteboard`, (req, res, ctx) => {
    const lessonUid = ctx.url.searchParams.get('lessonUID') || '';
    const stored = channel.whiteboards.get(lessonUid) || [];
    return ok(res, { count: stored.length, sentAt: channel.catchUpSentAt.get(lessonUid) || 0 });
  });

  registerAudioChannelRoute(r, ok, bad);
  registerIceServersRoute(r, ok, bad);

  r.add('GET', `${CONTROL_PREFIX}socket/flood`, (req, res, ctx) => {
    const conn = engineSocket(ctx.url.searchParams.get('sid'));
    if (!conn || !conn.floodProgress) return bad(res, 'no flood for this client');
    return ok(res, { sent: conn.floodProgress.sent, count: conn.floodProgress.count });
  });
}

function audioChannelOf(lessonUid) {
  const name = channel.audioChannels.get(lessonUid);
  return name === undefined ? DEFAULT_AUDIO_CHANNEL : name;
}

// Every client hears its lesson's path at connection; an empty name sends nothing.
function emitAudioChannel(socket, lessonUid) {
  const name = audioChannelOf(lessonUid);
  if (name !== '') socket.emit('audio channel', { name });
}

// POST /__control/socket/audio-channel {lessonUID, name}: the "audio channel"
// name the lesson's clients get at connection (default "tavira"; "" for none).
function registerAudioChannelRoute(r, ok, bad) {
  r.add('POST', `${CONTROL_PREFIX}socket/audio-channel`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    if (typeof params.lessonUID !== 'string' || typeof params.name !== 'string') {
      return bad(res, 'audio-channel needs a lessonUID and a name');
    }
    channel.audioChannels.set(params.lessonUID, params.name);
    return ok(res);
  });
}

// A member's "leave" or its disconnection takes it out of its peer room; the
// others get "user leave room" {id, mobile, role} and close their
// connections to it.
function leavePeerRoom(io, socket, user) {
  const room = socket.peerRoom;
  if (!room) return;
  socket.peerRoom = undefined;
  socket.leave(room);
  io.to(room).emit('user leave room', { id: socket.id, mobile: user.mobile, role: user.role });
}

// POST /__control/socket/ice-servers {turn, stun}: the lists a peer-room
// joiner gets from then on (either may be left out: that one stays).
function registerIceServersRoute(r, ok, bad) {
  r.add('POST', `${CONTROL_PREFIX}socket/ice-servers`, (req, res, ctx) => {
    const params = ctx.entry.json || {};
    const lists = [params.turn, params.stun].filter((l) => l !== undefined);
    if (lists.length === 0 || !lists.every(Array.isArray)) {
      return bad(res, 'ice-servers needs a turn or stun list');
    }
    if (params.turn !== undefined) channel.turnServers = params.turn;
    if (params.stun !== undefined) channel.stunServers = params.stun;
    return ok(res);
  });
}

// A client joined its lesson's peer room ("signal <lessonUID>"): it gets the
// ICE servers and "clients" (the room's other members and their users), and
// the others get "user join room" with it.
function joinPeerRoom(io, socket, room, user, lessonUid) {
  socket.peerRoom = room;
  socket.emit('turnservers', channel.turnServers);
  socket.emit('stunservers', channel.stunServers);
  const clients = {};
  const users = [];
  const members = io.sockets.adapter.rooms[room];
  for (const id of Object.keys(members ? members.sockets : {})) {
    if (id === socket.id) continue;
    const other = io.sockets.connected[id];
    if (!other) continue;
    const q = other.handshake.query;
    clients[id] = { screen: false, video: true, audio: true };
    users.push({ id, mobile: String(q.mobile || ''), role: String(q.role || '') });
  }
  socket.emit('clients', { clients, users });
  const name = audioChannelOf(lessonUid);
  socket.to(room).emit('user join room', { id: socket.id, mobile: user.mobile, role: user.role, channel: [name] });
}

// "message" goes to the member named by its "to" (any lesson), or to the
// sender's lesson room without one, with "from" set to the sender.
function relayPeerMessages(io, socket) {
  socket.on('message', (...args) => {
    const payload = args.filter((a) => typeof a !== 'function');
    const message = payload[0];
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    const relayed = Object.assign({}, message, { from: socket.id });
    if (typeof message.to === 'string' && message.to.length > 0) {
      const target = io.sockets.connected[message.to];
      if (target) target.emit('message', relayed);
      return;
    }
    socket.to(`lesson:${socket.handshake.query.lessonUID || ''}`).emit('message', relayed);
  });
}

// The network socket under a client's websocket transport, if it has one.
function websocketWire(conn) {
  const transport = conn.transport;
  if (!transport || transport.name !== 'websocket' || !transport.socket) return null;
  return transport.socket._socket || null;
}

// One unmasked, final text frame as a server writes it.
function textFrame(text) {
  const payload = Buffer.from(text);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([header, payload]);
}

// Same refusal as engine.io's own for a bad sid.
function refuseUpgrade(socket) {
  socket.on('error', () => {});
  if (socket.writable) {
    const message = '{"code":1,"message":"Session ID unknown"}';
    socket.write('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: application/json\r\n' +
      `Content-Length: ${Buffer.byteLength(message)}\r\n\r\n${message}`);
  }
  socket.destroy();
}

// socket.io's packet of the whiteboard catch-up, as engine.io buffers it.
function isCatchUpPacket(packet) {
  return typeof packet.data === 'string' && packet.data.startsWith('2["whiteboard catch up data"');
}

// The lesson client's start probe: "431[]" up to "441[]".
function isStartProbe(frame) {
  const match = /^(\d+)\[\]$/.exec(frame);
  return match !== null && Number(match[1]) >= 431 && Number(match[1]) <= 441;
}

function lessonStartAndEnd(io, socket, lessonUid, lessonRoom) {
  socket.conn.on('packet', (packet) => {
    if (packet.type !== 'message' || !isStartProbe(`4${packet.data}`)) return;
    const startedAt = channel.lessonStartedAt.get(lessonUid);
    // Elapsed 0 is the first start's own answer, which a teacher's client ignores.
    if (startedAt !== undefined) socket.emit('lesson start', Math.max(1, Date.now() - startedAt));
  });
  socket.on('lesson start', () => {
    // One reading of the clock: the room's first start frame gets exactly 0.
    const now = Date.now();
    if (!channel.lessonStartedAt.has(lessonUid)) channel.lessonStartedAt.set(lessonUid, now);
    io.to(lessonRoom).emit('lesson start', now - channel.lessonStartedAt.get(lessonUid));
  });
  socket.on('lesson end', () => {
    channel.lessonStartedAt.delete(lessonUid);
    io.to(lessonRoom).emit('lesson end');
  });
}

function attach(platform, server) {
  const engine = new engineIo.Server({
    pingInterval: DEFAULT_PING_INTERVAL_MS,
    pingTimeout: DEFAULT_PING_TIMEOUT_MS,
    cookie: false,
    transports: ['polling', 'websocket'],
    // socket.io's connect packet rides on the handshake, as its own attach arranges.
    initialPacket: ['0'],
  });
  const io = socketIo({ serveClient: false });
  io.bind(engine);
  channel.engine = engine;
  channel.io = io;
  platform.emitToMobile = emitToMobile;
  applyDefaults();

  // Raw frames of a websocket, the upgrade frames ("2probe", "5") included.
  const onWebSocket = engine.onWebSocket.bind(engine);
  engine.onWebSocket = (req, ws) => {
    let sid = req._query.sid || null;
    ws.on('message', (data) => recordFrame(sid, 'in', data));
    onWebSocket(req, ws);
    // A websocket-only client gets its session during the call above.
    if (!sid) {
      const conn = Object.values(engine.clients).find((c) => c.transport && c.transport.socket === ws);
      sid = conn ? conn.id : null;
    }
  };

  engine.on('connection', (conn) => {
    // The open packet and socket.io's connect packet left before this event.
    recordFrame(conn.id, 'out', `0${JSON.stringify({ sid: conn.id })}`);
    recordFrame(conn.id, 'out', '40');
    conn.on('packetCreate', (packet) => {
      const flooded = conn.floodPackets && conn.floodPackets.get(packet.data);
      if (flooded) {
        if (flooded === 1) conn.floodPackets.delete(packet.data);
        else conn.floodPackets.set(packet.data, flooded - 1);
        return;
      }
      recordFrame(conn.id, 'out', `${PACKET_TYPES.indexOf(packet.type)}${packet.data === undefined ? '' : packet.data}`);
    });
    conn.on('packet', (packet) => {
      if (conn.transport && conn.transport.name === 'polling') {
        recordFrame(conn.id, 'in', `${PACKET_TYPES.indexOf(packet.type)}${packet.data === undefined ? '' : packet.data}`);
      }
    });
  });

  io.on('connection', (socket) => {
    const lessonUid = socket.handshake.query.lessonUID || '';
    const lessonRoom = `lesson:${lessonUid}`;
    socket.join(lessonRoom);
    const stored = channel.whiteboards.get(lessonUid);
    if (stored && stored.length > 0) {
      // The list waits in engine.io's buffer until the client's transport can
      // take it (a polling handshake's client upgrades first): it counts as
      // sent when it is flushed to the transport.
      const conn = socket.conn;
      const onFlush = (buffer) => {
        if (!buffer.some(isCatchUpPacket)) return;
        channel.catchUpSentAt.set(lessonUid, performance.timeOrigin + performance.now());
        conn.removeListener('flush', onFlush);
      };
      conn.on('flush', onFlush);
      socket.emit('whiteboard catch up data', stored.slice());
    }
    const chats = channel.chats.get(lessonUid);
    if (chats && chats.length > 0) socket.emit('chat message catch up events', chats.slice());
    const query = socket.handshake.query;
    const user = {
      name: String(query.name || ''),
      mobile: String(query.mobile || ''),
      role: String(query.role || ''),
      socketId: socket.id,
    };
    socket.lessonUser = user;
    socket.to(lessonRoom).emit('user connect', user);
    const members = io.sockets.adapter.rooms[lessonRoom];
    for (const id of Object.keys((members && members.sockets) || {})) {
      const other = io.sockets.connected[id];
      if (!other || other === socket || !other.lessonUser || other.lessonUser.mobile === user.mobile) continue;
      socket.emit('user connect', other.lessonUser);
    }
    // socket.io has taken the socket out of its rooms by now.
    socket.on('disconnect', () => {
      io.to(lessonRoom).emit('user disconnect', user);
      leavePeerRoom(io, socket, user);
    });
    socket.on('leave', () => leavePeerRoom(io, socket, user));
    // socket.io's packet of the whiteboard catch-up, as engine.io buffers it.
function isCatchUpPacket(packet) {
  return typeof packet.data === 'string' && packet.data.startsWith('2["whiteboard catch up data"');
}

// The lesson client's start probes (431[] ... 441[]) read as socket.io
    // error packets here; they are recorded like every frame, not printed.
    socket.on('error', () => {});
    socket.on('join', (room) => {
      if (typeof room !== 'string' || room.length === 0) return;
      socket.join(room);
      if (room.startsWith(PEER_ROOM_PREFIX)) joinPeerRoom(io, socket, room, user, lessonUid);
    });
    relayMediaFileEvents(socket, lessonRoom);
    emitAudioChannel(socket, lessonUid);
    relayPeerMessages(io, socket);
    lessonStartAndEnd(io, socket, lessonUid, lessonRoom);
    for (const event of RELAYED_EVENTS) {
      socket.on(event, (...args) => {
        const payload = args.filter((a) => typeof a !== 'function');
        if (event === 'whiteboard data' && Array.isArray(payload[0])) {
          if (!channel.whiteboards.has(lessonUid)) channel.whiteboards.set(lessonUid, []);
          channel.whiteboards.get(lessonUid).push(payload[0]);
        }
        if (event === 'chat message' && payload[0] !== undefined) {
          if (!channel.chats.has(lessonUid)) channel.chats.set(lessonUid, []);
          channel.chats.get(lessonUid).push(payload[0]);
        }
        socket.to(lessonRoom).emit(event, ...payload);
      });
    }
  });

  // The socket.io path goes to engine.io (recorded, scriptable); everything
  // else to the platform's own handler.
  const others = server.listeners('request').slice(0);
  server.removeAllListeners('request');
  server.on('request', (req, res) => {
    if (!req.url.startsWith(SOCKET_PATH)) {
      for (const listener of others) listener.call(server, req, res);
      return;
    }
    const url = new URL(`https://127.0.0.1${req.url}`);
    platform.record(req, url, Buffer.alloc(0));
    const scripted = platform.takeScript(req.method, url.pathname);
    if (scripted) {
      req.resume();
      send(res, scripted);
      return;
    }
    engine.handleRequest(req, res);
  });

  server.on('upgrade', (req, socket, head) => {
    if (!req.url.startsWith(SOCKET_PATH)) {
      socket.destroy();
      return;
    }
    const url = new URL(`https://127.0.0.1${req.url}`);
    const entry = platform.record(req, url, Buffer.alloc(0));
    entry.upgrade = true;
    if (channel.refuseUpgrades > 0) {
      --channel.refuseUpgrades;
      refuseUpgrade(socket);
      return;
    }
    engine.handleUpgrade(req, socket, head);
  });
}

module.exports = { register, attach };
