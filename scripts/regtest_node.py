#!/usr/bin/env python3
"""A throwaway regtest litecoind for tests, benchmarks and the demo run.

Library use:
    node = start_node(datadir, free_port(), "user", "pass")
    summary = build_chain(node)            # a short chain with varied transactions
    node.rpc("getblockcount")
    node.stop()

Command line (used by scripts/run):
    regtest_node.py start --datadir D --port P --user U --password W [--chain small]
                          [--rpcthreads N] [--rpcworkqueue N]
    regtest_node.py stop  --datadir D --port P --user U --password W

Only the Python standard library is used. The node listens on 127.0.0.1 only
and makes no outside connections (listen=0, regtest has no seeds).
"""

import argparse
import base64
import concurrent.futures
import decimal
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

LITECOIND = os.environ.get("LITECOIND", "/usr/bin/litecoind")
MAIN_WALLET = "miner"
COIN = 100_000_000
COINBASE_MATURITY = 100
# Unconfirmed ancestors allowed per transaction by the node's default mempool
# policy are 25; the chains below stay well under that within one block.
CHAIN_DEPTH_PER_BLOCK = 12
# First regtest height with MWEB rules. Its block needs a peg-in to integrate
# (without one the node cannot build the block); from then on every block ends
# with an integrating "HogEx" transaction.
MWEB_HEIGHT = 432


class RpcError(Exception):
    """The node answered with an error object (code and message)."""

    def __init__(self, code, message, method):
        super().__init__(f"{method}: {code} {message}")
        self.code = code
        self.message = message


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_conf(datadir, rpcport, rpcuser, rpcpassword):
    os.makedirs(datadir, exist_ok=True)
    conf = (
        "regtest=1\n"
        "server=1\n"
        "txindex=1\n"
        "fallbackfee=0.0001\n"
        "acceptnonstdtxn=1\n"
        "[regtest]\n"
        f"rpcuser={rpcuser}\n"
        f"rpcpassword={rpcpassword}\n"
        f"rpcport={rpcport}\n"
        "rpcbind=127.0.0.1\n"
        "rpcallowip=127.0.0.1\n"
        "listen=0\n"
    )
    path = os.path.join(datadir, "litecoin.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


def pid_file(datadir):
    return os.path.join(datadir, "regtest", "bitcoind.pid")


def read_pid(datadir):
    try:
        with open(pid_file(datadir)) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child still answers kill(0); reap it if it is ours.
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        return True


class Rpc:
    """JSON-RPC over one kept-alive connection; not thread-safe.

    A minimal HTTP/1.1 client: the node always answers with Content-Length,
    and sending the request in one write with TCP_NODELAY set keeps each call
    near the node's own latency (http.client writes headers and body apart).
    """

    def __init__(self, port, user, password, timeout=120):
        self.port = port
        self.auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.timeout = timeout
        self.sock = None

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def _roundtrip(self, path, body):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Basic {self.auth}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n")
        self.sock.sendall(head.encode() + body)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed by the node")
            buf += chunk
        header, _, rest = buf.partition(b"\r\n\r\n")
        lines = header.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        parts = [rest]
        have = len(rest)
        while have < length:
            chunk = self.sock.recv(max(65536, length - have))
            if not chunk:
                raise ConnectionError("connection closed by the node")
            parts.append(chunk)
            have += len(chunk)
        if fields.get("connection", "").lower() == "close":
            self.close()
        return status, b"".join(parts)

    def call(self, method, *params, wallet=None):
        path = "/" if wallet is None else f"/wallet/{wallet}"
        body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method,
                           "params": list(params)}).encode()
        reused = self.sock is not None
        try:
            status, data = self._roundtrip(path, body)
        except OSError:
            self.close()
            if not reused:
                raise
            # The node drops idle connections; one fresh try is enough.
            status, data = self._roundtrip(path, body)
        if status == 401:
            raise RpcError(401, "unauthorized", method)
        try:
            reply = json.loads(data, parse_float=decimal.Decimal)
        except ValueError:
            raise RpcError(status, data[:200].decode(errors="replace"), method)
        if reply.get("error"):
            err = reply["error"]
            raise RpcError(err.get("code"), err.get("message"), method)
        return reply["result"]


