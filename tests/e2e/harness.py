"""Helpers for the end-to-end tests: a temporary working directory with a
service configuration (and optional coin files), the real binary started in
it on a free loopback port, signed requests, and its outputs."""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get(
    "TXG_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY = os.environ.get("TXG_BINARY", os.path.join(SOURCE_DIR, "build", "txgleaner"))
DEFAULT_KEY = "0123456789abcdef"
ROUTES = ("transid", "blockid", "address", "blockinfo", "blockheight", "transinfo")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sign(path, timestamp, key=DEFAULT_KEY):
    """The request signature: lower-case hex SHA-1 of path + timestamp + key."""
    return hashlib.sha1((path + timestamp + key).encode("utf-8")).hexdigest()


def signed_body(path, cointype=None, timestamp="1700000000", key=DEFAULT_KEY, **members):
    doc = {"timestamp": timestamp, "signature": sign(path, timestamp, key)}
    if cointype is not None:
        doc["cointype"] = cointype
    doc.update(members)
    return json.dumps(doc, separators=(",", ":")).encode("utf-8")


def wait_for(predicate, timeout, what):
    """Polls `predicate` until it gives a true value, and returns that value;
    raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def toml_string(s):
    return json.dumps(s)  # a JSON string is a valid TOML basic string


def config_text(bind, key=DEFAULT_KEY, coins=(), title="e2e", loglevel="DEBUG", logpath="./service.log",
                dbpath="./data"):
    """A service configuration; key=None leaves SignatureKey out."""
    lines = [
        "Title = %s" % toml_string(title),
        "[log]",
        "Loglevel = %s" % toml_string(loglevel),
        "Logpath = %s" % toml_string(logpath),
        "[db]",
        "DbPath = %s" % toml_string(dbpath),
        "[httpserver]",
        "HttpBindAddr = %s" % toml_string(bind),
    ]
    if key is not None:
        lines.append("SignatureKey = %s" % toml_string(key))
    lines += ["[CoinType]", "Type = [%s]" % ", ".join(toml_string(c) for c in coins)]
    return "\n".join(lines) + "\n"


def terminate(proc, timeout=10):
    """Ends a child process that still runs: SIGTERM, then SIGKILL after `timeout` seconds."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class Service:
    """One run of the binary in a temporary working directory.

    config: the configuration text (None writes none); by default one made by
    config_text() for a free port. coin_files: {coin_dir: text} written to
    <tmp>/src/<coin_dir>/<coin_dir>.toml. args: the command line after the
    program (default: -f txgleaner.toml)."""

    def __init__(self, config=..., coin_files=None, args=None, **config_args):
        self.tmp = tempfile.mkdtemp(prefix="txg-e2e-")
        self.port = free_port()
        self.bind = config_args.pop("bind", "127.0.0.1:%d" % self.port)
        self.key = config_args.get("key", DEFAULT_KEY)
        if config is ...:
            config = config_text(self.bind, **config_args)
        if config is not None:
            with open(os.path.join(self.tmp, "txgleaner.toml"), "w", encoding="utf-8") as f:
                f.write(config)
        for coin_dir, text in (coin_files or {}).items():
            d = os.path.join(self.tmp, "src", coin_dir)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, coin_dir + ".toml"), "w", encoding="utf-8") as f:
                f.write(text)
        self.args = ["-f", "txgleaner.toml"] if args is None else list(args)
        self.proc = None

    # --- process -----------------------------------------------------------

    def start(self, env=None):
        """Starts the binary; `env` adds to (or, with None values, removes from) the environment."""
        self._out = open(os.path.join(self.tmp, "stdout.txt"), "wb")
        self._err = open(os.path.join(self.tmp, "stderr.txt"), "wb")
        environment = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.proc = subprocess.Popen([BINARY] + self.args, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, env=environment)
        return self

    def wait_listening(self, timeout=20.0):
        """Waits until the port accepts connections; raises if the process ends."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("service exited with %d before listening; stdout: %r" %
                                     (self.proc.returncode, self.stdout()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not listen on port %d" % self.port)

    def run_to_exit(self, timeout=30.0):
        """Starts the binary and waits for it to end; returns the exit status."""
        self.start()
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._close_files()

    def stop(self):
        if self.proc is not None:
            terminate(self.proc)
        self._close_files()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _close_files(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f is not None and not f.closed:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    # --- outputs -----------------------------------------------------------

    def _read(self, name):
        try:
            with open(os.path.join(self.tmp, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._read("stdout.txt")

    def stderr(self):
        return self._read("stderr.txt")

    def log(self, name="service.log"):
        return self._read(name)

    def wait_log(self, fragment, name="service.log", timeout=10.0):
        """The service log once it holds `fragment` (the log is written
        asynchronously to the reply)."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log(name)
            if fragment in text or time.monotonic() >= deadline:
                return text
            time.sleep(0.05)

    # --- requests ----------------------------------------------------------

    def request(self, method, target, body=b"", headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, target, skip_accept_encoding=True)
            if body or method in ("POST", "PUT"):
                conn.putheader("Content-Length", str(len(body)))
            for n, v in (headers or {}).items():
                conn.putheader(n, v)
            conn.endheaders(body if body else None)
            resp = conn.getresponse()
            return Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def post_signed(self, path, cointype=None, query="", timestamp="1700000000", **members):
        body = signed_body(path, cointype, timestamp, self.key or "", **members)
        return self.request("POST", path + ("?" + query if query else ""), body)


class NodeRelay:
    """A loopback TCP relay to the node. `delay` holds every chunk sent
    towards the node that many seconds (a small chain's sync then lasts long
    enough to be interrupted); while cut (set_cut), it closes every
    connection, open or new, so that each node call fails."""

    def __init__(self, target_port, delay=0):
        self.target_port = target_port
        self.delay = delay
        self.cut = False
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def set_cut(self, cut):
        with self.lock:
            self.cut = cut
            if cut:
                for s in self.sockets:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    s.close()
                self.sockets = []

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.cut:
                    client.close()
                    continue
                try:
                    upstream = socket.create_connection(("127.0.0.1", self.target_port))
                except OSError:
                    client.close()
                    continue
                self.sockets += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, src, dst, towards_node):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if towards_node and self.delay:
                    time.sleep(self.delay)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.set_cut(True)
