#!/usr/bin/env python3
"""Reorganisations against a real regtest node: the index follows the node's
chain when blocks are replaced while the service runs and while it is
stopped, in both fetch modes and for all three coins, and when the node
changes branch in the middle of a pass; an undo killed at random moments
resumes to the index of an uninterrupted run; a fork deeper than
MaxReorgDepth stops the driver and deletes nothing."""

import decimal
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
import regtest_node  # noqa: E402

R42 = expected.error_reply(42, "query trans by txid err")
R46 = expected.error_reply(46, "query trans by blockid err")
# BTC and BCC in block mode, LTC in transaction mode, all on the one node.
MODES = {"BTC": "block", "BCC": "block", "LTC": "transaction"}


def sync_files(coins, port, dbpath, **sync):
    """Coin files with a [sync] table holding `sync` plus each coin's fetch mode."""
    files = {}
    for coin in coins:
        table = dict(FetchMode=MODES[coin], **sync)
        lines = ["%s = %s" % (k, json.dumps(v)) for k, v in table.items()]
        files[expected.COIN_DIRS[coin]] = (
            expected.coin_file(coin, "127.0.0.1", port, dbpath, user=expected.USER, password=expected.PASSWORD)
            + "[sync]\n" + "\n".join(lines) + "\n")
    return files


def index_dump(dbpath, coin="BTC"):
    return expected.read_dump(os.path.join(dbpath, expected.INDEX_DIRS[coin]))


def followed(before, node, last, fork):
    """What the index holds after a reorganisation at `fork`: the node's chain
    up to `last`, where the transaction records of blocks up to the fork are
    those mirrored before (their "confirmations" as of then)."""
    chain = expected.Chain(node, last)
    for h in range(1, fork + 1):
        for txid in chain.blocks[h]["txids"]:
            chain.records[txid] = before.records[txid]
    return chain


def reorg_line(fork, last, old, new):
    return "reorganisation: heights %d..%d replaced, depth %d, block at %d was %s, now %s" % (
        fork + 1, last, last - fork, last, old, new)


def spend(node, txid, address, to):
    """A payment of the wallet's output of `txid` to `address`, on to `to`."""
    vout, value = regtest_node._find_vout(node, txid, address)
    raw = node.rpc("createrawtransaction", [{"txid": txid, "vout": vout}],
                   {to: float(value - decimal.Decimal("0.001"))})
    return regtest_node._send_signed(node, raw)