class Node:
    """A running regtest litecoind that this process started (or adopted)."""

    def __init__(self, datadir, rpcport, rpcuser, rpcpassword, process=None):
        self.datadir = datadir
        self.rpcport = rpcport
        self.rpcuser = rpcuser
        self.rpcpassword = rpcpassword
        self.process = process
        self._local = threading.local()
        self._clients = []
        self._clients_lock = threading.Lock()
        self.mweb_pegin = None  # set by the block building that activates MWEB

    @property
    def pid(self):
        if self.process is not None:
            return self.process.pid
        return read_pid(self.datadir)

    def client(self):
        """A connection of the calling thread's own."""
        c = getattr(self._local, "rpc", None)
        if c is None:
            c = Rpc(self.rpcport, self.rpcuser, self.rpcpassword)
            self._local.rpc = c
            with self._clients_lock:
                self._clients.append(c)
        return c

    def close(self):
        """Closes every connection of this object; the node waits for open
        connections before it shuts down."""
        with self._clients_lock:
            for c in self._clients:
                c.close()

    def rpc(self, method, *params, wallet=None):
        return self.client().call(method, *params, wallet=wallet)

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            if self.process is not None and self.process.poll() is not None:
                raise RuntimeError(f"litecoind exited with {self.process.returncode}; "
                                   f"see {os.path.join(self.datadir, 'regtest', 'debug.log')}")
            try:
                self.rpc("getblockcount")
                return
            except RpcError as e:
                if e.code != -28:  # -28: still loading
                    raise
            except OSError:
                self.client().close()
            if time.monotonic() > deadline:
                raise TimeoutError("litecoind RPC did not answer in time")
            time.sleep(0.1)

    def load_wallet(self, name=MAIN_WALLET):
        """Loads a wallet left by an earlier run; True when it is loaded now."""
        if name in self.rpc("listwallets"):
            return True
        try:
            self.rpc("loadwallet", name)
            return True
        except RpcError:
            return False

    def stop(self, timeout=60):
        pid = self.pid
        try:
            self.rpc("stop")
        except (RpcError, OSError):
            pass
        self.close()
        if self.process is not None:
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            return
        if pid is None:
            return
        deadline = time.monotonic() + timeout
        while pid_alive(pid):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                break
            time.sleep(0.1)


def start_node(datadir, rpcport, rpcuser, rpcpassword, extra_args=(), detach=False):
    """Writes litecoin.conf into datadir, starts litecoind and waits for its RPC.

    With detach the node daemonises and outlives this process (the command
    line's start; it is found again by its pid file); otherwise it is a
    plain child process.
    """
    datadir = os.path.abspath(datadir)
    write_conf(datadir, rpcport, rpcuser, rpcpassword)
    cmd = [LITECOIND, f"-datadir={datadir}", f"-daemon={int(detach)}", "-printtoconsole=0",
           *extra_args]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if detach:
        if proc.wait(60) != 0:
            raise RuntimeError(f"litecoind -daemon exited with {proc.returncode}")
        proc = None
    node = Node(datadir, rpcport, rpcuser, rpcpassword, process=proc)
    try:
        node.wait_ready()
    except BaseException:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        raise
    return node


# --- transactions built by hand -------------------------------------------

