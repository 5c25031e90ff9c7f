#!/usr/bin/env python3
"""bench_synth_node against what it stands in for: its replies have the
shapes of a regtest litecoind's (member order, value kinds, amounts with 8
decimals, error objects byte for byte), and the real service mirrors its
chain in both fetch modes into exactly the index that the chain's own
replies call for (every input resolves to an output that exists)."""

import collections
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
import regtest_node  # noqa: E402

SYNTH_NODE = os.path.join(os.path.dirname(harness.BINARY), "bench", "bench_synth_node")
FIXTURE = os.path.join(HERE, "testdata", "regtest_replies.json")


class Kind(str):
    """A number's kind, set apart from the strings of a reply."""


def shapes(text):
    """{path: set of object shapes} of a reply body: an object's shape is its
    member names in order with the kind of each value ("amount8" for a
    number with 8 decimals)."""
    def number(s):
        return Kind("amount8" if "e" not in s.lower() and len(s.partition(".")[2]) == 8 else "number")

    def kind(v):
        if isinstance(v, Kind):
            return str(v)
        if isinstance(v, tuple):
            return "object"
        if isinstance(v, list):
            return "list"
        if isinstance(v, str):
            return "string"
        return "null" if v is None else "bool"

    found = collections.defaultdict(set)

    def walk(v, path):
        if isinstance(v, tuple):
            found[path].add(tuple((k, kind(x)) for k, x in v))
            for k, x in v:
                walk(x, path + "." + k)
        elif isinstance(v, list):
            for x in v:
                walk(x, path + "[]")

    walk(json.loads(text, object_pairs_hook=tuple, parse_float=number, parse_int=lambda s: Kind("int")), "")
    return found


class SynthNode:
    def __init__(self, transactions, block_size):
        self.proc = subprocess.Popen([SYNTH_NODE, "--transactions", str(transactions), "--block-size",
                                      str(block_size), "--user", expected.USER, "--password", expected.PASSWORD,
                                      "--threads", "2"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.info = json.loads(self.proc.stdout.readline())
        self.rpcport = self.info["port"]
        self.client = regtest_node.Rpc(self.rpcport, expected.USER, expected.PASSWORD)

    def rpc(self, method, *params):
        return self.client.call(method, *params)

    def body(self, method, params):
        """The reply body as sent, for a request without an id."""
        raw = regtest_node.Rpc(self.rpcport, expected.USER, expected.PASSWORD)
        try:
            _, data = raw._roundtrip("/", json.dumps({"method": method, "params": params}).encode())
            return data.decode()
        finally:
            raw.close()

    def stop(self):
        self.client.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class SynthNodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Blocks of about 20 transactions; heights 1..tip-1 hold the 400.
        cls.node = SynthNode(400, 20)
        cls.addClassCleanup(cls.node.stop)
        cls.tip = cls.node.rpc("getblockcount")
        with open(FIXTURE) as f:
            cls.real = json.load(f)

    def assertShapesWithin(self, got_text, *real_texts):
        allowed = collections.defaultdict(set)
        for text in real_texts:
            for path, s in shapes(text).items():
                allowed[path] |= s
        for path, s in shapes(got_text).items():
            self.assertLessEqual(s, allowed[path], "shapes at %r" % path)

    def test_replies_have_the_regtest_node_shapes(self):
        n = self.node
        real = self.real
        block = n.rpc("getblockhash", self.tip - 1)
        txid = n.info["sample"]["txid"]
        self.assertShapesWithin(n.body("getblockcount", None), real["getblockcount"])
        self.assertShapesWithin(n.body("getblockhash", [3]), real["getblockhash"])
        self.assertShapesWithin(n.body("getwalletinfo", None), real["getwalletinfo"])
        self.assertShapesWithin(n.body("getblock", [block]), real["getblock_1"])
        extra = ('{"result":{"tx":[{"vin":[%s],"vout":[%s]}]}}' % (real["vin_pubkeyhash"], real["vout_scripthash"]))
        blocks = [real["getblock_2"], extra]
        for h in range(1, self.tip):
            self.assertShapesWithin(n.body("getblock", [n.rpc("getblockhash", h), 2]), *blocks)
        tx_extra = '{"result":{"vin":[%s],"vout":[%s]}}' % (real["vin_pubkeyhash"], real["vout_scripthash"])
        self.assertShapesWithin(n.body("getrawtransaction", [txid, 1]), real["getrawtransaction"],
                                real["getrawtransaction_coinbase"], tx_extra)
        # The genesis has no previous block, the tip no next one.
        self.assertShapesWithin(n.body("getblock", [n.rpc("getblockhash", 0), 2]), real["getblock_2_genesis"], *blocks)
        self.assertNotIn("nextblockhash", n.rpc("getblock", n.rpc("getblockhash", self.tip)))
        # Errors byte for byte; a block hash in upper case is a block hash.
        self.assertEqual(n.body("getblockhash", [self.tip + 1]), real["error_height"])
        self.assertEqual(n.body("getblock", ["00" * 32]), real["error_block"])
        self.assertEqual(n.body("getblock", ["zz"]), real["error_block_length"])
        self.assertEqual(n.body("getrawtransaction", ["00" * 32, 1]), real["error_transaction"])
        self.assertEqual(n.body("nosuch", None), real["error_method"])
        self.assertEqual(n.body("getblock", [block.upper()]), n.body("getblock", [block]))

    def test_chain_is_consistent(self):
        n = self.node
        count = 0
        for h in range(1, self.tip):
            b = n.rpc("getblock", n.rpc("getblockhash", h), 2)
            self.assertEqual(b["nTx"], len(b["tx"]))
            count += b["nTx"]
            for t in b["tx"][1:]:
                self.assertTrue(1 <= len(t["vin"]) <= 3 and 1 <= len(t["vout"]) <= 4, t["txid"])
                self.assertLessEqual(sum(o["value"] for o in t["vout"]),
                                     sum(n.rpc("getrawtransaction", i["txid"], 1)["vout"][i["vout"]]["value"]
                                         for i in t["vin"]))
            self.assertEqual(n.rpc("getrawtransaction", b["tx"][-1]["txid"], 1)["blockhash"], b["hash"])
        self.assertEqual(count, 400)

    def test_service_mirrors_the_chain_in_both_modes(self):
        want = expected.Chain(self.node, self.tip - 1)
        for mode in ("block", "transaction"):
            files = expected.coin_files(["BTC"], "127.0.0.1", self.node.rpcport, "./data",
                                        user=expected.USER, password=expected.PASSWORD)
            files = {d: text + '\n[sync]\nFetchMode = "%s"\n' % mode for d, text in files.items()}
            with harness.Service(coins=["BTC"], coin_files=files, loglevel="ERROR") as svc:
                svc.start().wait_listening()
                expected.wait_mirrored(svc, "BTC", self.tip - 1)
                txid = self.node.info["sample"]["txid"]
                self.assertEqual(svc.post_signed(expected.ROUTE + "transid", "BTC", transcationid=txid).body,
                                 want.trans_reply(txid))
                svc.stop()
                got = expected.read_dump(os.path.join(svc.tmp, "data", "bitcoindb"))
                self.assertEqual(expected.entry_differences(got, want.dump()), ([], [], []), mode)
                self.assertEqual(got, want.dump(), mode)


if __name__ == "__main__":
    unittest.main()
