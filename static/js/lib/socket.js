// The WebSocket protocol of the chat pages. Frames both ways are JSON
// envelopes {type, data}. The socket pings every `pingSeconds` (the server
// answers "pong"), reconnects after a lost connection with growing pauses
// (spread wider when the server said it is going away), and hands each push
// to the listeners of its `type`.
//
//   const s = new Socket({ url: () => '/ws_visitor?visitor_id=' + id });
//   s.on('message', (data) => ...);
//   s.onState((state) => ...);   // 'connecting' | 'open' | 'waiting' | 'stopped'
//   s.start();
//
// `beforeReconnect({ opened, attempt })` may be given: it runs before every
// new attempt (`opened` tells whether the lost connection had ever opened;
// a server that refuses the handshake never opens one) and may return false
// to stop reconnecting.

export function backoffDelay(attempt, { minDelay = 1000, maxDelay = 30000, random = Math.random } = {}) {
  const base = Math.min(maxDelay, minDelay * 2 ** Math.max(0, attempt - 1));
  // Up to a fifth less, so that many pages that lost one server do not all return at once.
  return Math.round(base * (1 - random() * 0.2));
}

// After a close with 1001 "going away" (the server stops; through a balancer
// another one takes the page) the first new try waits between half of
// `minDelay` and three times it: every page of that server returns at once
// otherwise, all within a fifth of a second.
export function goingAwayDelay({ minDelay = 1000, random = Math.random } = {}) {
  return Math.round(minDelay / 2 + random() * minDelay * 2.5);
}

export function wsUrl(path) {
  const u = new URL(path, location.href);
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  return u.href;
}

export class Socket {
  constructor({ url, pingSeconds = 30, minDelay = 1000, maxDelay = 30000, beforeReconnect } = {}) {
    this.url = url;
    this.pingMs = pingSeconds * 1000;
    this.delays = { minDelay, maxDelay };
    this.beforeReconnect = beforeReconnect;
    this.listeners = new Map();
    this.stateListeners = new Set();
    this.state = 'stopped';
    this.ws = null;
    this.attempt = 0;
    this.timer = null;
    this.pingTimer = null;
    this.wanted = false;
    this.onOnline = () => { if (this.state === 'waiting') this.connectNow(); };
  }

  on(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
    return () => this.listeners.get(type).delete(fn);
  }

  onState(fn) {
    this.stateListeners.add(fn);
    return () => this.stateListeners.delete(fn);
  }

  start() {
    if (this.wanted) return;
    this.wanted = true;
    this.attempt = 0;
    window.addEventListener('online', this.onOnline);
    this.connectNow();
  }

  // Ends the connection for good (until start() is called again).
  stop() {
    this.wanted = false;
    window.removeEventListener('online', this.onOnline);
    clearTimeout(this.timer);
    this.stopPing();
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onclose = ws.onmessage = ws.onopen = ws.onerror = null;
      try { ws.close(); } catch { /* already closed */ }
    }
    this.setState('stopped');
  }

  // Sends one envelope; false when the connection is not open.
  send(type, data) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify({ type, data }));
    return true;
  }

  get isOpen() {
    return this.state === 'open';
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    for (const fn of this.stateListeners) fn(state);
  }

  emit(type, data, envelope) {
    for (const key of [type, '*']) {
      const set = this.listeners.get(key);
      if (set) for (const fn of [...set]) fn(data, envelope);
    }
  }

  connectNow() {
    clearTimeout(this.timer);
    if (!this.wanted) return;
    this.setState('connecting');
    let opened = false;
    let ws;
    try {
      ws = new WebSocket(wsUrl(this.url()));
    } catch {
      this.scheduleReconnect(false);
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      opened = true;
      this.attempt = 0;
      this.setState('open');
      this.startPing();
    };
    ws.onmessage = (ev) => {
      let env;
      try { env = JSON.parse(ev.data); } catch { return; }
      if (env && typeof env.type === 'string') this.emit(env.type, env.data, env);
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.stopPing();
      this.scheduleReconnect(opened, ev.code === 1001);
    };
  }

  async scheduleReconnect(opened, goingAway = false) {
    if (!this.wanted) return;
    this.attempt += 1;
    this.setState('waiting');
    const delay = goingAway && this.attempt === 1 ? goingAwayDelay(this.delays) : backoffDelay(this.attempt, this.delays);
    this.timer = setTimeout(async () => {
      if (!this.wanted) return;
      if (this.beforeReconnect) {
        let go = true;
        try { go = (await this.beforeReconnect({ opened, attempt: this.attempt })) !== false; } catch { go = true; }
        if (!go) { this.stop(); return; }
      }
      this.connectNow();
    }, delay);
  }

  startPing() {
    this.stopPing();
    // The server drops a ping whose data is null, so send the empty text.
    this.pingTimer = setInterval(() => this.send('ping', ''), this.pingMs);
  }

  stopPing() {
    clearInterval(this.pingTimer);
    this.pingTimer = null;
  }
}
