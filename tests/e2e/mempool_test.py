#!/usr/bin/env python3
"""The mempool view against a real regtest node: a payment is answered from
broadcast to index without a gap or a double, a replacement and a chain of
unconfirmed payments, the node stopping and coming back, and the memory
bound."""

import decimal
import json
import os
import shutil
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
from admin_test import health, metric_lines  # noqa: E402
from harness import wait_for  # noqa: E402

COIN = "LTC"
INTERVAL = 1
R42 = expected.error_reply(42, "query trans by txid err")


def mempool_service(node_port, dbpath, **mempool):
    """The LTC driver with a [mempool] table and the operators' listener."""
    table = dict(Interval=INTERVAL, **mempool)
    files = {expected.COIN_DIRS[COIN]: expected.coin_file(
        COIN, "127.0.0.1", node_port, dbpath, user=expected.USER, password=expected.PASSWORD)
        + "[mempool]\n" + "".join("%s = %d\n" % kv for kv in table.items())}
    svc = harness.Service(coins=[COIN], coin_files=files, loglevel="ERROR")
    svc.admin_port = harness.free_port()
    with open(os.path.join(svc.tmp, "txgleaner.toml"), "a", encoding="utf-8") as f:
        f.write('[admin]\nBindAddr = "127.0.0.1:%d"\n' % svc.admin_port)
    return svc


class MempoolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Litecoin Core replaces mempool transactions only when told to.
        nodedir = tempfile.mkdtemp(prefix="txg-node-")
        cls.addClassCleanup(shutil.rmtree, nodedir, ignore_errors=True)
        cls.node = regtest_node.start_node(nodedir, regtest_node.free_port(), expected.USER, expected.PASSWORD,
                                           extra_args=("-mempoolreplacement=1",))
        cls.addClassCleanup(lambda: cls.node.stop())
        cls.summary = regtest_node.build_chain(cls.node, txs=10, per_block=10)
        cls.wallet = cls.summary["wallet"]
        cls.dbpath = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.dbpath, ignore_errors=True)
        cls.svc = mempool_service(cls.node.rpcport, cls.dbpath)
        cls.addClassCleanup(cls.svc.cleanup)
        cls.svc.start().wait_listening()
        cls.wait_index()

    @classmethod
    def wait_index(cls):
        """Until the index has mirrored every block below the node's best."""
        expected.wait_mirrored(cls.svc, COIN, cls.node.rpc("getblockcount") - 1)

    def post(self, route, **members):
        return json.loads(self.svc.post_signed(expected.ROUTE + route, COIN, **members).body)

    def raw(self, route, **members):
        return self.svc.post_signed(expected.ROUTE + route, COIN, **members).body

    def mempool_txids(self):
        return self.post("mempool")["txids"]

    def pay(self, amount=0.5, replaceable=False):
        to = self.node.rpc("getnewaddress", wallet=self.wallet)
        txid = self.node.rpc("sendtoaddress", to, amount, "", "", False, replaceable, wallet=self.wallet)
        return to, txid

    def mine(self, count=1):
        return self.node.rpc("generatetoaddress", count, self.summary["mining_address"])

    def wait_in_mempool(self, txid):
        start = time.monotonic()
        # Two intervals, and the time a request takes on a loaded machine.
        wait_for(lambda: txid in self.mempool_txids(), 2 * INTERVAL + 3, "%s in the mempool view" % txid)
        return time.monotonic() - start

    def node_input_values(self, txid):
        values = []
        for vin in self.node.rpc("getrawtransaction", txid, 1)["vin"]:
            parent = self.node.rpc("getrawtransaction", vin["txid"], 1)
            values.append(expected.num(parent["vout"][vin["vout"]]["value"]))
        return values

    def test_payment_answered_from_broadcast_to_index_once_at_every_moment(self):
        address, txid = self.pay()
        seen, stop, faults = [], threading.Event(), []

        def watch():
            # From broadcast to index, every reply answers the payment, from
            # the view or the index, and the address lists it exactly once.
            while not stop.is_set():
                trans = self.post("transid", transcationid=txid, unconfirmed=True)
                addr = self.post("address", address=address, unconfirmed=True)
                if trans.get("errcode") != 0:
                    faults.append(("transid", trans))
                where = addr["txids"].count(txid) + addr.get("unconfirmed", []).count(txid)
                # Before the first poll after the broadcast the view may not
                # have it yet.
                if seen and where != 1 or where > 1:
                    faults.append(("address", addr))
                if trans.get("errcode") == 0:
                    state = ("mempool" if trans.get("unconfirmed") else
                             "block" if "blockhash" in trans["trans"] else "index")
                    if not seen or seen[-1] != state:
                        seen.append(state)
                time.sleep(0.05)

        self.wait_in_mempool(txid)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            unconfirmed = self.post("transid", transcationid=txid, unconfirmed=True)
            self.assertEqual(self.raw("transid", transcationid=txid), R42)
            record = unconfirmed["trans"]
            self.assertEqual((unconfirmed["unconfirmed"], record["blockheight"], record["confirmations"],
                              record["time"]), (True, 0, 0, 0))
            self.assertEqual([v["value"] for v in record["vin"]], self.node_input_values(txid))
            self.assertIn(txid, self.post("address", address=address, unconfirmed=True)["unconfirmed"])
            # The outputs routes add what the view pays the address.
            paid = 50000000  # pay() sends 0.5
            bal = self.post("balance", address=address, unconfirmed=True)
            self.assertEqual((bal["balancesat"], bal["unconfirmedsat"]), (0, paid))
            utxo = self.post("utxo", address=address, unconfirmed=True)
            self.assertEqual(([(u["txid"], u["sat"]) for u in utxo["unconfirmed"]], utxo["utxos"]),
                             ([(txid, paid)], []))

            # One block: the node's newest, not mirrored, still answered.
            block = self.mine(1)[0]
            height = self.node.rpc("getblockcount")
            wait_for(lambda: "blockhash" in self.post("transid", transcationid=txid, unconfirmed=True)["trans"],
                     2 * INTERVAL + 3, "the payment answered with its block")
            held = self.post("transid", transcationid=txid, unconfirmed=True)
            self.assertNotIn("unconfirmed", held)
            self.assertEqual((held["trans"]["blockhash"], held["trans"]["blockheight"]), (block, height))
            self.assertNotIn(txid, self.mempool_txids())

            # The next block: the index has it, the view no more.
            self.mine(1)
            expected.wait_mirrored(self.svc, COIN, height)
            wait_for(lambda: self.raw("transid", transcationid=txid) != R42, 10, "the payment in the index")
            indexed = json.loads(self.raw("transid", transcationid=txid))
            self.assertEqual(self.raw("transid", transcationid=txid, unconfirmed=True),
                             self.raw("transid", transcationid=txid))
            # The view built the index's record, but for where it was then.
            for member in ("blockheight", "confirmations", "time"):
                record.pop(member)
                indexed["trans"].pop(member)
            self.assertEqual(record, indexed["trans"])
            addr = self.post("address", address=address, unconfirmed=True)
            self.assertEqual((addr["txids"], addr["unconfirmed"]), ([txid], []))
            wait_for(lambda: self.post("balance", address=address)["balancesat"] == paid, 10,
                     "the payment in the outputs index")
            bal = self.post("balance", address=address, unconfirmed=True)
            self.assertEqual((bal["balancesat"], bal["unconfirmedsat"]), (paid, 0))
            utxo = self.post("utxo", address=address, unconfirmed=True)
            self.assertEqual((utxo["unconfirmed"], [(u["txid"], u["unconfirmedspent"]) for u in utxo["utxos"]]),
                             ([], [(txid, False)]))
            time.sleep(2 * INTERVAL)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(faults, [])
        self.assertEqual(seen, ["mempool", "block", "index"])

    def test_replacement_removes_the_replaced_payment(self):
        _, txid = self.pay(replaceable=True)
        self.wait_in_mempool(txid)
        # A rate well above the node's incremental relay fee, which a default
        # bump does not reach on this coin.
        bumped = self.node.rpc("bumpfee", txid, {"fee_rate": 100}, wallet=self.wallet)["txid"]
        self.assertEqual(self.node.rpc("getrawmempool"), [bumped])
        self.wait_in_mempool(bumped)
        wait_for(lambda: txid not in self.mempool_txids(), 2 * INTERVAL + 3, "the replaced payment gone")
        self.assertEqual(self.raw("transid", transcationid=txid, unconfirmed=True), R42)
        self.assertTrue(self.post("transid", transcationid=bumped, unconfirmed=True)["unconfirmed"])

    def test_chain_of_three_unconfirmed_payments_resolves_every_input(self):
        first_to, first = self.pay(2)
        chain = [first]
        to = first_to
        for _ in range(2):
            vout, value = regtest_node._find_vout(self.node, chain[-1], to)
            nxt = self.node.rpc("getnewaddress", wallet=self.wallet)
            raw = self.node.rpc("createrawtransaction", [{"txid": chain[-1], "vout": vout}],
                                {nxt: float(value - decimal.Decimal("0.001"))})
            chain.append(regtest_node._send_signed(self.node, raw, wallet=self.wallet))
            to = nxt
        for txid in chain:
            self.wait_in_mempool(txid)
        listed = self.mempool_txids()
        self.assertLess(listed.index(chain[0]), listed.index(chain[1]))
        self.assertLess(listed.index(chain[1]), listed.index(chain[2]))
        for txid in chain:
            record = self.post("transid", transcationid=txid, unconfirmed=True)["trans"]
            self.assertEqual([v["value"] for v in record["vin"]], self.node_input_values(txid), txid)
            self.assertEqual(record["feevalue"],
                             expected.round8(record["inputvalue"] - record["outputvalue"]), txid)
        # Paged as the address route is.
        pages, after = [], None
        while True:
            page = self.post("mempool", limit=1, **({"after": after} if after else {}))
            pages += page["txids"]
            self.assertEqual(page["count"], len(page["txids"]))
            after = page.get("next")
            if after is None:
                break
        self.assertEqual(pages, listed)
        self.mine(2)
        self.wait_index()

    def test_view_figures_in_health_and_metrics(self):
        _, txid = self.pay()
        self.wait_in_mempool(txid)
        _, doc = health(self.svc)
        view = doc["coins"][COIN]["mempool"]
        self.assertGreaterEqual(view["transactions"], 1)
        self.assertEqual((view["dropped"], view["complete"], view["error"]), (0, True, ""))
        self.assertEqual(view["max_bytes"], 300 << 20)
        self.assertGreater(view["bytes"], 0)
        lines = metric_lines(self.svc)
        self.assertIn('txgleaner_mempool_max_bytes{coin="LTC"} %d' % (300 << 20), lines)
        self.mine(2)
        self.wait_index()

    def test_z_node_stopping_and_coming_back(self):
        # Last: the node restarts. The view keeps what it held and says why;
        # the node keeps its mempool over the restart, and the view follows it
        # again once the node answers.
        _, txid = self.pay()
        self.wait_in_mempool(txid)
        node = self.node
        datadir = node.datadir
        node.stop()
        wait_for(lambda: health(self.svc)[1]["coins"][COIN]["mempool"]["error"] != "", 2 * INTERVAL + 30,
                 "the view's error in /health")
        self.assertIn(txid, self.mempool_txids())
        self.assertTrue(self.post("transid", transcationid=txid, unconfirmed=True)["unconfirmed"])
        restarted = regtest_node.start_node(datadir, node.rpcport, expected.USER, expected.PASSWORD,
                                            extra_args=("-mempoolreplacement=1",))
        type(self).node = restarted
        restarted.load_wallet(self.wallet)
        wait_for(lambda: health(self.svc)[1]["coins"][COIN]["mempool"]["error"] == "", 2 * INTERVAL + 30,
                 "the view polling again")
        self.assertEqual(set(self.mempool_txids()), set(restarted.rpc("getrawmempool")))


