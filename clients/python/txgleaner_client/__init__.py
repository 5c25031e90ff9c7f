"""A client of the txgleaner query API (Python standard library only).

    from txgleaner_client import Client, ErrorReply

    c = Client("http://127.0.0.1:8080", key="txgleaner-demo-key", coin="BTC")
    c.blockheight()["blocknum"]
    c.block(112)["txids"]
    c.transaction(txid)["trans"]["vout"]
    for txid in c.address_txids(address, limit=500):
        ...
    for event in c.subscribe(blocks=True, addresses=[address]):
        ...  # {"cointype", "event": "block", "hash", "height", "seq"} and the others

Every method returns the decoded success reply (a dict, amounts as floats in
whole coins) and raises ErrorReply, which carries the errcode and the message,
when the service answers with an error reply. subscribe() needs the
websockets package (txgleaner_client.events); nothing else does. Failures to reach the service
or to read its reply raise TransportError. One Client keeps one HTTP
connection open between requests and may be shared by threads (requests are
then made one at a time).
"""

import hashlib
import http.client
import json
import threading
import time
import urllib.parse

__all__ = ["Client", "ClientError", "ErrorReply", "TransportError", "decode", "signature", "ROUTE_PREFIX"]
__version__ = "1.1.0"

ROUTE_PREFIX = "/v1/txdepot/"


def signature(path, timestamp, key):
    """The request signature: SHA-1 of path + timestamp + key in UTF-8, as 40
    lower-case hexadecimal digits."""
    return hashlib.sha1((path + timestamp + key).encode("utf-8")).hexdigest()


class ClientError(Exception):
    """Base of the errors this client raises."""


class ErrorReply(ClientError):
    """The service answered with an error reply {"errcode":N,"msg":"..."}."""

    def __init__(self, errcode, message, status=200, body=b""):
        super().__init__("errcode %d: %s" % (errcode, message))
        self.errcode = errcode
        self.message = message
        self.status = status  # the HTTP status: 200, or 404 for an unknown path
        self.body = body      # the reply body as received


class TransportError(ClientError):
    """The service could not be reached, or its reply could not be read."""


def _options(members, limit=None, after=None, unconfirmed=False):
    """`members` with the optional paging and mempool members that are set."""
    if limit is not None:
        members["limit"] = limit
    if after is not None:
        members["after"] = after
    if unconfirmed:
        members["unconfirmed"] = True
    return members


def decode(status, body):
    """The success reply in an HTTP status and reply body, decoded; raises
    ErrorReply for an error reply, TransportError for a body that is no
    reply. An empty body with status 200 gives {}."""
    if not body and status == 200:
        return {}
    try:
        reply = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise TransportError("HTTP %d with a reply that is not JSON: %s" % (status, e)) from None
    if not isinstance(reply, dict) or type(reply.get("errcode")) is not int:
        raise TransportError("HTTP %d with a reply without an errcode: %r" % (status, body[:200]))
    if reply["errcode"] != 0:
        raise ErrorReply(reply["errcode"], str(reply.get("msg", "")), status, body)
    return reply


