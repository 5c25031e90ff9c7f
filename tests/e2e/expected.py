"""What the service should store and answer for a chain, computed in Python
from the node's own RPC replies: the JSON writer's exact output, the
transaction and block records, the address index, the query replies and the
index dump. Also coin files, index dumps and waiting for a mirror."""

import decimal
import math
import os
import shutil
import subprocess
import tempfile
import time

import harness
import regtest_node

ROUTE = "/v1/txdepot/"
COIN_DIRS = {"BTC": "bitcoin", "BCC": "bucash", "LTC": "lite"}
INDEX_DIRS = {"BTC": "bitcoindb", "BCC": "bitcoincashdb", "LTC": "litecoin.db"}
DUMP_TOOL = os.path.join(os.path.dirname(harness.BINARY), "txgdump")


# --- the service's JSON writer -------------------------------------------------

def go_float(x):
    """A double in the shortest form that reads back to it: plain notation for
    0 and 1e-6 <= |x| < 1e21, otherwise exponent form (1e-7, 1e+21)."""
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    _, digits, exp = decimal.Decimal(repr(abs(x))).as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    exp += len(digits) - len(ds)
    sign = "-" if x < 0 else ""
    if 1e-6 <= abs(x) < 1e21:
        if exp >= 0:
            return sign + ds + "0" * exp
        point = len(ds) + exp
        if point > 0:
            return sign + ds[:point] + "." + ds[point:]
        return sign + "0." + "0" * -point + ds
    e = len(ds) - 1 + exp
    mantissa = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return "%s%se%s%d" % (sign, mantissa, "-" if e < 0 else "+", abs(e))


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def go_string(s):
    out = ['"']
    for ch in s:
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif ch < " " or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def go_json(v):
    """Compact JSON with object members in ascending byte order of names."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return go_float(v)
    if isinstance(v, str):
        return go_string(v)
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(go_json(x) for x in v) + "]"
    if isinstance(v, dict):
        names = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(go_string(k) + ":" + go_json(v[k]) for k in names) + "}"
    raise TypeError("no JSON form for %r" % (v,))


def round8(x):
    return float("%.8f" % x)


def num(v):
    """A node amount (Decimal, int or float) as the double the service reads."""
    return float(v) if v is not None else 0.0


def error_reply(code, msg):
    return ('{"errcode":%d,"msg":"%s"}' % (code, msg)).encode("utf-8")


# --- records -------------------------------------------------------------------

def node_addresses(script_pubkey):
    """The output's address list; a single "address" counts as a list of one."""
    if script_pubkey.get("addresses") is not None:
        return list(script_pubkey["addresses"])
    if script_pubkey.get("address") is not None:
        return [script_pubkey["address"]]
    return None


class Chain:
    """Records of heights 1..last of a node's chain, computed as the service
    computes them, block by block."""

    def __init__(self, node, last):
        self.last = last
        self.blocks = {}       # height -> block record
        self.records = {}      # txid -> transaction record
        self.addresses = {}    # address -> set of txids
        self.order = []        # txids in chain order
        for height in range(1, last + 1):
            block = node.rpc("getblock", node.rpc("getblockhash", height))
            raws = {t: node.rpc("getrawtransaction", t, 1) for t in block["tx"]}
            for txid in block["tx"]:
                self._add_transaction(height, txid, raws)
            txids = list(block["tx"])
            self.blocks[height] = {
                "difficulty": num(block["difficulty"]),
                "hash": block["hash"],
                "height": block["height"],
                "merkleroot": block["merkleroot"],
                "nextblockhash": block.get("nextblockhash", ""),
                "nonce": block["nonce"],
                "previousblockhash": block.get("previousblockhash", ""),
                "size": block["size"],
                "time": block["time"],
                "txcount": len([t for t in txids if t]),
                "txids": txids,
                "version": block["version"],
            }

    def _resolve(self, txid, n, raws):
        """(addresses, value) of output n of txid: the block's own replies
        first, then an earlier block's stored record."""
        raw = raws.get(txid)
        if raw is not None:
            for out in raw["vout"]:
                if out["n"] == n:
                    return node_addresses(out["scriptPubKey"]), num(out["value"])
            raise AssertionError("output %s:%d not in its transaction" % (txid, n))
        for out in self.records[txid]["vout"]:
            if out["n"] == n:
                return list(out["addresses"] or []), out["value"]
        raise AssertionError("output %s:%d not stored" % (txid, n))

    def _add_transaction(self, height, txid, raws):
        raw = raws[txid]
        touched = set()
        vin, total_in = [], 0.0
        for i in raw["vin"]:
            if not i.get("txid"):
                vin.append({"coinbase": i.get("coinbase", "")})
                total_in = 0.0
                continue
            addrs, value = self._resolve(i["txid"], i["vout"], raws)
            vin.append({"addresses": addrs, "asm": i.get("scriptSig", {}).get("asm", ""), "value": value})
            total_in += value
            touched.update(addrs or [])
        vout, total_out = [], 0.0
        for o in raw["vout"]:
            addrs = node_addresses(o["scriptPubKey"])
            vout.append({"addresses": addrs, "asm": o["scriptPubKey"].get("asm", ""),
                         "n": o["n"], "value": num(o["value"])})
            total_out += num(o["value"])
            touched.update(addrs or [])
        inputvalue, outputvalue = round8(total_in), round8(total_out)
        self.records[txid] = {
            "blockheight": height,
            "confirmations": raw.get("confirmations", 0),
            "feevalue": round8(inputvalue - outputvalue) if inputvalue > outputvalue else 0.0,
            "inputvalue": inputvalue,
            "outputvalue": outputvalue,
            "size": raw["size"],
            "time": raw.get("time", 0),
            "txid": txid,
            "vin": vin,
            "vout": vout,
        }
        self.order.append(txid)
        for a in touched:
            self.addresses.setdefault(a, set()).add(txid)

    # --- replies ---------------------------------------------------------------

    def block_totals(self, height):
        """(alloutputvalue, allfeevalue): the records' totals summed in the
        order of the block's txids."""
        out_sum = fee_sum = 0.0
        for t in self.blocks[height]["txids"]:
            out_sum += self.records[t]["outputvalue"]
            fee_sum += self.records[t]["feevalue"]
        return out_sum, fee_sum

    def block_reply(self, height, coin="BTC"):
        b = self.blocks[height]
        out_sum, fee_sum = self.block_totals(height)
        reply = {k: b[k] for k in ("difficulty", "hash", "merkleroot", "nextblockhash", "nonce",
                                   "previousblockhash", "size", "time", "txcount", "txids", "version")}
        reply.update({"allfeevalue": fee_sum, "alloutputvalue": out_sum, "cointype": coin,
                      "errcode": 0, "height": height})
        return go_json(reply).encode("utf-8")

    def trans_reply(self, txid, coin="BTC"):
        return go_json({"cointype": coin, "errcode": 0, "trans": self.records[txid]}).encode("utf-8")

    def address_reply(self, address, coin="BTC"):
        txids = sorted(self.addresses.get(address, ()))
        return go_json({"cointype": coin, "errcode": 0, "txcount": len(txids),
                        "txids": txids}).encode("utf-8")

    def dump(self):
        """The whole index as {key: value}."""
        d = {"backupblockcount": str(self.last)}
        for h, b in self.blocks.items():
            d[str(h)] = go_json(b)
            out_sum, fee_sum = self.block_totals(h)
            d["#%d" % h] = go_json({"allfeevalue": fee_sum, "alloutputvalue": out_sum})
        for t, r in self.records.items():
            d[go_string(t)] = go_json(r)
        for a, txids in self.addresses.items():
            for t in txids:
                d["%s:%s" % (a, t)] = go_string(t)
        return d


