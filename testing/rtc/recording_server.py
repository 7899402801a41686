#!/usr/bin/python3
"""Stand-in for the recording service and a recording server in one: the
init path names the recording server ("serverAddr") and its RSA public key;
the start, stop and status paths answer as the recording server does.

  /orvex/recording/getRecordingServerAndPublicKey?key=K&channelname=C
      -> {"serverAddr": ..., "publicKey": PEM}
  /orvex/recording/start/CHANNEL/UID/KEY[?type=T&secret=S]  -> 200
  /orvex/recording/stop/CHANNEL/UID/KEY                      -> 200
  /orvex/recording/status/CHANNEL/UID                        -> the status body

A start request's type and secret are decrypted with the private key
(PKCS #1 v1.5 after base64) and recorded.

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "port": P}         once, when listening
  {"event": "request", "kind": init|start|stop|status|other, "url": path and
   query as received, "host": Host header, "status": s (0: no answer),
   recorded before the answer leaves,
   "type": text, "secret": text (decrypted, when the query carried them)}
  {"event": "control", "line": text}                  a control line was done

Control lines (stdin): "answer KIND 200|500|silence" (silence holds the
connection open without an answer until the server stops), "server-addr
VALUE", "init-body TEXT" (sent instead of the JSON object), "status-body
TEXT", "stop". End of stdin also ends the server.
"""
import argparse
import base64
import http.server
import json
import sys
import threading
import urllib.parse

LOCK = threading.Lock()
STOPPING = threading.Event()
PREFIX = "/orvex/recording/"


def emit(record):
    with LOCK:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def kind_of(path):
    if path == PREFIX + "getRecordingServerAndPublicKey":
        return "init"
    for kind in ("start", "stop", "status"):
        if path.startswith(PREFIX + kind + "/"):
            return kind
    return "other"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        path, _, query = self.path.partition("?")
        kind = kind_of(path)
        record = {"event": "request", "kind": kind, "url": self.path, "host": self.headers.get("Host")}
        if kind == "start" and query:
            fields = urllib.parse.parse_qs(query, keep_blank_values=True)
            for name in ("type", "secret"):
                if name in fields:
                    record[name] = server.decrypt(fields[name][0])
        answer = server.answers.get(kind, "200")
        if answer == "silence":
            emit(dict(record, status=0))
            STOPPING.wait()
            self.close_connection = True
            return
        status = int(answer)
        # Recorded before the answer leaves, so that a request the answer
        # causes is always recorded after this one.
        emit(dict(record, status=status))
        body = b""
        if status == 200:
            if kind == "init":
                body = server.init_body if server.init_body is not None else json.dumps(
                    {"serverAddr": server.server_addr, "publicKey": server.public_pem}).encode()
            elif kind == "status":
                body = server.status_body
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True


def control(server):
    for line in sys.stdin:
        line = line.rstrip("\n")
        words = line.split(" ", 2)
        if not words or not words[0]:
            continue
        if words[0] == "stop":
            break
        if words[0] == "answer" and len(words) == 3:
            server.answers[words[1]] = words[2]
        elif words[0] == "server-addr" and len(words) >= 2:
            server.server_addr = line.split(" ", 1)[1]
        elif words[0] == "init-body":
            server.init_body = line.split(" ", 1)[1].encode() if len(words) > 1 else b""
        elif words[0] == "status-body":
            server.status_body = line.split(" ", 1)[1].encode() if len(words) > 1 else b""
        emit({"event": "control", "line": line})
    STOPPING.set()
    server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--server-addr", help="the init reply's serverAddr; default: this server")
    parser.add_argument("--public-key", help="PEM file of the public key the init reply names")
    parser.add_argument("--private-key", help="PEM file of the key that decrypts type and secret")
    parser.add_argument("--status-body", default="1")
    options = parser.parse_args()

    server = http.server.ThreadingHTTPServer((options.address, options.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    server.server_addr = options.server_addr or "%s:%d" % (options.address, port)
    server.public_pem = open(options.public_key).read() if options.public_key else ""
    server.answers = {}
    server.init_body = None
    server.status_body = options.status_body.encode()
    private = None
    if options.private_key:
        from cryptography.hazmat.primitives import serialization
        with open(options.private_key, "rb") as f:
            private = serialization.load_pem_private_key(f.read(), password=None)

    def decrypt(text):
        if private is None:
            return None
        from cryptography.hazmat.primitives.asymmetric import padding
        try:
            return private.decrypt(base64.b64decode(text), padding.PKCS1v15()).decode("utf-8", "replace")
        except Exception as error:  # recorded, so that a test sees why
            return "undecryptable: %s" % error

    server.decrypt = decrypt
    emit({"event": "ready", "address": options.address, "port": port})
    threading.Thread(target=control, args=(server,), daemon=True).start()
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