def _varint(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    return b"\xfe" + n.to_bytes(4, "little")


def unsigned_tx(inputs, outputs):
    """Serialises a version-2 transaction with empty input scripts.

    inputs: [(txid, vout)]; outputs: [(satoshis, scriptPubKey hex)].
    """
    out = bytearray((2).to_bytes(4, "little"))
    out += _varint(len(inputs))
    for txid, vout in inputs:
        out += bytes.fromhex(txid)[::-1] + vout.to_bytes(4, "little") + b"\x00"
        out += b"\xff\xff\xff\xff"
    out += _varint(len(outputs))
    for value, script in outputs:
        s = bytes.fromhex(script)
        out += value.to_bytes(8, "little") + _varint(len(s)) + s
    out += (0).to_bytes(4, "little")
    return out.hex()


def sats(amount):
    return int(decimal.Decimal(amount) * COIN)


def coins(satoshis):
    return float(decimal.Decimal(satoshis) / COIN)


def _push(data):
    assert len(data) < 0x4C
    return bytes([len(data)]) + data


def bare_multisig_script(pubkeys, required):
    script = bytes([0x50 + required])
    for pk in pubkeys:
        script += _push(bytes.fromhex(pk))
    return (script + bytes([0x50 + len(pubkeys), 0xAE])).hex()


def _send_signed(node, hex_tx, wallet=MAIN_WALLET):
    signed = node.rpc("signrawtransactionwithwallet", hex_tx, wallet=wallet)
    if not signed["complete"]:
        raise RuntimeError(f"signing incomplete: {signed.get('errors')}")
    return node.rpc("sendrawtransaction", signed["hex"])


def _find_vout(node, txid, address):
    tx = node.rpc("getrawtransaction", txid, 1)
    for out in tx["vout"]:
        if address in out["scriptPubKey"].get("addresses", []):
            return out["n"], out["value"]
    raise RuntimeError(f"{address} not paid by {txid}")


def _mine(node, address, count=1):
    tip = node.rpc("getblockcount")
    if tip < MWEB_HEIGHT <= tip + count:
        before = MWEB_HEIGHT - 1 - tip
        if before:
            _mine(node, address, before)
        pegin_to = node.rpc("getnewaddress", "", "mweb", wallet=MAIN_WALLET)
        node.mweb_pegin = node.rpc("sendtoaddress", pegin_to, 0.5, wallet=MAIN_WALLET)
        count -= before
    hashes = node.rpc("generatetoaddress", count, address)
    left = node.rpc("getmempoolinfo")["size"]
    if left:
        raise RuntimeError(f"{left} transactions were left out of the mined block")
    return node.rpc("getblockcount"), hashes


# --- chain building ----------------------------------------------------------

def _variety(node, w, mine_to):
    """Blocks holding every kind of transaction the indexer must handle."""
    s = {}
    new = lambda kind="bech32": node.rpc("getnewaddress", "", kind, wallet=w)
    multi = new("legacy")            # receives in several transactions
    pay_to = new()

    # Block A: ordinary payments, a multi-output payment, a same-block spend,
    # a data output, and a bare multisig output.
    payment = node.rpc("sendtoaddress", pay_to, 1.25, wallet=w)
    recv1 = node.rpc("sendtoaddress", multi, 0.5, wallet=w)
    many_addrs = [new(), new("legacy"), new("p2sh-segwit"), multi]
    sendmany = node.rpc("sendmany", "", {a: round(0.1 * (i + 1), 8)
                                         for i, a in enumerate(many_addrs)}, wallet=w)

    # Spend an output of a transaction that is still in the mempool, so that
    # parent and child land in the same block.
    parent_addr = new()
    parent = node.rpc("sendtoaddress", parent_addr, 2, wallet=w)
    vout, value = _find_vout(node, parent, parent_addr)
    child_addr = new("legacy")
    child = _send_signed(node, node.rpc(
        "createrawtransaction", [{"txid": parent, "vout": vout}],
        {child_addr: float(value - decimal.Decimal("0.001"))}))

    data_hex = b"txgleaner".hex()
    funded = node.rpc("fundrawtransaction",
                      node.rpc("createrawtransaction", [], {"data": data_hex}), wallet=w)
    op_return = _send_signed(node, funded["hex"])

    keys = [node.rpc("getaddressinfo", a, wallet=w) for a in (new("legacy"), new("legacy"))]
    ms_script = bare_multisig_script([k["pubkey"] for k in keys], 1)
    fund_addr = new()
    fund = node.rpc("sendtoaddress", fund_addr, 1, wallet=w)
    fvout, fvalue = _find_vout(node, fund, fund_addr)
    change = node.rpc("getaddressinfo", new(), wallet=w)
    ms_value = sats("0.3")
    ms_tx = _send_signed(node, unsigned_tx(
        [(fund, fvout)],
        [(ms_value, ms_script), (sats(fvalue) - ms_value - sats("0.0002"), change["scriptPubKey"])]))

    height_a, _ = _mine(node, mine_to)

    # Block B: the multi-receive address gets paid again, the bare multisig
    # output is spent, and a transaction spends outputs of block A.
    recv2 = node.rpc("sendtoaddress", multi, 0.75, wallet=w)
    back = new()
    ms_spend_tx = node.rpc("createrawtransaction", [{"txid": ms_tx, "vout": 0}],
                           {back: coins(ms_value - sats("0.0002"))})
    signed = node.rpc("signrawtransactionwithwallet", ms_spend_tx,
                      [{"txid": ms_tx, "vout": 0, "scriptPubKey": ms_script,
                        "amount": coins(ms_value)}], wallet=w)
    ms_spend = node.rpc("sendrawtransaction", signed["hex"]) if signed["complete"] else None
    spends_a = _send_signed(node, node.rpc(
        "createrawtransaction", [{"txid": child, "vout": 0}],
        {new(): float(value - decimal.Decimal("0.002"))}))
    height_b, _ = _mine(node, mine_to)

    s["payment"] = {"txid": payment, "height": height_a, "address": pay_to}
    s["sendmany"] = {"txid": sendmany, "height": height_a, "addresses": many_addrs}
    s["same_block"] = {"height": height_a, "parent": parent, "child": child}
    s["op_return"] = {"txid": op_return, "height": height_a, "data": data_hex}
    s["multisig"] = {"txid": ms_tx, "height": height_a, "vout": 0,
                     "addresses": [k["address"] for k in keys],
                     "spend_txid": ms_spend, "spend_height": height_b if ms_spend else None}
    s["spends_earlier_block"] = {"txid": spends_a, "height": height_b}
    s["multi_receive"] = {"address": multi, "txids": sorted({recv1, sendmany, recv2})}
    s["variety_txids"] = [t for t in (payment, recv1, sendmany, parent, child, op_return,
                                      fund, ms_tx, recv2, ms_spend, spends_a) if t]
    return s


class _ChainKey:
    """A key whose change output is spent over and over by one thread."""

    def __init__(self, wif, script, txid, vout, value):
        self.wif, self.script = wif, script
        self.txid, self.vout, self.value = txid, vout, value


def _bulk(node, w, mine_to, txs, per_block, threads, rng):
    """txs payments in blocks of per_block, sent by threads in parallel.

    Each thread owns a set of keys; every transaction spends one key's latest
    output (often created earlier in the same block) and pays one or more
    addresses of a small shared pool, so pool addresses gather many entries.
    Signing with the key keeps wallets out of the loop: a wallet slows down
    as it accumulates transactions.
    """
    chains = max(threads, -(-per_block // CHAIN_DEPTH_PER_BLOCK))
    chains = -(-chains // threads) * threads
    batches = -(-txs // per_block)
    # Keys are used in turn within each thread; a thread sends at most one
    # more than its even share per block.
    per_chain = -(-(-(-txs // threads) + batches) // (chains // threads))
    fee = sats("0.0001")
    max_pay = sats("0.001")
    need = per_chain * (3 * max_pay + fee) + sats("0.01")

    keys_wallet = "txg-keys"
    node.rpc("createwallet", keys_wallet, False, False, "", False, False, False)
    try:
        addrs = [node.rpc("getnewaddress", "", "legacy" if i % 2 else "bech32",
                          wallet=keys_wallet) for i in range(chains)]
        pool = [node.rpc("getnewaddress", "", "bech32" if i % 3 else "legacy",
                         wallet=keys_wallet) for i in range(40)]
        wifs = [node.rpc("dumpprivkey", a, wallet=keys_wallet) for a in addrs]
        scripts = [node.rpc("getaddressinfo", a, wallet=keys_wallet)["scriptPubKey"]
                   for a in addrs]
        pool_scripts = [node.rpc("getaddressinfo", a, wallet=keys_wallet)["scriptPubKey"]
                        for a in pool]
    finally:
        node.rpc("unloadwallet", keys_wallet)

    while sats(node.rpc("getbalance", wallet=w)) < chains * need + sats(1):
        _mine(node, mine_to, 25)
    funding = []
    for start in range(0, chains, 200):
        group = addrs[start:start + 200]
        funding.append(node.rpc("sendmany", "", {a: coins(need) for a in group}, wallet=w))
    _mine(node, mine_to)
    keys = []
    for start, txid in zip(range(0, chains, 200), funding):
        tx = node.rpc("getrawtransaction", txid, 1)
        where = {o["scriptPubKey"]["hex"]: o["n"] for o in tx["vout"]}
        for i in range(start, min(start + 200, chains)):
            keys.append(_ChainKey(wifs[i], scripts[i], txid, where[scripts[i]], need))

    by_thread = [keys[i::threads] for i in range(threads)]
    seeds = [rng.randrange(1 << 30) for _ in range(threads)]
    sent = [[] for _ in range(threads)]

    def send_batch(t, count):
        r = random.Random(seeds[t] + count + len(sent[t]))
        own = by_thread[t]
        base = len(sent[t])
        for i in range(count):
            k = own[(base + i) % len(own)]
            pays = [(r.randrange(sats("0.0001"), max_pay), r.randrange(len(pool)))
                    for _ in range(3 if i % 7 == 3 else 1)]
            change = k.value - fee - sum(p for p, _ in pays)
            outs = [(p, pool_scripts[j]) for p, j in pays] + [(change, k.script)]
            r.shuffle(outs)
            hex_tx = unsigned_tx([(k.txid, k.vout)], outs)
            signed = node.rpc("signrawtransactionwithkey", hex_tx, [k.wif], [
                {"txid": k.txid, "vout": k.vout, "scriptPubKey": k.script,
                 "amount": coins(k.value)}])
            if not signed["complete"]:
                raise RuntimeError(f"signing incomplete: {signed.get('errors')}")
            txid = node.rpc("sendrawtransaction", signed["hex"])
            k.txid, k.value = txid, change
            k.vout = next(n for n, (_, s) in enumerate(outs) if s == k.script)
            sent[t].append(txid)

    heights = []
    with concurrent.futures.ThreadPoolExecutor(threads) as pool_exec:
        left = txs
        while left > 0:
            n = min(per_block, left)
            shares = [n // threads + (1 if t < n % threads else 0) for t in range(threads)]
            for f in [pool_exec.submit(send_batch, t, c) for t, c in enumerate(shares) if c]:
                f.result()
            h, _ = _mine(node, mine_to)
            heights.append(h)
            left -= n
    txids = [t for per in sent for t in per]
    return {"heights": heights, "txids": txids, "pool": pool}


def build_chain(node, txs=40, per_block=20, threads=4, seed=1, mweb=False):
    """Builds a chain for the indexer to mirror; returns a summary dict.

    Creates the wallet "miner" (loaded again at every start), mines past
    coinbase maturity, makes two blocks of varied transactions (see the
    summary keys), then txs more payments in blocks of per_block sent by
    threads in parallel. With mweb the chain then goes past MWEB activation
    (a peg-in, and a payment in the block after activation). A chain that
    reaches the activation height gets its peg-in in any case. Last comes one
    block without payments, so that every block holding one lies below the
    tip. Nothing mines after it returns.

    Summary keys: tip, first_height, wallet, mining_address; payment,
    sendmany, same_block (parent and child in one block), op_return,
    multisig (bare, and its spend), spends_earlier_block, multi_receive (one
    address paid by several transactions), each with txids and heights;
    variety_txids; bulk (heights, txids, pool: the addresses paid over and
    over); txids (all of the above); mweb and mweb_payment past activation.
    """
    rng = random.Random(seed)
    w = MAIN_WALLET
    node.rpc("createwallet", w, False, False, "", False, False, True)
    mine_to = node.rpc("getnewaddress", "", "bech32", wallet=w)
    _mine(node, mine_to, COINBASE_MATURITY + 10)
    summary = {"wallet": w, "mining_address": mine_to}
    summary.update(_variety(node, w, mine_to))
    first = summary["payment"]["height"]
    bulk = {"heights": [], "txids": [], "pool": []}
    if txs > 0:
        bulk = _bulk(node, w, mine_to, txs, per_block, max(1, threads), rng)
    extra = []
    if mweb and node.rpc("getblockcount") < MWEB_HEIGHT:
        _mine(node, mine_to, MWEB_HEIGHT - node.rpc("getblockcount"))
        after = node.rpc("sendtoaddress", node.rpc("getnewaddress", wallet=w), 0.2, wallet=w)
        h, _ = _mine(node, mine_to)
        extra.append(after)
        summary["mweb_payment"] = {"txid": after, "height": h}
    tip, _ = _mine(node, mine_to)
    pegin = node.mweb_pegin
    if pegin:
        summary["mweb"] = {"activation_height": MWEB_HEIGHT, "pegin_txid": pegin}
        extra.append(pegin)
    summary["variety_txids"] += extra
    summary["bulk"] = bulk
    summary["first_height"] = first
    summary["tip"] = tip
    summary["txids"] = summary["variety_txids"] + bulk["txids"]
    return summary


# --- command line -------------------------------------------------------------

def _print_examples(summary):
    print(f"chain: {summary['tip']} blocks; varied transactions from height "
          f"{summary['first_height']}, e.g.")
    print(f"  payment     {summary['payment']['txid']}")
    print(f"  sendmany    {summary['sendmany']['txid']}")
    print(f"  op_return   {summary['op_return']['txid']}")
    print(f"  address with {len(summary['multi_receive']['txids'])} transactions: "
          f"{summary['multi_receive']['address']}")


def _cli_start(a):
    datadir = os.path.abspath(a.datadir)
    summary_path = os.path.join(datadir, "chain.json")
    pid = read_pid(datadir)
    if pid is not None and pid_alive(pid):
        node = Node(datadir, a.port, a.user, a.password)
        node.wait_ready()
        print(f"regtest node already running (pid {pid})")
    else:
        extra = []
        if a.rpcthreads:
            extra.append(f"-rpcthreads={a.rpcthreads}")
        if a.rpcworkqueue:
            extra.append(f"-rpcworkqueue={a.rpcworkqueue}")
        node = start_node(datadir, a.port, a.user, a.password, extra_args=extra, detach=True)
        print(f"regtest node started (pid {node.pid}, rpc 127.0.0.1:{a.port})")
    count = node.rpc("getblockcount")
    if count == 0 and a.chain == "small":
        summary = build_chain(node, txs=a.txs, per_block=max(1, a.txs // 4))
        with open(summary_path, "w") as f:
            json.dump(summary, f, indent=1)
        _print_examples(summary)
    elif count > 0:
        node.load_wallet()
        try:
            with open(summary_path) as f:
                _print_examples(json.load(f))
        except (OSError, ValueError, KeyError):
            print(f"existing chain of {count} blocks")
    node.close()
    return 0


def _cli_stop(a):
    datadir = os.path.abspath(a.datadir)
    pid = read_pid(datadir)
    if pid is None or not pid_alive(pid):
        print("regtest node not running")
        return 0
    Node(datadir, a.port, a.user, a.password).stop()
    print(f"regtest node stopped (pid {pid})")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("start", "stop"):
        c = sub.add_parser(name)
        c.add_argument("--datadir", required=True)
        c.add_argument("--port", type=int, required=True)
        c.add_argument("--user", required=True)
        c.add_argument("--password", required=True)
        if name == "start":
            c.add_argument("--chain", choices=["none", "small"], default="none",
                           help="build a short chain when the node is new")
            c.add_argument("--txs", type=int, default=40,
                           help="extra payments in the short chain")
            c.add_argument("--rpcthreads", type=int, default=0,
                           help="the node's RPC threads (default: the node's own, 4)")
            c.add_argument("--rpcworkqueue", type=int, default=0,
                           help="the node's RPC work queue depth (default: the node's own, 16)")
    a = p.parse_args(argv)
    return _cli_start(a) if a.command == "start" else _cli_stop(a)


if __name__ == "__main__":
    sys.exit(main())
