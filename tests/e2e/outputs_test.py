#!/usr/bin/env python3
"""The outputs index against a real regtest node as the oracle: for every
address of the chain, the balance and unspent outputs equal what the node's
scantxoutset reports at the mirrored height, and outspend agrees with
gettxout, in both fetch modes (BTC in the block mode, LTC in the transaction
mode, both on the one node) and after a reorganisation that spends and
un-spends outputs. Then kill loops: SIGKILL at random moments of the
synchronisation and of a catch-up leaves an outputs index that, once the
service has run on, equals a fresh build byte for byte."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
import regtest_node  # noqa: E402

MODES = {"BTC": "block", "LTC": "transaction"}
COINS = tuple(MODES)


def coin_files(port, dbpath, outputs=True):
    files = {}
    for coin, mode in MODES.items():
        files[expected.COIN_DIRS[coin]] = (
            expected.coin_file(coin, "127.0.0.1", port, dbpath, user=expected.USER, password=expected.PASSWORD)
            + '[sync]\nFetchMode = "%s"\n[outputs]\nEnabled = %s\n' % (mode, "true" if outputs else "false"))
    return files


def outputs_dir(dbpath, coin):
    return os.path.join(dbpath, expected.INDEX_DIRS[coin] + "-outputs")


def outputs_dump(dbpath, coin, prefix=None):
    """The outputs store's entries as the dump tool prints them (bytes)."""
    args = [expected.DUMP_TOOL, outputs_dir(dbpath, coin)] + ([prefix] if prefix else [])
    return subprocess.run(args, check=True, capture_output=True).stdout


def outputs_height(dbpath, coin):
    """The height record of a stopped service's outputs index (0 for none)."""
    tip = outputs_dump(dbpath, coin, "t")
    return int.from_bytes(tip[2:10], "big") if tip else 0


class Oracle:
    """What the node says about the chain up to `last`."""

    def __init__(self, node, last):
        self.node, self.last = node, last
        self.addresses = set()
        self.outputs = []  # (txid, n, script type)
        for h in range(1, last + 1):
            block = node.rpc("getblock", node.rpc("getblockhash", h), 2)
            for tx in block["tx"]:
                for out in tx["vout"]:
                    spk = out["scriptPubKey"]
                    self.addresses.update(expected.node_addresses(spk) or [])
                    self.outputs.append((tx["txid"], out["n"], spk["type"]))

    def unspent(self, address):
        """(height, txid, n, satoshis) of the address's unspent outputs at
        `last`, in the routes' order. The blocks above `last` hold no
        payments, so leaving out their outputs gives the state at `last`."""
        scan = self.node.rpc("scantxoutset", "start", ["addr(%s)" % address])
        assert scan["success"], scan
        return sorted((u["height"], u["txid"], u["vout"], regtest_node.sats(u["amount"]))
                      for u in scan["unspents"] if u["height"] <= self.last)


class OutputsOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=60, per_block=15)
        cls.dbpath = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.dbpath, ignore_errors=True)

    def start(self, dbpath, outputs=True):
        svc = harness.Service(coins=list(COINS), coin_files=coin_files(self.node.rpcport, dbpath, outputs),
                              loglevel="INFO")
        self.addCleanup(svc.cleanup)
        return svc.start().wait_listening()

    def post(self, svc, coin, route, **members):
        reply = svc.post_signed(expected.ROUTE + route, coin, **members)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)

    def wait_outputs(self, svc, last, timeout=120.0):
        """Waits until both coins' outputs indexes are at `last`."""
        for coin in COINS:
            expected.wait_mirrored(svc, coin, last)
            deadline = time.monotonic() + timeout
            while self.post(svc, coin, "balance", address="x")["height"] != last:
                if svc.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("%s outputs index did not reach %d; stdout tail %r" %
                                         (coin, last, svc.stdout()[-2000:]))
                time.sleep(0.1)

    def assertMatchesNode(self, svc, last):
        oracle = Oracle(self.node, last)
        self.assertGreater(len(oracle.addresses), 20)
        funded = 0
        for address in sorted(oracle.addresses):
            want = oracle.unspent(address)
            funded += bool(want)
            for coin in COINS:
                balance = self.post(svc, coin, "balance", address=address)
                self.assertEqual((balance["height"], balance["balancesat"], balance["unspentcount"]),
                                 (last, sum(u[3] for u in want), len(want)), (coin, address))
                self.assertEqual(balance["balancesat"], balance["receivedsat"] - balance["sentsat"])
                self.assertEqual(round(balance["balance"] * 1e8), balance["balancesat"])
                got, after = [], None
                while True:
                    page = self.post(svc, coin, "utxo", address=address, limit=7,
                                     **({"after": after} if after else {}))
                    self.assertEqual(page["height"], last)
                    got += [(u["height"], u["txid"], u["n"], u["sat"]) for u in page["utxos"]]
                    for u in page["utxos"]:
                        self.assertEqual(round(u["value"] * 1e8), u["sat"])
                    after = page["next"]
                    if not after:
                        break
                self.assertEqual(got, want, (coin, address))
        self.assertGreater(funded, 10)
        # Every output's spend, except data carriers, which never enter the
        # node's set of unspent outputs (outspend calls them unspent).
        spent = 0
        for txid, n, kind in oracle.outputs:
            if kind == "nulldata":
                continue
            unspent = self.node.rpc("gettxout", txid, n, False) is not None
            for coin in COINS:
                reply = self.post(svc, coin, "outspend", transcationid=txid, n=n)
                self.assertEqual(reply["spent"], not unspent, (coin, txid, n))
                if reply["spent"]:
                    by = reply["spentby"]
                    spender = self.node.rpc("getrawtransaction", by["txid"], 1)
                    vin = spender["vin"][by["vin"]]
                    self.assertEqual((vin["txid"], vin["vout"]), (txid, n), (coin, by))
                    self.assertEqual(self.node.rpc("getblockhash", by["height"]), spender["blockhash"])
            spent += not unspent
        self.assertGreater(spent, 20)
        unknown = self.post(svc, "LTC", "outspend", transcationid="0" * 64, n=0)
        self.assertEqual(unknown, {"errcode": 42, "msg": "query trans by txid err"})

    def test_a_balances_and_spends_equal_the_nodes_then_after_a_reorganisation(self):
        node = self.node
        svc = self.start(self.dbpath)
        last = node.rpc("getblockcount") - 1
        self.wait_outputs(svc, last)
        self.assertMatchesNode(svc, last)

        # Replace the blocks from the first bulk block on: one payment of it
        # is left out (its outputs vanish, what it spent is unspent again),
        # and a new payment spends other outputs.
        fork = self.summary["bulk"]["heights"][0]
        block = node.rpc("getblock", node.rpc("getblockhash", fork), 2)
        left_out = next(tx["txid"] for tx in block["tx"][1:] if tx["vin"][0].get("txid"))
        node.rpc("invalidateblock", block["hash"])
        node.rpc("prioritisetransaction", left_out, 0, -100000000)
        w = self.summary["wallet"]
        paid = node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet=w), 0.77, wallet=w)
        node.rpc("generatetoaddress", last + 2 - fork + 1, self.summary["mining_address"])
        self.assertIsNone(node.rpc("gettxout", left_out, 0, False))
        new_last = node.rpc("getblockcount") - 1
        self.assertGreater(new_last, last)
        self.wait_outputs(svc, new_last)
        self.assertIn("reorganisation: heights %d..%d replaced" % (fork, last), svc.stdout())
        self.assertEqual(self.post(svc, "BTC", "outspend", transcationid=left_out, n=0),
                         {"errcode": 42, "msg": "query trans by txid err"})
        self.assertFalse(self.post(svc, "LTC", "outspend", transcationid=paid, n=0)["spent"])
        self.assertMatchesNode(svc, new_last)
        svc.stop()

    def kill_loop(self, dbpath, trigger, rounds=6, longest=0.6, outputs=True):
        """Starts the service on `dbpath` and SIGKILLs it a random moment
        after `trigger` shows on its standard output, `rounds` times; returns
        the outputs heights each kill left."""
        rng = random.Random(7)
        heights = []
        for _ in range(rounds):
            svc = self.start(dbpath, outputs)
            deadline = time.monotonic() + 10  # no trigger once there is nothing left to do
            while trigger not in svc.stdout() and svc.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(rng.uniform(0, longest))
            os.kill(svc.proc.pid, signal.SIGKILL)
            svc.proc.wait()
            svc.stop()
            heights.append({coin: outputs_height(dbpath, coin) for coin in COINS})
            for coin in COINS:
                record = subprocess.run([expected.DUMP_TOOL, os.path.join(dbpath, expected.INDEX_DIRS[coin]),
                                         "backupblockcount"], check=True, capture_output=True).stdout
                mirrored = int(record.split(b"\t")[1]) if record else 0
                self.assertLessEqual(heights[-1][coin], mirrored, coin)
        return heights

    def finish(self, dbpath, last):
        """Runs the service until both outputs indexes are at `last`, then
        stops it; returns their dumps."""
        svc = self.start(dbpath)
        self.wait_outputs(svc, last)
        svc.stop()
        return {coin: outputs_dump(dbpath, coin) for coin in COINS}

    def test_b_kills_during_the_sync_and_a_catch_up_leave_a_fresh_build(self):
        last = self.node.rpc("getblockcount") - 1
        fresh_db = tempfile.mkdtemp(prefix="txg-fresh-")
        self.addCleanup(shutil.rmtree, fresh_db, ignore_errors=True)
        fresh = self.finish(fresh_db, last)
        for coin in COINS:
            self.assertGreater(len(fresh[coin]), 1000)

        # Kills while blocks are mirrored into both indexes.
        synced = tempfile.mkdtemp(prefix="txg-killed-")
        self.addCleanup(shutil.rmtree, synced, ignore_errors=True)
        heights = self.kill_loop(synced, "current  block count:", longest=0.8)
        print("outputs heights after each kill during the sync:", heights, file=sys.stderr)
        self.assertEqual(self.finish(synced, last), fresh)

        # An index mirrored without the outputs index, then kills while the
        # outputs index catches up from the node.
        behind = tempfile.mkdtemp(prefix="txg-behind-")
        self.addCleanup(shutil.rmtree, behind, ignore_errors=True)
        svc = self.start(behind, outputs=False)
        for coin in COINS:
            expected.wait_mirrored(svc, coin, last)
        svc.stop()
        self.assertFalse(os.path.exists(outputs_dir(behind, "BTC")))
        heights = self.kill_loop(behind, "outputs index: catching up", longest=0.4)
        print("outputs heights after each kill during the catch-up:", heights, file=sys.stderr)
        self.assertTrue(any(0 < h[c] < last for h in heights for c in COINS), heights)
        self.assertEqual(self.finish(behind, last), fresh)


if __name__ == "__main__":
    unittest.main()