class ReplacedBranchTest(unittest.TestCase):
    """One node, one service with the three drivers: five mirrored blocks
    replaced while the service runs, then two more while it is stopped."""

    COINS = ("BTC", "BCC", "LTC")

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=20, per_block=10)
        node, w = cls.node, cls.summary["wallet"]
        # A second wallet pays from coins of its own, so that its payment,
        # kept out of new blocks, holds back no payment of the main wallet.
        node.rpc("createwallet", "side")
        cls.side_funding = node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet="side"), 3, wallet=w)
        node.rpc("generatetoaddress", 1, cls.summary["mining_address"])
        cls.dbpath = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.dbpath, ignore_errors=True)

    def new_address(self, wallet=None):
        return self.node.rpc("getnewaddress", wallet=wallet or self.summary["wallet"])

    def pay(self, amount, wallet=None):
        to = self.new_address(wallet)
        return to, self.node.rpc("sendtoaddress", to, amount, wallet=wallet or self.summary["wallet"])

    def mine(self, count, address=None):
        return self.node.rpc("generatetoaddress", count, address or self.summary["mining_address"])

    def post(self, coin, route, **members):
        return self.svc.post_signed(expected.ROUTE + route, coin, **members).body

    def wait_all(self, height):
        for coin in self.COINS:
            expected.wait_mirrored(self.svc, coin, height)

    def assertAnswers(self, chain):
        """Every block (by height and by hash), transaction and address of
        `chain` answered by every coin as computed."""
        for coin in self.COINS:
            for h in range(1, chain.last + 1):
                want = chain.block_reply(h, coin)
                self.assertEqual(self.post(coin, "blockid", blockid=str(h)), want, (coin, h))
                self.assertEqual(self.post(coin, "blockid", blockid=chain.blocks[h]["hash"]), want, (coin, h))
            for txid in chain.order:
                self.assertEqual(self.post(coin, "transid", transcationid=txid), chain.trans_reply(txid, coin),
                                 (coin, txid))
            for address in chain.addresses:
                self.assertEqual(self.post(coin, "address", address=address), chain.address_reply(address, coin),
                                 (coin, address))

    def assertIndexes(self, chain):
        """The stopped service's indexes hold exactly `chain`'s entries."""
        for coin in self.COINS:
            got = index_dump(self.dbpath, coin)
            self.assertEqual(expected.entry_differences(got, chain.dump()), ([], [], []), coin)

    def assertReplaced(self, chain, hashes, txids=(), addresses=()):
        """Replaced blocks' hashes answer 46, payments no block holds 42, and
        addresses only replaced blocks used no transaction."""
        for coin in self.COINS:
            for block_hash in hashes:
                self.assertEqual(self.post(coin, "blockid", blockid=block_hash), R46, (coin, block_hash))
            for txid in txids:
                self.assertEqual(self.post(coin, "transid", transcationid=txid), R42, (coin, txid))
            for address in addresses:
                self.assertNotIn(address, chain.addresses)
                self.assertEqual(self.post(coin, "address", address=address), chain.address_reply(address, coin),
                                 (coin, address))
                self.assertIn(b'"txcount":0,', chain.address_reply(address, coin))

    def assertFollowed(self, before, fork, replaced, txids=(), addresses=()):
        """Once the service mirrored one block above the replaced ones
        (`replaced`: the hashes of the mirrored blocks above `fork`), it
        answers and holds the node's chain, and told the reorganisation once
        for each coin. Stops the service; returns the chain."""
        last = fork + len(replaced)
        self.wait_all(last + 1)
        chain = followed(before, self.node, last + 1, fork)
        self.assertAnswers(chain)
        self.assertReplaced(chain, replaced, txids, addresses)
        line = reorg_line(fork, last, replaced[-1], chain.blocks[last]["hash"])
        self.assertEqual(self.svc.stdout().count(line), len(self.COINS), self.svc.stdout()[-3000:])
        self.svc.stop()
        self.assertIndexes(chain)
        return chain

    def test_replaced_while_running_then_while_stopped(self):
        node = self.node
        fork = node.rpc("getblockcount")  # F below

        # Both branches are built first and the old one made active again, so
        # that the node switches to the new one in a single step while the
        # service runs (a longer branch connected one block at a time would
        # show the service its blocks with other confirmation counts).
        old_miner = self.new_address()
        only_old, left_out = self.pay(0.3, wallet="side")
        again = [self.pay(round(0.1 * (i + 1), 8))[1] for i in range(3)]
        again_to, again_pay = self.pay(0.5)
        again.append(again_pay)
        old = self.mine(1, old_miner)
        again.append(spend(node, again_pay, again_to, self.new_address()))  # spends old block F+1
        old += self.mine(5, old_miner)

        node.rpc("invalidateblock", old[0])
        node.rpc("prioritisetransaction", left_out, 0, -100000000)
        made_to, made = self.pay(0.4)
        new = self.mine(1)
        self.assertEqual(node.rpc("getrawmempool"), [left_out])
        spends_new = spend(node, made, made_to, self.new_address())  # spends new block F+1
        new += self.mine(6)
        for txid in again + [made]:
            self.assertEqual(node.rpc("getrawtransaction", txid, 1)["blockhash"], new[0], txid)
        self.assertEqual(node.rpc("getrawtransaction", spends_new, 1)["blockhash"], new[1])
        node.rpc("invalidateblock", new[0])
        node.rpc("reconsiderblock", old[0])
        self.assertEqual(node.rpc("getbestblockhash"), old[-1])

        files = sync_files(self.COINS, node.rpcport, self.dbpath)
        self.svc = harness.Service(coins=list(self.COINS), coin_files=files, loglevel="ERROR")
        self.addCleanup(self.svc.cleanup)
        self.svc.start().wait_listening()
        self.wait_all(fork + 5)
        before = expected.Chain(node, fork + 5)
        self.assertIn(only_old, before.addresses)
        self.assertIn(old_miner, before.addresses)
        self.assertEqual(self.post("LTC", "transid", transcationid=left_out), before.trans_reply(left_out, "LTC"))

        # While running: old F+1..F+5 (mirrored) and F+6 give way to seven new blocks.
        node.rpc("reconsiderblock", new[0])
        self.assertEqual(node.rpc("getbestblockhash"), new[-1])
        after = self.assertFollowed(before, fork, old[:5], [left_out], [only_old, old_miner])

        # While stopped: the node replaces its last three blocks by four (the
        # old branch, longer than what is left, is kept out of it; the fee
        # delta of a payment goes when a block takes it, so it is set again).
        node.rpc("invalidateblock", old[0])
        node.rpc("prioritisetransaction", left_out, 0, -100000000)
        replaced = [node.rpc("getblockhash", h) for h in (fork + 5, fork + 6, fork + 7)]
        node.rpc("invalidateblock", replaced[0])
        self.pay(0.2)
        self.mine(4)
        self.svc.start().wait_listening()
        self.assertFollowed(after, fork + 4, replaced[:2], [left_out])


