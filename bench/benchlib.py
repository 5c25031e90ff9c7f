"""Shared pieces of the benchmark scripts bench/sync, bench/query, bench/scale
and bench/reorg: the regtest chain (built once, reused from its data
directory), the synthetic chain node, the service run in a temporary working
directory, its peak memory, and signed bodies.

Only the Python standard library is used; every connection goes to
127.0.0.1.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import regtest_node  # noqa: E402

RPC_USER = "bench"
RPC_PASSWORD = "bench-regtest"
SIGN_KEY = "bench-signature-key"
SUMMARY = "chain.json"


def default_binary():
    return os.environ.get("TXG_BINARY", os.path.join(SOURCE_DIR, "build", "txgleaner"))


def say(*parts):
    print(*parts, flush=True)


# --- the chain ----------------------------------------------------------------

def open_chain(datadir, txs, per_block, threads, node_args=()):
    """Starts the node of `datadir` (a child of this process, with the
    litecoind arguments `node_args`) and returns (node, summary). A datadir
    holding a chain built earlier is reused as it is; otherwise a chain of
    `txs` payments in blocks of about `per_block` is built with `threads`
    senders."""
    datadir = os.path.abspath(datadir)
    summary_path = os.path.join(datadir, SUMMARY)
    pid = regtest_node.read_pid(datadir)
    if pid is not None and regtest_node.pid_alive(pid):
        raise RuntimeError(f"a node is already running on {datadir} (pid {pid}); stop it first")
    node = regtest_node.start_node(datadir, regtest_node.free_port(), RPC_USER, RPC_PASSWORD,
                                   extra_args=node_args)
    try:
        count = node.rpc("getblockcount")
        if count > 0 and os.path.exists(summary_path):
            with open(summary_path) as f:
                summary = json.load(f)
            say(f"reusing the chain in {datadir}: {count} blocks, "
                f"{len(summary['txids'])} payments")
            return node, summary
        if count > 0:
            raise RuntimeError(f"{datadir} holds a chain without {SUMMARY}; use an empty directory")
        say(f"building a chain of {txs} payments in blocks of {per_block} "
            f"with {threads} senders in {datadir} ...")
        started = time.monotonic()
        summary = regtest_node.build_chain(node, txs=txs, per_block=per_block, threads=threads)
        with open(summary_path, "w") as f:
            json.dump(summary, f)
        say(f"chain built in {time.monotonic() - started:.0f} s: tip {summary['tip']}")
        return node, summary
    except BaseException:
        node.stop()
        raise


def block_tx_counts(node, last):
    """{height: nTx} for heights 1..last, and the hashes, from the node."""
    counts, hashes = {}, {}
    for h in range(1, last + 1):
        hashes[h] = node.rpc("getblockhash", h)
        counts[h] = node.rpc("getblock", hashes[h], 1)["nTx"]
    return counts, hashes


# --- the synthetic chain ------------------------------------------------------

class SynthNode:
    """bench_synth_node (`program`) as a child process, with the chain's layout
    (transactions per height) and its sample keys (info["sample"]); with
    `hoard_every`, its hoarding address (bench_synth_node --hoard-every)."""

    def __init__(self, program, transactions, block_size, seed, threads, workdir, hoard_every=0):
        self.rpcuser, self.rpcpassword = RPC_USER, RPC_PASSWORD
        layout = os.path.join(workdir, f"layout-{transactions}.txt")
        self.proc = subprocess.Popen(
            [program, "--transactions", str(transactions), "--block-size",
             str(block_size), "--seed", str(seed), "--threads", str(threads),
             "--user", self.rpcuser, "--password", self.rpcpassword, "--layout", layout,
             "--hoard-every", str(hoard_every)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.rpcport = self.info["port"]
        self.tip = self.info["tip"]
        self.counts = {}
        with open(layout) as f:
            for line in f:
                h, n = line.split()
                self.counts[int(h)] = int(n)
        os.unlink(layout)
        self.last = self.tip - 1  # a pass mirrors up to the block count minus one
        self.total = sum(self.counts[h] for h in range(1, self.last + 1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()


# --- the service ----------------------------------------------------------------

def _toml(s):
    return json.dumps(s)


class ServiceRun:
    """The real binary in a temporary working directory with the BTC driver
    pointed at the regtest node. stdout goes to a file that is followed as it
    grows; the peak memory is sampled from /proc while it runs."""

    def __init__(self, binary, node, fetch_mode=None, concurrency=None, keep_index=None,
                 blocks_ahead=None, blockinterval=1, outputs=None, env=None, coin_tables="",
                 service_tables="", wrap=None, coin_settings=None):
        self.binary = binary
        self.env = env
        self.wrap = wrap  # cmd -> the command that runs cmd (in a memory cap: bench/memcap.py)
        self.tmp = tempfile.mkdtemp(prefix="txg-bench-")
        self.port = regtest_node.free_port()
        self.index_parent = keep_index or os.path.join(self.tmp, "data")
        service = "\n".join([
            'Title = "bench"',
            "[log]", 'Loglevel = "ERROR"', 'Logpath = "./service.log"',
            "[db]", f"DbPath = {_toml(self.index_parent)}",
            "[httpserver]", f'HttpBindAddr = "127.0.0.1:{self.port}"',
            f"SignatureKey = {_toml(SIGN_KEY)}",
            "[CoinType]", 'Type = ["BTC"]', ""]) + service_tables
        coin = [
            'Title = "bench"',
            "[rpc]", f"Rpcuser = {_toml(node.rpcuser)}", f"Rpcpassword = {_toml(node.rpcpassword)}",
            'Rpchost = "127.0.0.1"', f"Rpcport = {node.rpcport}",
            "[db]", f"DbPath = {_toml(self.index_parent)}",
            "[sleeptime]", f"Blockinterval = {int(blockinterval)}",
        ]
        if fetch_mode or concurrency or blocks_ahead:
            coin.append("[sync]")
            if fetch_mode:
                coin.append(f"FetchMode = {_toml(fetch_mode)}")
            if concurrency:
                coin.append(f"FetchConcurrency = {int(concurrency)}")
            if blocks_ahead:
                coin.append(f"BlocksAhead = {int(blocks_ahead)}")
        if outputs is not None:
            coin += ["[outputs]", f"Enabled = {'true' if outputs else 'false'}"]
        # {table: {key: value}}: added to the coin file's table of that name.
        for table, values in (coin_settings or {}).items():
            lines = [f"{k} = {_toml(v)}" for k, v in values.items()]
            if f"[{table}]" in coin:
                at = coin.index(f"[{table}]") + 1
                coin[at:at] = lines
            else:
                coin += [f"[{table}]"] + lines
        with open(os.path.join(self.tmp, "txgleaner.toml"), "w") as f:
            f.write(service)
        os.makedirs(os.path.join(self.tmp, "src", "bitcoin"))
        with open(os.path.join(self.tmp, "src", "bitcoin", "bitcoin.toml"), "w") as f:
            f.write("\n".join(coin) + "\n" + coin_tables)
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.proc = None
        self.peak_kib = 0
        self._offset = 0
        self._tail = b""
        self._stop_sampler = threading.Event()

    def index_dir(self):
        """The BTC index directory (the one directory under the index parent
        beside its outputs index)."""
        names = [n for n in os.listdir(self.index_parent)
                 if os.path.isdir(os.path.join(self.index_parent, n)) and not n.endswith("-outputs")]
        if len(names) != 1:
            raise RuntimeError(f"expected one index under {self.index_parent}, found {names}")
        return os.path.join(self.index_parent, names[0])

    def start(self):
        self._out = open(self.stdout_path, "wb")
        self.started = time.monotonic()
        cmd = [self.binary, "-f", "txgleaner.toml"]
        self.proc = subprocess.Popen(self.wrap(cmd) if self.wrap else cmd, cwd=self.tmp, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=subprocess.STDOUT)
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()
        return self

    def _sample(self):
        while not self._stop_sampler.is_set():
            kib = vm_hwm_kib(self.proc.pid)
            if kib is None:
                return
            self.peak_kib = max(self.peak_kib, kib)
            self._stop_sampler.wait(0.05)

    def current_peak_kib(self):
        kib = vm_hwm_kib(self.proc.pid)
        if kib is not None:
            self.peak_kib = max(self.peak_kib, kib)
        return self.peak_kib

    def new_output(self):
        """Complete stdout lines written since the last call."""
        with open(self.stdout_path, "rb") as f:
            f.seek(self._offset)
            chunk = f.read()
        self._offset += len(chunk)
        data = self._tail + chunk
        cut = data.rfind(b"\n") + 1
        self._tail = data[cut:]
        return data[:cut]

    def check_alive(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"the service exited with {self.proc.returncode}; "
                               f"see {self.stdout_path}")

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.check_alive()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"the service did not listen on {self.port}")

    def stop(self):
        self._stop_sampler.set()
        if self.proc is not None and self.proc.poll() is None:
            self.current_peak_kib()
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if getattr(self, "_out", None) is not None and not self._out.closed:
            self._out.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def _status_kib(pid, field):
    """A "<field>: N kB" line of /proc/<pid>/status, in KiB; None when gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def vm_hwm_kib(pid):
    """The peak resident set (VmHWM) of a live process, in KiB."""
    return _status_kib(pid, "VmHWM")


