#!/usr/bin/python3
"""Stand-in for the configuration server: serves the .apf files of a folder
over plain HTTP, the request path naming the file under the folder.

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "port": P}        once, when listening
  {"event": "request", "path": p, "host": h, "status": s}
      before the answer leaves (status 0: no answer)
  {"event": "control", "line": text}                 a control line was done
  {"event": "closed", "path": p}   the client closed a held connection

Control lines (stdin): "fail PATH CODE" (answer PATH with CODE and no body),
"drop PATH" (close the connection without an answer), "hold PATH" (keep
the connection open without an answer until the server stops), "serve PATH" (serve
it normally again), "stop" (end). End of stdin also ends the server.
A missing file is answered with 404.
"""
import argparse
import http.server
import json
import os
import select
import socket
import sys
import threading

LOCK = threading.Lock()
STOPPING = threading.Event()


def emit(record):
    with LOCK:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        rule = self.server.rules.get(path)
        status = 200
        body = b""
        if rule in ("drop", "hold"):
            status = 0
        elif rule is not None:
            status = rule
        else:
            file = os.path.normpath(os.path.join(self.server.folder, path.lstrip("/")))
            inside = file.startswith(os.path.abspath(self.server.folder) + os.sep)
            if inside and os.path.isfile(file):
                with open(file, "rb") as f:
                    body = f.read()
            else:
                status = 404
        # Recorded before the answer leaves, so that a request the answer
        # causes is always recorded after this one.
        emit({"event": "request", "path": self.path, "host": self.headers.get("Host"), "status": status})
        if rule == "hold":
            self.hold()
        if status:
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        self.close_connection = True


    # Waits until the server stops, telling when the client closes first.
    def hold(self):
        while not STOPPING.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if not readable:
                continue
            try:
                data = self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                data = b""
            if not data:
                emit({"event": "closed", "path": self.path})
                return
            # Bytes after the request: not this stand-in's concern.
            STOPPING.wait()


def control(server):
    for line in sys.stdin:
        line = line.strip()
        words = line.split()
        if not words:
            continue
        if words[0] == "stop":
            break
        if words[0] == "fail" and len(words) == 3:
            server.rules[words[1]] = int(words[2])
        elif words[0] == "drop" and len(words) == 2:
            server.rules[words[1]] = "drop"
        elif words[0] == "hold" and len(words) == 2:
            server.rules[words[1]] = "hold"
        elif words[0] == "serve" and len(words) == 2:
            server.rules.pop(words[1], None)
        emit({"event": "control", "line": line})
    STOPPING.set()
    server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--folder", required=True)
    options = parser.parse_args()
    server = http.server.ThreadingHTTPServer((options.address, options.port), Handler)
    server.daemon_threads = True
    server.folder = os.path.abspath(options.folder)
    server.rules = {}
    emit({"event": "ready", "address": options.address, "port": server.server_address[1]})
    threading.Thread(target=control, args=(server,), daemon=True).start()
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
