#!/usr/bin/env python3
"""The three coin drivers side by side: one index directory each under a
shared DbPath, replies that differ only in "cointype", and what sets them
apart (the LTC height error, default and out-of-range ports, connection
close)."""

import base64
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
import regtest_node  # noqa: E402

COINS = ("BTC", "BCC", "LTC")
USER, PASSWORD = expected.USER, expected.PASSWORD
HEIGHT = expected.ROUTE + "blockheight"


def coin_file_set(ports, dbpath, host="127.0.0.1"):
    """Coin files for {coin: node port}."""
    return {expected.COIN_DIRS[c]: expected.coin_file(c, host, p, dbpath, user=USER, password=PASSWORD)
            for c, p in ports.items()}


class ThreeDriversTest(unittest.TestCase):
    """BTC, BCC and LTC mirroring the same node into one DbPath."""

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=20, per_block=10)
        cls.count = cls.node.rpc("getblockcount")
        cls.last = cls.count - 1
        cls.indexes = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.indexes, ignore_errors=True)
        # With and without the trailing slash: both name the same parent.
        files = {}
        for coin, dbpath in (("BTC", cls.indexes + "/"), ("BCC", cls.indexes), ("LTC", cls.indexes + "/")):
            files[expected.COIN_DIRS[coin]] = expected.coin_file(
                coin, "127.0.0.1", cls.node.rpcport, dbpath, user=USER, password=PASSWORD)
        cls.svc = harness.Service(coins=list(COINS), coin_files=files).start().wait_listening()
        cls.addClassCleanup(cls.svc.cleanup)
        for coin in COINS:
            expected.wait_mirrored(cls.svc, coin, cls.last)
        cls.chain = expected.Chain(cls.node, cls.last)

    def post(self, coin, route, **members):
        return self.svc.post_signed(expected.ROUTE + route, coin, **members).body

    def test_replies_differ_only_in_cointype(self):
        c = self.chain
        for coin in COINS:
            self.assertEqual(self.post(coin, "blockheight"), expected.height_reply(self.count, coin))
            for h in range(1, self.last + 1):
                self.assertEqual(self.post(coin, "blockid", blockid=str(h)), c.block_reply(h, coin), (coin, h))
                block_hash = c.blocks[h]["hash"]
                self.assertEqual(self.post(coin, "blockid", blockid=block_hash), c.block_reply(h, coin), (coin, h))
            for txid in c.order:
                self.assertEqual(self.post(coin, "transid", transcationid=txid), c.trans_reply(txid, coin),
                                 (coin, txid))
            for address in c.addresses:
                self.assertEqual(self.post(coin, "address", address=address), c.address_reply(address, coin),
                                 (coin, address))

    def test_refusals_are_the_same_for_every_coin(self):
        cases = [
            ("blockid", {"blockid": str(self.last + 1)},
             expected.error_reply(49, "parsed blockheight %d" % self.last)),
            ("blockid", {"blockid": "0"}, expected.error_reply(46, "query trans by blockid err")),
            ("blockid", {"blockid": "x"}, expected.error_reply(43, "inner error")),
            ("blockid", {}, expected.error_reply(45, "parments error")),
            ("transid", {"transcationid": "0" * 64}, expected.error_reply(42, "query trans by txid err")),
            ("address", {"address": 1}, expected.error_reply(45, "parments error")),
        ]
        for coin in COINS:
            for route, members, want in cases:
                self.assertEqual(self.post(coin, route, **members), want, (coin, route, members))

    def test_each_coin_has_its_own_identical_index(self):
        # Each index, and its outputs index beside it.
        self.assertEqual(sorted(os.listdir(self.indexes)),
                         sorted(d + suffix for d in expected.INDEX_DIRS.values() for suffix in ("", "-outputs")))
        self.svc.stop()
        try:
            dumps = {c: expected.read_dump(os.path.join(self.indexes, expected.INDEX_DIRS[c])) for c in COINS}
        finally:
            self.svc.start().wait_listening()
        want = self.chain.dump()
        for coin in COINS:
            self.assertEqual(expected.entry_differences(dumps[coin], want), ([], [], []), coin)


