"""Subscriptions: the events of one coin over a WebSocket, as an iterator.

    from txgleaner_client import Client

    c = Client("http://127.0.0.1:8080", key="txgleaner-demo-key", coin="LTC")
    with c.subscribe(blocks=True, addresses=["rltc1q..."]) as events:
        for event in events:
            if event["event"] == "block":
                c.block(event["height"])      # it is in the index already
            events.change(add=["rltc1q..."])  # watch another address

Needs the websockets package (Debian's python3-websockets). The connection's
pings are answered while the iterator waits for the next event; a consumer
that keeps it waiting for a minute between events is closed by the service.
"""

import asyncio
import json
import sys
import time
import urllib.parse

try:
    import websockets
except ImportError:  # an interpreter of its own beside Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

SUBSCRIBE_PATH = "/v1/txdepot/subscribe"


class Subscription:
    """An open subscription; iterate it for its events (dicts with "event",
    "seq" and the event's members). With unconfirmed=True, an "address"
    event without "height" tells a transaction that entered the mempool
    view; it comes again with its "height" once its block is mirrored. A
    refused subscription, or one closed as slow or at the connection limit,
    raises the client's ErrorReply with the code of the close frame's
    reason; a closed connection (also a stopping service's close 1001) ends
    the iteration."""

    def __init__(self, client, blocks=True, addresses=(), unconfirmed=False, timeout=None):
        self._client = client
        parts = urllib.parse.urlsplit(client.url)
        scheme = "wss" if parts.scheme == "https" else "ws"
        self._uri = "%s://%s%s" % (scheme, parts.netloc, client.path_of(SUBSCRIBE_PATH))
        self._timeout = timeout
        self._loop = asyncio.new_event_loop()
        self._ws = self._run(self._open())
        self._send(blocks=bool(blocks), addresses=list(addresses), unconfirmed=bool(unconfirmed))
        self.addresses = self._reply()["addresses"]

    def change(self, add=(), remove=()):
        """Adds and removes watched addresses; returns how many are watched.
        Events that come meanwhile are kept for the iterator."""
        self._send(add=list(add), remove=list(remove))
        self.addresses = self._reply()["addresses"]
        return self.addresses

    def __iter__(self):
        return self

    def __next__(self):
        if self._pending:
            return self._pending.pop(0)
        while True:
            message = self._receive()
            if "event" in message:
                return message

    def close(self):
        if self._ws is not None:
            self._run(self._ws.close())
            self._ws = None
        self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    _pending = ()

    async def _open(self):
        # Made inside the running loop, which the connection then belongs to.
        return await websockets.connect(self._uri, ping_interval=None, max_size=1 << 20)

    def _run(self, awaitable):
        return self._loop.run_until_complete(awaitable)

    def _send(self, **members):
        path = self._client.path_of(SUBSCRIBE_PATH)
        ts = str(int(time.time()))
        from txgleaner_client import signature
        doc = {"timestamp": ts, "signature": signature(path, ts, self._client.key),
               "cointype": self._client.coin}
        doc.update(members)
        self._run(self._ws.send(json.dumps(doc, separators=(",", ":"))))

    def _reply(self):
        """The reply to the message sent last; events before it are kept."""
        while True:
            message = self._receive()
            if "event" not in message:
                return message
            self._pending = list(self._pending) + [message]

    def _receive(self):
        from txgleaner_client import ErrorReply
        try:
            text = self._run(asyncio.wait_for(self._ws.recv(), self._timeout))
        except websockets.ConnectionClosed as e:
            try:
                reply = json.loads(e.reason)
            except ValueError:
                reply = None
            if isinstance(reply, dict) and isinstance(reply.get("errcode"), int):
                raise ErrorReply(reply["errcode"], str(reply.get("msg", "")), e.code,
                                 e.reason.encode("utf-8")) from None
            raise StopIteration from None
        return json.loads(text)