def vm_rss_kib(pid):
    return _status_kib(pid, "VmRSS")


PARSED_RE = re.compile(rb"Parse Blockheight:(\d+) ")


def wait_synced(run, target, on_height=None, timeout=3600, poll=0.02):
    """Follows the service's stdout until the block at `target` is mirrored.
    Returns (seconds from start, seconds from the first block line).
    on_height(height) is called for every mirrored height seen."""
    first_block = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        run.check_alive()
        out = run.new_output()
        now = time.monotonic()
        if first_block is None and b"Blockheigt:" in out:
            first_block = now
        for m in PARSED_RE.finditer(out):
            h = int(m.group(1))
            if on_height:
                on_height(h)
            if h >= target:
                return now - run.started, now - (first_block or run.started)
        time.sleep(poll)
    raise TimeoutError(f"height {target} was not mirrored within {timeout} s")


# --- requests --------------------------------------------------------------------

def sign(path, timestamp, key=SIGN_KEY):
    return hashlib.sha1((path + timestamp + key).encode()).hexdigest()


def signed_body(path, timestamp="1700000000", key=SIGN_KEY, **members):
    doc = {"timestamp": timestamp, "signature": sign(path, timestamp, key), "cointype": "BTC"}
    doc.update(members)
    return json.dumps(doc, separators=(",", ":")).encode()


def mib(kib):
    return kib / 1024.0
