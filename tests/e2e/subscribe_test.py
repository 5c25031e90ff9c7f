#!/usr/bin/env python3
"""Subscriptions against a real regtest node, with a real WebSocket client
(Debian's python3-websockets): an unconfirmed address event once the
mempool view has the payment, where it was asked for, block and address
events after the block is in the index, a reorganisation told before the new branch's blocks, a client
that never reads closed at its queue's limit while another gets everything,
a bad signature refused with a policy-violation close, the connection
limit, and a stopping service's close 1001 (going away)."""

import asyncio
import base64
import json
import os
import queue
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "clients", "python"))
import txgleaner_client  # noqa: E402

try:
    import websockets  # noqa: E402
except ImportError:  # an interpreter of its own (pyenv) beside Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets  # noqa: E402

PATH = "/v1/txdepot/subscribe"
COIN = "LTC"
# Room for a reading client that a loaded machine holds back for a few
# blocks; a client that never reads still fills it long before 800 blocks.
MAX_QUEUED = 40
MAX_CONNECTIONS = 3


def envelope(key=harness.DEFAULT_KEY, **members):
    ts = str(int(time.time()))
    doc = {"timestamp": ts, "signature": harness.sign(PATH, ts, key), "cointype": COIN}
    doc.update(members)
    return json.dumps(doc)


