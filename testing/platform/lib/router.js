'use strict';
// Route table: exact paths first, then the longest matching prefix.
// A handler gets (req, res, ctx) where ctx holds the recorded request.

class Router {
  constructor() {
    this.exact = new Map();   // "METHOD path" -> handler
    this.prefixes = [];       // {method, prefix, handler}, longest first
  }

  static key(method, path) {
    return `${method.toUpperCase()} ${path}`;
  }

  // method may be '*' for any method.
  add(method, path, handler) {
    this.exact.set(Router.key(method, path), handler);
    return this;
  }

  addPrefix(method, prefix, handler) {
    this.prefixes.push({ method: method.toUpperCase(), prefix, handler });
    this.prefixes.sort((a, b) => b.prefix.length - a.prefix.length);
    return this;
  }

  find(method, path) {
    const direct = this.exact.get(Router.key(method, path)) || this.exact.get(Router.key('*', path));
    if (direct) return direct;
    for (const entry of this.prefixes) {
      if ((entry.method === '*' || entry.method === method) && path.startsWith(entry.prefix)) {
        return entry.handler;
      }
    }
    return null;
  }
}

module.exports = { Router };