def height_reply(count, coin="BTC"):
    return ('{"blocknum":%d,"cointype":"%s","errcode":0}' % (count, coin)).encode("utf-8")


# --- files, dumps, waiting -----------------------------------------------------

def coin_file(coin, host, port, dbpath, user="u", password="p", blockinterval=1):
    """A coin configuration file; LTC writes its node under [literpc]."""
    if coin == "LTC":
        node = ["[literpc]", "Literpcuser = %s" % harness.toml_string(user),
                "Literpcpassword = %s" % harness.toml_string(password),
                "Litehost = %s" % harness.toml_string(host), "Liteport = %d" % port]
    else:
        node = ["[rpc]", "Rpcuser = %s" % harness.toml_string(user),
                "Rpcpassword = %s" % harness.toml_string(password),
                "Rpchost = %s" % harness.toml_string(host), "Rpcport = %d" % port]
    lines = ['Title = "%s node"' % coin] + node + [
        "[db]", "DbPath = %s" % harness.toml_string(dbpath),
        "[sleeptime]", "Blockinterval = %d" % blockinterval, "Transferinterval = 10"]
    return "\n".join(lines) + "\n"


def coin_files(coins, host, port, dbpath, **kw):
    return {COIN_DIRS[c]: coin_file(c, host, port, dbpath, **kw) for c in coins}


def read_dump(index_dir):
    """{key: value} as the dump tool prints it (run it only on a stopped service)."""
    out = subprocess.run([DUMP_TOOL, index_dir], check=True, capture_output=True).stdout
    entries = {}
    for line in out.decode("utf-8").split("\n"):
        if line:
            key, _, value = line.partition("\t")
            entries[key] = value
    return entries


def entry_differences(got, want):
    """(missing keys, extra keys, differing entries), a few of each."""
    missing = sorted(want.keys() - got.keys())[:5]
    extra = sorted(got.keys() - want.keys())[:5]
    differing = [(k, got[k], want[k]) for k in sorted(want.keys() & got.keys()) if got[k] != want[k]][:3]
    return missing, extra, differing


def blockid(svc, coin, value):
    return svc.post_signed(ROUTE + "blockid", coin, blockid=value)


def wait_mirrored(svc, coin, height, timeout=90.0):
    """Waits until the block query for `height` is no longer refused as not yet
    mirrored; returns that reply."""
    refused = b'{"errcode":49,'
    deadline = time.monotonic() + timeout
    while True:
        reply = blockid(svc, coin, str(height))
        if not reply.body.startswith(refused):
            return reply
        if svc.proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("%s did not mirror height %d: %r; stdout tail: %r" %
                                 (coin, height, reply.body, svc.stdout()[-2000:]))
        time.sleep(0.1)


# Credentials of the throwaway nodes the tests start.
USER, PASSWORD = "txg", "regtest-pass"


def start_chain_node(test_class, **build_args):
    """Starts a regtest node in a temporary directory for a test class, builds
    a chain on it with build_chain(**build_args), and registers the class
    clean-ups. Returns the node and the chain's summary."""
    nodedir = tempfile.mkdtemp(prefix="txg-node-")
    test_class.addClassCleanup(shutil.rmtree, nodedir, ignore_errors=True)
    node = regtest_node.start_node(nodedir, regtest_node.free_port(), USER, PASSWORD)
    test_class.addClassCleanup(node.stop)
    return node, regtest_node.build_chain(node, **build_args)