class RpcProxy:
    """A loopback HTTP relay to the node that lets a test act on the service's
    calls: `on_reply(method, params)` runs after a reply was sent back,
    `on_request(method, params)` before a call is relayed."""

    def __init__(self, node_port):
        self.on_reply = self.on_request = lambda method, params: None
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            conn = None  # to the node, one for each of the service's connections

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    call = json.loads(body)
                except ValueError:  # cut short by a kill
                    self.close_connection = True
                    return
                method, params = call.get("method"), call.get("params") or []
                proxy.on_request(method, params)
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", node_port, timeout=60)
                self.conn.request("POST", self.path, body, {"Authorization": self.headers["Authorization"],
                                                            "Content-Type": "application/json"})
                reply = self.conn.getresponse()
                data = reply.read()
                try:
                    self.send_response(reply.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    self.wfile.flush()
                except OSError:  # the service was killed
                    self.close_connection = True
                    return
                proxy.on_reply(method, params)

            def finish(self):
                super().finish()
                if self.conn is not None:
                    self.conn.close()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                if not isinstance(sys.exc_info()[1], OSError):  # not a connection cut by a kill
                    super().handle_error(request, client_address)

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class DeepForkTest(unittest.TestCase):
    """Thirty mirrored blocks of many payments replaced while the service was
    stopped; the index before the reorganisation is kept to run the undo
    several times from it."""

    DEPTH = 30
    PER_BLOCK = 60

    @classmethod
    def setUpClass(cls):
        cls.node, summary = expected.start_chain_node(cls, txs=cls.DEPTH * cls.PER_BLOCK, per_block=cls.PER_BLOCK,
                                                      threads=6)
        heights = summary["bulk"]["heights"]
        cls.fork, cls.last = heights[0] - 1, heights[-1]
        assert cls.last - cls.fork == cls.DEPTH, heights
        cls.dirs = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.dirs, ignore_errors=True)
        cls.proxy = RpcProxy(cls.node.rpcport)
        cls.addClassCleanup(cls.proxy.close)

        # The old branch mirrored, then replaced by a longer one.
        cls.old = {h: cls.node.rpc("getblockhash", h) for h in range(cls.fork + 1, cls.last + 1)}
        svc = cls.service(cls.index("old")).wait_listening()
        expected.wait_mirrored(svc, "BTC", cls.last)
        cls.old_replies = {h: expected.blockid(svc, "BTC", str(h)).body for h in (cls.fork, cls.last)}
        svc.cleanup()
        cls.before = index_dump(cls.index("old"))
        cls.node.rpc("invalidateblock", cls.old[cls.fork + 1])
        cls.node.rpc("generatetoaddress", cls.DEPTH + 2, summary["mining_address"])
        cls.tip = cls.node.rpc("getblockcount")

    @classmethod
    def index(cls, name):
        return os.path.join(cls.dirs, name)

    @classmethod
    def service(cls, dbpath, port=None, **sync):
        files = sync_files(["BTC"], port or cls.node.rpcport, dbpath, **sync)
        return harness.Service(coins=["BTC"], coin_files=files, loglevel="ERROR").start()

    def copy(self, name):
        shutil.copytree(self.index("old"), self.index(name))
        return self.index(name)

    def state(self, dbpath):
        """(recorded height, whether the block there is of the old branch)."""
        dump = index_dump(dbpath)
        height = int(dump["backupblockcount"])
        return height, json.loads(dump[str(height)])["hash"] == self.old.get(height)

    def test_fork_deeper_than_the_limit(self):
        dbpath = self.copy("limited")
        svc = self.service(dbpath, MaxReorgDepth=2).wait_listening()
        self.addCleanup(svc.cleanup)
        deadline = time.monotonic() + 30
        while "more than MaxReorgDepth" not in svc.stdout():
            self.assertLess(time.monotonic(), deadline, svc.stdout()[-2000:])
            time.sleep(0.05)
        time.sleep(1.5)  # a pass would come every second
        lines = [l for l in svc.stdout().splitlines() if "more than MaxReorgDepth" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("|ERROR|", lines[0])
        for block_hash in (self.old[self.last], self.node.rpc("getblockhash", self.last)):
            self.assertIn(block_hash, lines[0])
        for h, reply in self.old_replies.items():
            self.assertEqual(expected.blockid(svc, "BTC", str(h)).body, reply, h)
        self.assertEqual(expected.blockid(svc, "BTC", self.old[self.last]).body, self.old_replies[self.last])
        svc.stop()
        self.assertEqual(index_dump(dbpath), self.before)

    def test_branch_switched_during_a_pass(self):
        # The node goes over to the other branch between the hash of one
        # block and the next: the pass has the old branch's block below and
        # asks for the hash above it only once that block was fetched.
        new_first = self.node.rpc("getblockhash", self.fork + 1)
        self.node.rpc("invalidateblock", new_first)
        self.node.rpc("reconsiderblock", self.old[self.fork + 1])

        def switch():
            self.node.rpc("invalidateblock", self.old[self.fork + 1])
            self.node.rpc("reconsiderblock", new_first)
        above = self.fork + 5
        below_fetched, switched = threading.Event(), threading.Event()

        def on_request(m, p):
            if (m, p) == ("getblockhash", [above]) and not switched.is_set():
                below_fetched.wait(30)
                switch()
                switched.set()
        self.proxy.on_reply = lambda m, p: (
            below_fetched.set() if m == "getblock" and p[0] == self.old[above - 1] else None)
        self.proxy.on_request = on_request
        self.addCleanup(setattr, self.proxy, "on_reply", lambda m, p: None)
        self.addCleanup(setattr, self.proxy, "on_request", lambda m, p: None)
        self.addCleanup(lambda: switched.is_set() or switch())

        dbpath = self.index("switched")
        svc = self.service(dbpath, port=self.proxy.port).wait_listening()
        self.addCleanup(svc.cleanup)
        expected.wait_mirrored(svc, "BTC", self.tip - 1)
        svc.stop()
        self.assertTrue(below_fetched.is_set() and switched.is_set())
        self.assertIn("at height %d follows %s, not the mirrored block %s: the node changed branch" % (
            above, self.node.rpc("getblockhash", above - 1), self.old[above - 1]), svc.stdout())
        dump = index_dump(dbpath)
        self.assertEqual(dump["backupblockcount"], str(self.tip - 1))
        blocks = {h: self.node.rpc("getblock", self.node.rpc("getblockhash", h)) for h in range(1, self.tip)}
        self.assertEqual({h: json.loads(dump[str(h)])["hash"] for h in blocks},
                         {h: b["hash"] for h, b in blocks.items()})
        for key, value in dump.items():
            if key.startswith('"'):
                record = json.loads(value)
                self.assertIn(record["txid"], blocks[record["blockheight"]]["tx"], record["blockheight"])

    def test_undo_killed_at_random_moments(self):
        # The undo runs between the node's answer for the fork's hash (the
        # last of the walk down) and the call for the block above the fork.
        fork_call = ("getblockhash", [self.fork])
        marks = {}
        self.proxy.on_reply = lambda m, p: marks.setdefault("fork", time.monotonic()) if (m, p) == fork_call else None
        self.proxy.on_request = lambda m, p: (
            marks.setdefault("above", time.monotonic())
            if (m, p) == ("getblockhash", [self.fork + 1]) and "fork" in marks else None)
        self.addCleanup(setattr, self.proxy, "on_reply", lambda m, p: None)
        self.addCleanup(setattr, self.proxy, "on_request", lambda m, p: None)

        whole = self.service(self.copy("whole"), port=self.proxy.port).wait_listening()
        self.addCleanup(whole.cleanup)
        expected.wait_mirrored(whole, "BTC", self.tip - 1)
        whole.stop()
        undo_seconds = marks["above"] - marks["fork"]
        self.assertIn(reorg_line(self.fork, self.last, self.old[self.last], self.node.rpc("getblockhash", self.last)),
                      whole.stdout())
        want = index_dump(self.index("whole"))
        self.proxy.on_request = lambda m, p: None

        # Each kill comes at a random moment of the undo as timed so far; a
        # kill that came after the undo (the timing was too long) starts
        # over from the old index unless an earlier kill landed in it.
        dbpath, rng = self.index("killed"), random.Random()
        estimate, landed = undo_seconds, []
        for _ in range(12):
            height, on_old_branch = self.state(dbpath) if os.path.exists(dbpath) else (0, False)
            if not on_old_branch:
                if landed:
                    break
                shutil.rmtree(dbpath, ignore_errors=True)
                height, _ = self.state(self.copy("killed"))
            delay = rng.uniform(0.1, 0.9) * estimate * (height - self.fork) / self.DEPTH
            svc = self.service(dbpath, port=self.proxy.port)
            self.addCleanup(svc.cleanup)

            def kill(m, p, pid=svc.proc.pid, delay=delay):
                if (m, p) == fork_call:
                    time.sleep(delay)
                    os.kill(pid, signal.SIGKILL)
            self.proxy.on_reply = kill
            self.assertEqual(svc.proc.wait(timeout=60), -signal.SIGKILL)
            svc.stop()
            after, still_old = self.state(dbpath)
            if still_old and self.fork < after < height:
                landed.append((height, after))
                if len(landed) == 3:
                    break
            else:
                estimate *= 1.5 if still_old else 0.6  # nothing undone yet, or all of it
        self.proxy.on_reply = lambda m, p: None
        self.assertTrue(landed, "no kill landed during the undo (%.1f ms)" % (undo_seconds * 1000))

        svc = self.service(dbpath).wait_listening()
        self.addCleanup(svc.cleanup)
        expected.wait_mirrored(svc, "BTC", self.tip - 1)
        svc.stop()
        got = index_dump(dbpath)
        self.assertEqual(expected.entry_differences(got, want), ([], [], []))
        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