class Client:
    """A WebSocket client on a thread of its own: its frames go on a queue,
    then its close as ("closed", code, reason)."""

    def __init__(self, port, first):
        self.frames = queue.Queue()
        self.outgoing = None
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(port, first),))
        self.thread.start()

    async def _run(self, port, first):
        self.outgoing = asyncio.Queue()
        try:
            async with websockets.connect("ws://127.0.0.1:%d%s" % (port, PATH), ping_interval=None) as ws:
                await ws.send(first)

                async def sender():
                    while True:
                        await ws.send(await self.outgoing.get())
                task = asyncio.ensure_future(sender())
                try:
                    async for message in ws:
                        self.frames.put(json.loads(message))
                finally:
                    task.cancel()
                self.frames.put(("closed", ws.close_code, ws.close_reason))
        except websockets.ConnectionClosed as e:
            self.frames.put(("closed", e.code, e.reason))
        except asyncio.CancelledError:
            self.frames.put(("error", "closed by the test"))
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.frames.put(("error", repr(e)))

    def send(self, text):
        self.loop.call_soon_threadsafe(self.outgoing.put_nowait, text)

    def next(self, timeout=60):
        return self.frames.get(timeout=timeout)

    def events_until(self, predicate, timeout=90):
        """The events up to the first one `predicate` accepts (replies skipped)."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            item = self.next(max(0.1, deadline - time.monotonic()))
            if isinstance(item, tuple):
                raise AssertionError("connection ended: %r after %r" % (item, out[-3:]))
            if "event" not in item:
                continue
            out.append(item)
            if predicate(item):
                return out

    def close(self):
        async def shut():
            for task in asyncio.all_tasks(self.loop):
                task.cancel()
        if self.thread.is_alive():
            asyncio.run_coroutine_threadsafe(shut(), self.loop)
        self.thread.join(10)


class RawStalledClient:
    """A WebSocket client written by hand over a small receive buffer: it
    subscribes, then never reads."""

    def __init__(self, port, first):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (PATH, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        payload = first.encode()
        mask = os.urandom(4)
        frame = bytes([0x81]) + (bytes([0x80 | len(payload)]) if len(payload) < 126 else
                                  bytes([0x80 | 126]) + struct.pack("!H", len(payload)))
        self.sock.sendall(frame + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def read_to_end(self, timeout=30):
        """Reads everything until the server has ended the connection."""
        self.sock.settimeout(timeout)
        total = 0
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return total
                total += len(chunk)
        except ConnectionResetError:
            return total

    def close(self):
        self.sock.close()


class SubscribeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=6, per_block=3, mweb=True)
        cls.dbpath = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.dbpath, ignore_errors=True)
        files = expected.coin_files([COIN], "127.0.0.1", cls.node.rpcport, cls.dbpath,
                                    user=expected.USER, password=expected.PASSWORD)
        # The mempool view, for the unconfirmed events, reads every second.
        files = {d: text + "[mempool]\nInterval = 1\n" for d, text in files.items()}
        cls.admin_port = harness.free_port()
        svc = harness.Service(coins=[COIN], coin_files=files, loglevel="ERROR")
        with open(os.path.join(svc.tmp, "txgleaner.toml"), "a", encoding="utf-8") as f:
            f.write('[admin]\nBindAddr = "127.0.0.1:%d"\n' % cls.admin_port)
            f.write("[subscribe]\nMaxQueuedEvents = %d\nMaxConnections = %d\n" % (MAX_QUEUED, MAX_CONNECTIONS))
        cls.svc = svc
        cls.addClassCleanup(svc.cleanup)
        svc.start().wait_listening()
        expected.wait_mirrored(svc, COIN, cls.node.rpc("getblockcount") - 1)

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        # Every connection of the test has gone before the next one starts.
        harness.wait_for(lambda: self.metric("txgleaner_subscribe_connections") == 0, 20, "connections to close")

    def subscribe(self, **members):
        c = Client(self.svc.port, envelope(**members))
        self.clients.append(c)
        reply = c.next()
        self.assertEqual(reply, {"addresses": len(members.get("addresses", [])), "errcode": 0})
        return c

    def metric(self, name):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.admin_port, timeout=10) as r:
            for line in r.read().decode().split("\n"):
                if line.startswith(name + " "):
                    return float(line.split()[1])
        return None

    def mine(self, count, address=None):
        return self.node.rpc("generatetoaddress", count, address or self.summary["mining_address"])

    def new_address(self):
        return self.node.rpc("getnewaddress", wallet=self.summary["wallet"])

    def test_address_then_block_event_once_the_block_is_in_the_index(self):
        paid, other = self.new_address(), self.new_address()
        confirmed = self.subscribe(blocks=True, addresses=[paid, other], unconfirmed=False)
        unconfirmed = self.subscribe(blocks=True, addresses=[paid, other], unconfirmed=True)
        txid = self.node.rpc("sendtoaddress", paid, 1.5, wallet=self.summary["wallet"])
        # Told without a height once the mempool view has it: asked at once,
        # the service finds it.
        first = unconfirmed.events_until(lambda e: True)
        self.assertEqual(first, [{"address": paid, "cointype": COIN, "event": "address", "seq": 1, "txid": txid}])
        found = json.loads(self.svc.post_signed(expected.ROUTE + "transid", COIN, transcationid=txid,
                                                unconfirmed=True).body)
        self.assertEqual((found.get("unconfirmed"), found["trans"]["txid"]), (True, txid), found)
        hashes = self.mine(2)
        height = self.node.rpc("getblock", hashes[0])["height"]
        answers = {}

        def is_payment_block(e):
            if e["event"] != "block":
                return False
            # Queried at once, the block is there.
            answers[e["height"]] = expected.blockid(self.svc, COIN, str(e["height"])).body
            return e["height"] == height
        for client, told in ((confirmed, []), (unconfirmed, first)):
            events = told + client.events_until(is_payment_block)
            self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))
            self.assertEqual(events[-2], {"address": paid, "cointype": COIN, "event": "address", "height": height,
                                          "seq": events[-1]["seq"] - 1, "txid": txid})
            self.assertEqual(events[-1], {"cointype": COIN, "event": "block", "hash": hashes[0], "height": height,
                                          "seq": events[-2]["seq"] + 1})
            self.assertNotIn(other, [e.get("address") for e in events])
            # The unconfirmed event only where it was asked for.
            self.assertEqual([e for e in events if "height" not in e], told)
        for h, body in answers.items():
            self.assertIn(b'"height":%d' % h, body, (h, body[:200]))
        self.assertIn(hashes[0].encode(), answers[height])

    def test_reorganisation_is_told_before_the_new_branch(self):
        c = self.subscribe(blocks=True)
        count = self.node.rpc("getblockcount")
        expected.wait_mirrored(self.svc, COIN, count - 1)
        replaced = count - 1
        old = self.node.rpc("getblockhash", replaced)
        fork_hash = self.node.rpc("getblockhash", replaced - 1)
        self.node.rpc("invalidateblock", old)
        new = self.mine(3, self.new_address())
        events = c.events_until(lambda e: e["event"] == "block" and e["height"] == replaced + 1)
        self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))
        reorgs = [i for i, e in enumerate(events) if e["event"] == "reorg"]
        self.assertEqual(len(reorgs), 1, events)
        r = reorgs[0]
        self.assertEqual(events[r], {"cointype": COIN, "event": "reorg", "forkheight": replaced - 1,
                                     "hash": fork_hash, "seq": r + 1, "undone": [replaced]})
        after = [(e["height"], e["hash"]) for e in events[r + 1:]]
        self.assertEqual(after, [(replaced, new[0]), (replaced + 1, new[1])])
        self.assertNotIn(old, [e.get("hash") for e in events[r:]])

    def test_client_that_never_reads_is_closed_at_the_queue_limit(self):
        mining = self.summary["mining_address"]
        stalled = RawStalledClient(self.svc.port, envelope(blocks=True, addresses=[mining]))
        self.clients.append(stalled)
        reader = self.subscribe(blocks=True)
        harness.wait_for(lambda: self.metric("txgleaner_subscribe_connections") == 2, 10, "both subscribed")
        slow_before = self.metric("txgleaner_subscribe_slow_closed_total")
        first = self.node.rpc("getblockcount")
        self.mine(800)
        last = self.node.rpc("getblockcount") - 1
        events = reader.events_until(lambda e: e["event"] == "block" and e["height"] == last, timeout=300)
        heights = [e["height"] for e in events]
        self.assertEqual(heights, list(range(first, last + 1)))
        self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))
        self.assertEqual(self.metric("txgleaner_subscribe_slow_closed_total"), slow_before + 1)
        # What it had been sent, then the end of its connection.
        self.assertLess(stalled.read_to_end(), 800 * 300)

    def test_bad_signature_is_refused_with_a_policy_violation(self):
        for first, code in ((envelope(key="not the key", blocks=True), 3),
                            ("{not json", 4),
                            (envelope(addresses=["a%d" % i for i in range(1001)]), 6)):
            c = Client(self.svc.port, first)
            self.clients.append(c)
            self.assertEqual(c.next(), ("closed", 1008, expected.error_reply(code, {
                3: "无权限", 4: "格式错误", 6: "非法请求"}[code]).decode()))

    def test_connection_limit_holds(self):
        open_ = [self.subscribe(blocks=True) for _ in range(MAX_CONNECTIONS)]
        refused = Client(self.svc.port, envelope(blocks=True))
        self.clients.append(refused)
        self.assertEqual(refused.next(), ("closed", 1013, expected.error_reply(5, "服务繁忙").decode()))
        open_[0].close()
        harness.wait_for(lambda: self.metric("txgleaner_subscribe_connections") < MAX_CONNECTIONS, 10,
                         "a place to free")
        again = self.subscribe(blocks=True)
        count = self.node.rpc("getblockcount")
        self.mine(1)
        for c in (again, open_[1], open_[2]):
            self.assertEqual(c.events_until(lambda e: e["event"] == "block")[-1]["height"], count)

    def test_a_stopping_service_closes_subscriptions_as_going_away(self):
        # A service of its own, ended with SIGTERM.
        dbpath = tempfile.mkdtemp(prefix="txg-idx-")
        self.addCleanup(shutil.rmtree, dbpath, ignore_errors=True)
        files = expected.coin_files([COIN], "127.0.0.1", self.node.rpcport, dbpath,
                                    user=expected.USER, password=expected.PASSWORD)
        svc = harness.Service(coins=[COIN], coin_files=files, loglevel="ERROR")
        self.addCleanup(svc.cleanup)
        svc.start().wait_listening()
        subscribed = Client(svc.port, envelope(blocks=True))
        self.clients.append(subscribed)
        self.assertEqual(subscribed.next(), {"addresses": 0, "errcode": 0})
        svc.stop()
        # Its index may still be catching up with the node: block events
        # can come before the close.
        item = subscribed.next()
        while isinstance(item, dict) and item.get("event") == "block":
            item = subscribed.next()
        self.assertEqual(item, ("closed", 1001, ""))

    def test_python_client_iterates_events(self):
        client = txgleaner_client.Client("127.0.0.1:%d" % self.svc.port, key=harness.DEFAULT_KEY, coin=COIN)
        watched = self.new_address()
        with client.subscribe(blocks=True, timeout=60) as events:
            self.assertEqual(events.change(add=[watched, "x"]), 2)
            self.assertEqual(events.change(remove=["x"]), 1)
            count = self.node.rpc("getblockcount")
            txid = self.node.rpc("sendtoaddress", watched, 0.25, wallet=self.summary["wallet"])
            hashes = self.mine(2)
            got = [next(events) for _ in range(3)]
            self.assertEqual([(e["event"], e["height"]) for e in got],
                             [("block", count), ("address", count + 1), ("block", count + 1)])
            self.assertEqual(got[1]["txid"], txid)
            self.assertEqual(client.block(count + 1)["hash"], hashes[0])
        bad = txgleaner_client.Client("127.0.0.1:%d" % self.svc.port, key="not the key", coin=COIN)
        with self.assertRaises(txgleaner_client.ErrorReply) as refused:
            bad.subscribe(blocks=True)
        self.assertEqual((refused.exception.errcode, refused.exception.status), (3, 1008))


if __name__ == "__main__":
    unittest.main()
