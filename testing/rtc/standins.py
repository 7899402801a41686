"""Starts and stops the stand-ins of this folder for tests written in Python.

Each stand-in runs as `python3 -u SCRIPT ARGS` on the 127.0.0.N its
arguments name. `StandIn` waits for its ready line, then a thread keeps
reading its output (a stand-in whose output nobody reads blocks on a full
pipe and stops serving) and files every JSON line in `records`, each with
"_t", the time.monotonic() at which it was read. Control lines are written
to its stdin; closing stdin stops it.

    with StandIns() as s:
        relay = s.relay(["127.0.0.93", "127.0.0.94"], modes=["recover"])
        lookup = s.lookup("127.0.0.91", media=relay.servers())
        ...
"""
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class StandInError(RuntimeError):
    pass


class StandIn:
    def __init__(self, name, script, args, ready_timeout=30.0, env=None, keep=None, nice=0):
        self.name = name
        # record -> the record to file, or None to skip it (a long run's memory);
        # ready and control records are always filed.
        self.keep = keep
        self.args = [PYTHON, "-u", os.path.join(HERE, script)] + [str(a) for a in args]
        if nice:
            self.args = ["nice", "-n", str(nice)] + self.args
        self.records = []
        self.other = []  # lines that are not JSON objects
        self.errors = []  # its stderr, line by line
        self._cond = threading.Condition()
        self._closed = False
        self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, close_fds=True)
        self._readers = [threading.Thread(target=self._read_output, daemon=True),
                         threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self._readers:
            reader.start()
        self.ready = self.wait_for(lambda r: r.get("event") == "ready", ready_timeout)
        if self.ready is None:
            self.stop()
            raise StandInError("%s did not get ready: %s" % (name, " | ".join(self.errors[-5:])))

    # Output -----------------------------------------------------------------

    def _read_output(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                record = json.loads(line)
            except ValueError:
                record = None
            if (isinstance(record, dict) and self.keep is not None
                    and record.get("event") not in ("ready", "control")):
                record = self.keep(record)
                if record is None:
                    continue
            with self._cond:
                if isinstance(record, dict):
                    record["_t"] = time.monotonic()
                    self.records.append(record)
                else:
                    self.other.append(line)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _read_errors(self):
        for raw in self.process.stderr:
            with self._cond:
                self.errors.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_for(self, match, timeout=30.0, start=0):
        """The first record from index `start` on that `match` accepts, waiting
        up to `timeout` seconds for it; None when none came (or it ended)."""
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(self.records):
                    if match(self.records[index]):
                        return self.records[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._cond.wait(min(left, 1.0))

    def snapshot(self, start=0):
        with self._cond:
            return list(self.records[start:])

    def count(self):
        with self._cond:
            return len(self.records)

    # Control ----------------------------------------------------------------

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def control(self, line, timeout=30.0):
        """Sends a control line and waits until the stand-in has carried it out
        (each one echoes it as a "control" record)."""
        start = self.count()
        self.send(line)
        done = self.wait_for(lambda r: r.get("event") == "control" and r.get("line") == line.strip(),
                             timeout, start)
        if done is None:
            raise StandInError("%s did not carry out %r" % (self.name, line))
        return done

    def stop(self, timeout=30.0):
        """Ends it by closing its input; one still running after `timeout`
        seconds is killed. Returns its exit code."""
        if self.process.stdin and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for reader in self._readers:
            reader.join(timeout)
        return self.process.returncode

    # Addresses --------------------------------------------------------------

    @property
    def port(self):
        return self.ready.get("port")

    @property
    def addresses(self):
        return self.ready.get("addresses") or [self.ready.get("address")]

    def servers(self):
        """"address:port" of every address it serves (one port for all), or of
        every proxy port, in the order of its ready line."""
        if "ports" in self.ready and self.ready.get("upstreams") is not None:
            return ["%s:%d" % (self.ready["address"], p) for p in self.ready["ports"]]
        return ["%s:%d" % (a, self.port) for a in self.addresses]


class StandIns:
    """Starts stand-ins and stops them all, the last started first."""

    def __init__(self, env=None, nice=0):
        """nice: the stand-ins' nice level; a raised one keeps them, which stand
        for other machines, out of a load meant for this one."""
        self.env = env
        self.nice = nice
        self.started = []
        self.stopped = []  # in the order they were stopped, records still there

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        while self.started:
            standin = self.started.pop()
            standin.stop()
            self.stopped.append(standin)

    def start(self, name, script, args, keep=None):
        standin = StandIn(name, script, args, env=self.env, keep=keep, nice=self.nice)
        self.started.append(standin)
        return standin

    def lookup(self, address, media, port=0, secret=None, name="lookup", extra=()):
        """The lookup on one address (or a list), naming the `media` servers
        ("a.b.c.d:port" entries)."""
        args = []
        for a in ([address] if isinstance(address, str) else address):
            args += ["--address", a]
        args += ["--port", port]
        for m in media:
            args += ["--media", m]
        if secret:
            args += ["--secret", secret]
        return self.start(name, "lookup_server.py", args + list(extra))

    def relay(self, addresses, port=0, modes=(), secret=None, name="relay", extra=(), keep=None):
        """One relay process serving every address of `addresses` as a cluster;
        `keep` may trim or skip its records (it prints one per datagram)."""
        args = []
        for a in addresses:
            args += ["--address", a]
        args += ["--port", port]
        for m in modes:
            args += ["--mode", m]
        if secret:
            args += ["--secret", secret]
        return self.start(name, "relay_server.py", args + list(extra), keep)

    def rendezvous(self, address, name="rendezvous"):
        return self.start(name, "rendezvous_server.py", ["--address", address])

    def report(self, address, thrift_py=None, name="report"):
        args = ["--address", address]
        if thrift_py:
            args += ["--thrift-py", thrift_py]
        return self.start(name, "report_server.py", args)

    def proxy(self, address, upstreams, seed=1, name="proxy", **impairment):
        """The impairment proxy, one port per upstream; keyword arguments as the
        proxy's options with '_' for '-': loss_up=0.15, delay_down=20, ..."""
        args = ["--address", address, "--seed", seed]
        for u in upstreams:
            args += ["--upstream", u]
        for key, value in sorted(impairment.items()):
            args += ["--" + key.replace("_", "-"), value]
        return self.start(name, "impair_proxy.py", args)