class NodeDownTest(unittest.TestCase):
    def test_height_query_errors(self):
        port = harness.free_port()
        with tempfile.TemporaryDirectory(prefix="txg-idx-") as indexes:
            svc = harness.Service(coins=list(COINS), coin_files=coin_file_set({c: port for c in COINS}, indexes))
            with svc:
                svc.start().wait_listening()
                want = {"BTC": expected.error_reply(47, "query block height  err"),
                        "BCC": expected.error_reply(47, "query block height  err"),
                        "LTC": b'{"errcode":48,"msg":""}'}
                for coin in COINS:
                    self.assertEqual(svc.post_signed(HEIGHT, coin).body, want[coin], coin)
                    self.assertEqual(expected.blockid(svc, coin, "1").body,
                                     expected.error_reply(49, "parsed blockheight 0"), coin)


class FakeNode:
    """A listener on a fixed loopback port that records every HTTP request and
    answers "getblockcount" with its own port number (any other method with an
    error object, so no sync starts)."""

    def __init__(self, port):
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                fake.requests.append((self.requestline, {k.lower(): v for k, v in self.headers.items()}, body))
                try:
                    method = json.loads(body).get("method")
                except ValueError:
                    method = None
                if method == "getblockcount":
                    status, reply = 200, {"result": port, "error": None, "id": None}
                else:
                    status, reply = 500, {"result": None, "error": {"code": -1, "message": "fake"}, "id": None}
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def calls(self):
        return [r for r in self.requests if b'"getblockcount"' in r[2]]


class PortTest(unittest.TestCase):
    """Ports 0 and 70000 in the coin files, seen from listeners on the ports
    the drivers must fall back to."""

    def fake_node(self, port):
        try:
            fake = FakeNode(port)
        except OSError:
            self.skipTest("port %d is taken" % port)
        self.addCleanup(fake.close)
        return fake

    def service(self, ports):
        indexes = tempfile.mkdtemp(prefix="txg-idx-")
        self.addCleanup(shutil.rmtree, indexes, ignore_errors=True)
        svc = harness.Service(coins=list(ports), coin_files=coin_file_set(ports, indexes))
        self.addCleanup(svc.cleanup)
        return svc.start().wait_listening()

    def assertRequestsReached(self, fake, close):
        calls = fake.calls()
        self.assertTrue(calls, "no getblockcount request arrived")
        auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        for line, headers, body in calls:
            self.assertEqual((line, headers.get("authorization"), body),
                             ("POST / HTTP/1.1", auth, b'{"method":"getblockcount","params":null}'))
            self.assertEqual(headers.get("connection", "").lower() == "close", close, headers)

    def test_port_zero_means_the_coin_default(self):
        ltc, btc = self.fake_node(9332), self.fake_node(8332)
        svc = self.service({"LTC": 0, "BTC": 0, "BCC": 0})
        for coin, port in (("LTC", 9332), ("BTC", 8332), ("BCC", 8332)):
            self.assertEqual(svc.post_signed(HEIGHT, coin).body, expected.height_reply(port, coin), coin)
        self.assertRequestsReached(ltc, close=True)
        self.assertRequestsReached(btc, close=False)

    def test_port_out_of_range(self):
        fallback = self.fake_node(8232)
        svc = self.service({"LTC": 70000, "BTC": 70000})
        self.assertEqual(svc.post_signed(HEIGHT, "LTC").body, expected.height_reply(8232, "LTC"))
        self.assertEqual(svc.post_signed(HEIGHT, "BTC").body, expected.error_reply(47, "query block height  err"))
        self.assertRequestsReached(fallback, close=True)


if __name__ == "__main__":
    unittest.main()
