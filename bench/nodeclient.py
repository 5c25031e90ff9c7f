"""A JSON-RPC client for measuring how fast the node itself serves the
synchronisation's calls: threads, each with its own kept-alive HTTP/1.1
connection (http.client), replies read whole and not decoded except where a
txid list or a hash is needed."""

import base64
import http.client
import json
import queue
import socket
import threading
import time


class Conn:
    """One connection; with keep_alive=False a new one for every call."""

    def __init__(self, port, user, password, keep_alive=True):
        self.port = port
        self.keep_alive = keep_alive
        self.headers = {
            "Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode(),
            "Content-Type": "application/json",
        }
        if not keep_alive:
            self.headers["Connection"] = "close"
        self.conn = None

    def _connect(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        self.conn.connect()
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call_raw(self, method, params):
        body = json.dumps({"method": method, "params": params}, separators=(",", ":")).encode()
        for attempt in (0, 1):
            try:
                if self.conn is None:
                    self._connect()
                self.conn.request("POST", "/", body, self.headers)
                # Large replies stall on delayed acknowledgements otherwise.
                self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
                resp = self.conn.getresponse()
                data = resp.read()
                if not self.keep_alive or resp.will_close:
                    self.close()
                if resp.status != 200:
                    raise RuntimeError(f"{method}: HTTP {resp.status}: {data[:200]!r}")
                return data
            except (OSError, http.client.HTTPException):
                self.close()
                if attempt:
                    raise

    def call(self, method, params):
        return json.loads(self.call_raw(method, params))["result"]

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def transaction_mode(port, user, password, first, last, concurrency):
    """getblockhash + getblock for each height (one walker thread, one block
    ahead) and getrawtransaction verbose for every txid by `concurrency`
    threads. Returns (seconds, transactions)."""
    work = queue.Queue(maxsize=1000)
    done = [0] * concurrency
    errors = []

    def walker():
        c = Conn(port, user, password)
        try:
            for h in range(first, last + 1):
                block = c.call("getblock", [c.call("getblockhash", [h]), 1])
                for txid in block["tx"]:
                    work.put(txid)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            for _ in range(concurrency):
                work.put(None)
            c.close()

    def fetcher(i):
        c = Conn(port, user, password)
        try:
            while True:
                txid = work.get()
                if txid is None:
                    return
                c.call_raw("getrawtransaction", [txid, 1])
                done[i] += 1
        except Exception as e:  # noqa: BLE001
            errors.append(e)
            while work.get() is not None:
                pass
        finally:
            c.close()

    return _timed([threading.Thread(target=walker)] +
                  [threading.Thread(target=fetcher, args=(i,)) for i in range(concurrency)],
                  errors, lambda: sum(done))


def block_mode(port, user, password, first, last, concurrency, tx_counts):
    """getblockhash + getblock verbosity 2 for each height, `concurrency`
    heights at a time. Returns (seconds, transactions)."""
    heights = iter(range(first, last + 1))
    lock = threading.Lock()
    done = [0] * concurrency
    errors = []

    def fetcher(i):
        c = Conn(port, user, password)
        try:
            while True:
                with lock:
                    h = next(heights, None)
                if h is None:
                    return
                c.call_raw("getblock", [c.call("getblockhash", [h]), 2])
                done[i] += tx_counts[h]
        except Exception as e:  # noqa: BLE001
            errors.append(e)
        finally:
            c.close()

    return _timed([threading.Thread(target=fetcher, args=(i,)) for i in range(concurrency)],
                  errors, lambda: sum(done))


def one_at_a_time(port, user, password, txids):
    """getrawtransaction verbose for each txid, one call at a time, each on a
    new connection. Returns (seconds, transactions)."""
    c = Conn(port, user, password, keep_alive=False)
    started = time.monotonic()
    for txid in txids:
        c.call_raw("getrawtransaction", [txid, 1])
    return time.monotonic() - started, len(txids)


def one_at_a_time_kept(port, user, password, txids):
    """The same on one kept-alive connection. Returns (seconds, transactions)."""
    c = Conn(port, user, password, keep_alive=True)
    started = time.monotonic()
    for txid in txids:
        c.call_raw("getrawtransaction", [txid, 1])
    return time.monotonic() - started, len(txids)


def _timed(threads, errors, count):
    cpu = time.process_time()
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - started
    if errors:
        raise errors[0]
    _timed.last_cpu_share = (time.process_time() - cpu) / seconds if seconds > 0 else 0.0
    return seconds, count()


_timed.last_cpu_share = 0.0


def client_cpu_share():
    """Cores' worth of CPU this process used during the last threaded run."""
    return _timed.last_cpu_share
