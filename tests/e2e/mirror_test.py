#!/usr/bin/env python3
"""The BTC driver against a real regtest node: every mirrored block and
transaction answered byte for byte as computed here from the node's own
replies, the query refusals, an index that survives a kill in the middle of a
sync, and a node that only comes up after the service."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
import regtest_node  # noqa: E402

USER, PASSWORD = expected.USER, expected.PASSWORD
R42 = expected.error_reply(42, "query trans by txid err")
R43 = expected.error_reply(43, "inner error")
R45 = expected.error_reply(45, "parments error")
R46 = expected.error_reply(46, "query trans by blockid err")
NULL_ADDRESS_LOG = "QueryByAddres input address is null!"


def start_service(node_port, dbpath="./data"):
    files = expected.coin_files(["BTC"], "127.0.0.1", node_port, dbpath, user=USER, password=PASSWORD)
    return harness.Service(coins=["BTC"], coin_files=files).start().wait_listening()


wait_for = harness.wait_for



class MirrorTest(unittest.TestCase):
    """One node with a few hundred transactions, mirrored by one BTC service."""

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=300, per_block=30)
        # A payment larger than any one coinbase needs several inputs; two
        # more blocks keep it below the tip.
        w = cls.summary["wallet"]
        cls.multi_input = cls.node.rpc("sendtoaddress", cls.node.rpc("getnewaddress", wallet=w), 120, wallet=w)
        cls.node.rpc("generatetoaddress", 2, cls.summary["mining_address"])
        cls.count = cls.node.rpc("getblockcount")
        cls.last = cls.count - 1
        cls.svc = start_service(cls.node.rpcport)
        cls.addClassCleanup(cls.svc.cleanup)
        expected.wait_mirrored(cls.svc, "BTC", cls.last)
        cls.chain = expected.Chain(cls.node, cls.last)

    def post(self, route, **members):
        return self.svc.post_signed(expected.ROUTE + route, "BTC", **members)

    def test_every_block_by_height(self):
        for h in range(1, self.last + 1):
            self.assertEqual(self.post("blockid", blockid=str(h)).body, self.chain.block_reply(h), h)

    def test_every_transaction(self):
        for txid in self.chain.order:
            self.assertEqual(self.post("transid", transcationid=txid).body, self.chain.trans_reply(txid), txid)

    def test_block_named_other_ways(self):
        for h in (1, self.summary["first_height"], self.last):
            want = self.chain.block_reply(h)
            block_hash = self.chain.blocks[h]["hash"]
            for blockid in ("0" + str(h), "000" + str(h), block_hash, block_hash.upper()):
                self.assertEqual(self.post("blockid", blockid=blockid).body, want, blockid)

    def test_block_refusals(self):
        tip_hash = self.node.rpc("getblockhash", self.count)
        above = expected.error_reply(49, "parsed blockheight %d" % self.last)
        cases = [
            (str(self.last + 1), above),
            (tip_hash, above),
            ("18446744073709551615", above),
            ("0", R46),
            ("000", R46),
            ("+1", R43), ("-1", R43), (" 1", R43), ("1 ", R43), ("0x1", R43), ("1a", R43), ("abc", R43),
            ("18446744073709551616", R43),
            ("0" * 64, R43),
            ("0" * 63 + "1", R43),
            ("", R45),
        ]
        for blockid, want in cases:
            self.assertEqual(self.post("blockid", blockid=blockid).body, want, repr(blockid))
        self.assertEqual(self.post("blockid", blockid=5).body, R45, "number")
        self.assertEqual(self.post("blockid").body, R45, "missing")

    def test_transactions(self):
        record = self.chain.records[self.multi_input]
        self.assertGreater(len(record["vin"]), 1)
        self.assertGreater(record["feevalue"], 0)
        coinbase = self.chain.blocks[self.last]["txids"][0]
        self.assertIn("coinbase", self.chain.records[coinbase]["vin"][0])
        for txid in (self.multi_input, coinbase, self.summary["op_return"]["txid"],
                     self.summary["same_block"]["child"]):
            self.assertEqual(self.post("transid", transcationid=txid).body, self.chain.trans_reply(txid), txid)
        unmirrored = self.node.rpc("getblock", self.node.rpc("getblockhash", self.count))["tx"][0]
        for txid in ("0" * 64, self.multi_input.upper(), self.multi_input + " ", unmirrored, ""):
            want = R45 if txid == "" else R42
            self.assertEqual(self.post("transid", transcationid=txid).body, want, repr(txid))
        self.assertEqual(self.post("transid", transcationid=1).body, R45, "number")
        self.assertEqual(self.post("transid").body, R45, "missing")
        self.assertEqual(self.post("transid", transid=self.multi_input).body, R45, "other member name")

    def test_every_address(self):
        multi = self.summary["multi_receive"]
        self.assertTrue(set(multi["txids"]) <= self.chain.addresses[multi["address"]])
        for address in self.chain.addresses:
            reply = self.post("address", address=address).body
            self.assertEqual(reply, self.chain.address_reply(address), address)

    def test_address_prefixes_and_unknowns(self):
        known = sorted(self.chain.addresses)
        pairs = [(a, b) for a in known for b in known if a != b and b.startswith(a)]
        prefixes = [a for a, _ in pairs[:1]] + [a[:-1] for a in known[:3]] + [known[0][:4], "1"]
        for text in prefixes + ["unknown-address"]:
            self.assertEqual(self.post("address", address=text).body, self.chain.address_reply(text), text)

    def test_address_missing(self):
        for name, members in (("missing", {}), ("number", {"address": 7}), ("empty", {"address": ""})):
            self.assertEqual(self.post("address", **members).body, R45, name)
        wait_for(lambda: NULL_ADDRESS_LOG in self.svc.stdout(), 10, "the null address LOG line")

    def test_block_height_and_empty_routes(self):
        self.assertEqual(self.post("blockheight").body, expected.height_reply(self.count))
        for route in ("blockinfo", "transinfo"):
            reply = self.post(route, blockid="1")
            self.assertEqual((reply.status, reply.body), (200, b""), route)

    def test_index_survives_a_stop_mid_sync(self):
        # SIGKILL leaves the index at a block boundary; SIGTERM stops the
        # synchronisation at one and exits 0 within a few seconds. Either
        # way a restart continues to the index of an uninterrupted run.
        whole = start_service(self.node.rpcport)
        self.addCleanup(whole.cleanup)
        expected.wait_mirrored(whole, "BTC", self.last)
        whole.stop()
        uninterrupted = expected.read_dump(os.path.join(whole.tmp, "data", "bitcoindb"))
        self.assertSameEntries(uninterrupted, self.chain.dump())
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                proxy = harness.NodeRelay(self.node.rpcport, delay=0.01)
                self.addCleanup(proxy.close)
                stopped = start_service(proxy.port)
                self.addCleanup(stopped.cleanup)
                # Stopped among the blocks that carry payments, where a block's
                # transactions are written before its block record.
                progress = lambda: stopped.stdout().count("Parse Blockheight:")
                wait_for(lambda: progress() >= self.summary["first_height"] + 2, 60, "the sync to reach the payments")
                os.kill(stopped.proc.pid, sig)
                status = stopped.proc.wait(timeout=10)
                self.assertEqual(status, -9 if sig == signal.SIGKILL else 0)
                stopped.stop()
                self.assertLess(progress(), self.last, "the sync ended before the stop")
                proxy.delay = 0
                stopped.start().wait_listening()
                expected.wait_mirrored(stopped, "BTC", self.last)
                stopped.stop()
                resumed = expected.read_dump(os.path.join(stopped.tmp, "data", "bitcoindb"))
                self.assertSameEntries(resumed, uninterrupted)

    def assertSameEntries(self, got, want):
        self.assertEqual(expected.entry_differences(got, want), ([], [], []))


class NodeDownAtStartTest(unittest.TestCase):
    """The service starts before its node: it keeps asking for the wallet,
    and mirrors once the node is up, although that node has no wallet loaded."""

    def test_mirrors_once_the_node_comes_up(self):
        nodedir = tempfile.mkdtemp(prefix="txg-node-")
        self.addCleanup(shutil.rmtree, nodedir, ignore_errors=True)
        port = regtest_node.free_port()
        node = regtest_node.start_node(nodedir, port, USER, PASSWORD)
        try:
            node.rpc("createwallet", "w")
            node.rpc("generatetoaddress", 6, node.rpc("getnewaddress", wallet="w"))
        finally:
            node.stop()

        svc = start_service(port)
        self.addCleanup(svc.cleanup)
        wait_for(lambda: svc.stdout().count("WalletInfo error:") >= 2, 20, "repeated wallet errors")
        self.assertEqual(expected.blockid(svc, "BTC", "1").body, expected.error_reply(49, "parsed blockheight 0"))

        node = regtest_node.start_node(nodedir, port, USER, PASSWORD)
        self.addCleanup(node.stop)
        with self.assertRaises(regtest_node.RpcError) as no_wallet:
            node.rpc("getwalletinfo")
        self.assertEqual(no_wallet.exception.code, -18)
        last = node.rpc("getblockcount") - 1
        expected.wait_mirrored(svc, "BTC", last)
        chain = expected.Chain(node, last)
        for h in range(1, last + 1):
            self.assertEqual(expected.blockid(svc, "BTC", str(h)).body, chain.block_reply(h), h)


if __name__ == "__main__":
    unittest.main()