class Client:
    """Signed requests to one txgleaner service for one coin.

    url: the service's base URL, e.g. "http://127.0.0.1:8080" (a bare
    "host:port" means http); a path in it is put before "/v1/txdepot/".
    key: the service's SignatureKey. coin: "BTC", "BCC" or "LTC".
    Proxies from the environment are not used.
    """

    def __init__(self, url, key, coin="BTC", timeout=30.0):
        if "://" not in url:
            url = "http://" + url
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError("not an http or https URL: %r" % (url,))
        self.url = url
        self.key = key
        self.coin = coin
        self.timeout = timeout
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port
        self._base = parts.path.rstrip("/")
        self._conn = None
        self._lock = threading.Lock()

    # --- routes ----------------------------------------------------------

    def blockheight(self, mirrored=False):
        """The node's block count as "blocknum"; with mirrored=True also the
        height of the last mirrored block as "mirroredheight"."""
        return self.call("blockheight", **({"mirrored": True} if mirrored else {}))

    def block(self, height_or_hash):
        """A mirrored block by height (an int or decimal text) or by hash."""
        if isinstance(height_or_hash, bool) or not isinstance(height_or_hash, (int, str)):
            raise TypeError("a block is named by an int height or a text")
        if isinstance(height_or_hash, int):
            if height_or_hash < 0:
                raise ValueError("a block height is not negative")
            height_or_hash = str(height_or_hash)
        return self.call("blockid", blockid=height_or_hash)

    def transaction(self, txid, unconfirmed=False):
        """A mirrored transaction; its record is the reply's "trans". With
        unconfirmed=True, a transaction the index does not hold yet is looked
        for in the coin's mempool view: then the reply has "unconfirmed": true
        (in the mempool) or its record names its block ("blockhash")."""
        return self.call("transid", **_options({"transcationid": txid}, unconfirmed=unconfirmed))

    def address(self, addr, limit=None, after=None, unconfirmed=False):
        """The txids of an address in ascending order. Without limit and
        after, all of them in one reply; with either, one page of at most
        limit (1..10000; 1000 when only after is given) txids sorting after
        `after`, with "next" when more follow. With unconfirmed=True the
        reply also lists, as "unconfirmed", the address's transactions that
        only the mempool view holds."""
        return self.call("address", **_options({"address": addr}, limit, after, unconfirmed))

    def mempool(self, limit=None, after=None):
        """The txids of the coin's mempool view in arrival order, paged as
        address() is: "count" txids in "txids", "next" when more follow."""
        return self.call("mempool", **_options({}, limit, after))

    def mempool_txids(self, limit=1000):
        """Yields every txid of the mempool view, page by page."""
        after = None
        while True:
            page = self.mempool(limit=limit, after=after)
            yield from page["txids"]
            after = page.get("next")
            if after is None:
                return

    def address_pages(self, addr, limit=1000, after=None):
        """Yields the pages of an address's txids, following "next"."""
        while True:
            page = self.address(addr, limit=limit, after=after)
            yield page
            after = page.get("next")
            if after is None:
                return

    def address_txids(self, addr, limit=1000):
        """Yields every txid of an address, page by page."""
        for page in self.address_pages(addr, limit=limit):
            yield from page["txids"]

    def balance(self, addr, unconfirmed=False):
        """An address's totals from the outputs index: "balance", "received"
        and "sent" in coins with their exact "...sat" integers, and the
        counts of transactions and outputs; "height" is the outputs index's.
        With unconfirmed=True also "unconfirmedbalance"/"unconfirmedsat", the
        change the mempool view's transactions make to the balance."""
        return self.call("balance", **_options({"address": addr}, unconfirmed=unconfirmed))

    def utxo(self, addr, limit=None, after=None, unconfirmed=False):
        """One page of an address's unspent outputs in height, txid, n order;
        "next" is the cursor of the following page, "" on the last. With
        unconfirmed=True each listed output has "unconfirmedspent", and
        "unconfirmed" lists the mempool view's unspent outputs to it."""
        return self.call("utxo", **_options({"address": addr}, limit, after, unconfirmed))

    def utxos(self, addr, limit=1000):
        """Yields every unspent output of an address, page by page."""
        after = None
        while True:
            page = self.utxo(addr, limit=limit, after=after)
            yield from page["utxos"]
            after = page.get("next")
            if not after:
                return

    def outspend(self, txid, n):
        """Whether output n of txid is spent, and by which input ("spentby")."""
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise ValueError("an output index is a non-negative int")
        return self.call("outspend", transcationid=txid, n=n)

    # --- requests --------------------------------------------------------

    def path(self, route):
        """The URL path of a route, which the signature covers."""
        return self._base + ROUTE_PREFIX + route

    def path_of(self, path):
        """A service path below the base URL's path."""
        return self._base + path

    def subscribe(self, blocks=True, addresses=(), unconfirmed=False, timeout=None):
        """Opens a subscription to the coin's events: blocks, and the
        activity of `addresses`; returns an iterator over its events (see
        txgleaner_client.events.Subscription). `timeout`: seconds to wait
        for one event, None for ever."""
        from txgleaner_client.events import Subscription
        return Subscription(self, blocks=blocks, addresses=addresses, unconfirmed=unconfirmed,
                            timeout=timeout)

    def body(self, route, timestamp=None, **members):
        """The signed request body of a route, as bytes."""
        ts = str(int(time.time())) if timestamp is None else timestamp
        doc = {"timestamp": ts, "signature": signature(self.path(route), ts, self.key),
               "cointype": self.coin}
        doc.update(members)
        return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode("utf-8")

    def raw(self, route, **members):
        """Sends a route's request; returns (HTTP status, reply body bytes)."""
        return self._post(self.path(route), self.body(route, **members))

    def call(self, route, **members):
        """Sends a route's request and returns its decoded success reply;
        raises ErrorReply for an error reply. An empty body (the routes
        blockinfo and transinfo) gives {}."""
        return decode(*self.raw(route, **members))

    def close(self):

        with self._lock:
            self._drop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _connect(self):
        kind = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
        return kind(self._host, self._port, timeout=self.timeout)

    def _drop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def _post(self, path, body):
        headers = {"Content-Type": "application/json", "Content-Length": str(len(body))}
        with self._lock:
            # Every route only reads, so a request on a kept connection that
            # the service closed meanwhile is sent once more on a new one.
            for attempt in (0, 1):
                fresh = self._conn is None
                if fresh:
                    self._conn = self._connect()
                try:
                    self._conn.request("POST", path, body=body, headers=headers)
                    resp = self._conn.getresponse()
                    data = resp.read()
                except (http.client.HTTPException, OSError) as e:
                    self._drop()
                    if fresh or attempt == 1:
                        raise TransportError("cannot reach %s: %s" % (self.url, e)) from None
                    continue
                if resp.will_close:
                    self._drop()
                return resp.status, data
        raise AssertionError("unreachable")