class MemoryBoundTest(unittest.TestCase):
    def test_a_view_filled_past_its_bound_stays_within_it(self):
        node, summary = expected.start_chain_node(type(self), txs=10, per_block=10)
        w = summary["wallet"]
        # Confirmed coins to pay from, then payments of 200 outputs each
        # (about 40 KB of record apiece) until the mempool passes 1 MiB.
        own = [node.rpc("getnewaddress", wallet=w) for _ in range(40)]
        node.rpc("sendmany", "", {a: 2 for a in own}, wallet=w)
        node.rpc("generatetoaddress", 1, summary["mining_address"])
        dbpath = tempfile.mkdtemp(prefix="txg-idx-")
        self.addCleanup(shutil.rmtree, dbpath, ignore_errors=True)
        svc = mempool_service(node.rpcport, dbpath, MaxMiB=1)
        self.addCleanup(svc.cleanup)
        svc.start().wait_listening()
        targets = [node.rpc("getnewaddress", wallet=w) for _ in range(200)]
        for _ in range(40):
            node.rpc("sendmany", "", {a: 0.001 for a in targets}, wallet=w)
        listed = set(node.rpc("getrawmempool"))
        wait_for(lambda: health(svc)[1]["coins"][COIN]["mempool"]["dropped"] > 0, 30, "transactions dropped")
        time.sleep(2 * INTERVAL)
        view = health(svc)[1]["coins"][COIN]["mempool"]
        self.assertLessEqual(view["bytes"], 1 << 20)
        self.assertEqual(view["max_bytes"], 1 << 20)
        self.assertFalse(view["complete"])
        self.assertGreater(view["transactions"], 0)
        self.assertEqual(view["transactions"] + view["dropped"], len(listed))
        held = svc.post_signed(expected.ROUTE + "mempool", COIN).body
        self.assertTrue(set(json.loads(held)["txids"]) < listed)
        self.assertIn('txgleaner_mempool_dropped_transactions{coin="LTC"} %d' % view["dropped"],
                      metric_lines(svc))


if __name__ == "__main__":
    unittest.main()
