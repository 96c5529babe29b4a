#!/usr/bin/env python3
"""Benchmarks of QuodraSvc beside the tools a user would otherwise use.

Starts the stand-in delivery server on 127.0.0.1 and the real QuodraSvc
(in its "-test" mode) under a temporary QUODRA_ROOT, and prints one table of
medians over several runs.  Every service figure comes with a reference
measured in the same run, so the ratios mean something on any machine:

  large upload   one file, from its rename into the incoming folder until the
                 server ended its session, against `curl -T` of the same file
                 to the same server
  small items    many 64 KiB files, items per second, ConcurrentUploads 2 and 8,
                 each against a plain client making the same four requests
                 per item (get_session, PUT, session_state, end_session, with
                 the service's headers and bodies) on as many keep-alive
                 connections, one process each; the two take turns and the
                 ratio is the median of the runs' own ratios
  backup folder  the small items with backups kept (BackupExpireSecs one
                 day), with 100,000 recent entries already in the backup
                 folder, against the same with an empty backup folder
  large batch    10,000 small items dropped at once, against 1,000 dropped
                 at once, and the service's peak resident memory (VmHWM)
  IPC file drop  one file sent over the IPC port, until the service answers,
                 against `cp` of the same file on the same disk and `sync` of
                 the copy (the drop makes its copy durable before answering)
  monitor        from a file's rename into the incoming folder to the
                 server's first get_session (median and worst)
  idle           CPU time and wake-ups of the service over 10 s doing
                 nothing, and its resident memory

A ratio of times is service over reference (lower is better), a ratio of
rates service over reference (higher is better); the target says which.

This is a measurement, never a test: nothing here passes or fails on speed.
Run it through bench/run.sh, which makes the release build first.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(REPO, "tests", "fixtures", "delivery_server.py")
MIB = 1 << 20
FILE_DROP_TAG = 10
POLL = 0.002
# Backups kept for a day: the planted entries (at most 23 hours old) stay.
BACKUP_EXPIRE_SECS = 86400
BATCH_CONCURRENCY = 8
# What the service's requests carry beside their bodies (libcurl's defaults
# and the service's user agent), and the length of its tokens (one block of
# a 2048-bit RSA key).
SVC_HEADERS = {"User-Agent": "QuodraSvc:7.0.1", "Accept": "*/*", "Accept-Encoding": "deflate, gzip, br, zstd"}
RSA_BYTES = 256


def die(msg):
    raise SystemExit("bench: " + msg)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def wait_for(what, cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(POLL)
    die("timed out waiting for " + what)


def make_file(path, size):
    """A file of `size` bytes that does not compress (written in 8 MiB
    blocks of random data, repeated)."""
    block = os.urandom(min(size, 8 * MIB)) if size else b""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


class JsonLines:
    """Reads the lines a process appends to a JSON-lines file."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.buf = b""

    def new(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        self.pos += len(data)
        # One split: splitting off a line at a time copies the rest each
        # time, which is quadratic in a log of many megabytes.
        lines = (self.buf + data).split(b"\n")
        self.buf = lines.pop()
        return [json.loads(line) for line in lines if line.strip()]


class Server:
    """The stand-in delivery server; it ends when its standard input closes.
    It runs without the node's key: checking tokens is the server's work,
    not the service's, and would only lower its ceiling."""

    def __init__(self, work):
        self.store = os.path.join(work, "store")
        log = os.path.join(work, "requests.jsonl")
        sessions = os.path.join(work, "sessions.jsonl")
        self.err = open(os.path.join(work, "server.err"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--store", self.store, "--log", log, "--sessions", sessions],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        ready = self.proc.stdout.readline()
        if not ready:
            die("the stand-in server did not start; see " + self.err.name)
        ports = json.loads(ready)
        self.port = ports["site1"]
        self.port2 = ports["site2"]
        self.url = "http://127.0.0.1:%d/" % self.port
        self.requests = JsonLines(log)
        self.sessions = JsonLines(sessions)

    def rpc(self, conn, method, params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        conn.request("POST", "/publicinterface/jsonrpc", body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        if "error" in reply:
            die("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def open_session(self, conn):
        return self.rpc(conn, "get_session", {"key_id": "1", "token": "x"})["session_id"]

    def drop_store(self):
        """Frees the disk the uploads took."""
        if os.path.isdir(self.store):
            for name in os.listdir(self.store):
                shutil.rmtree(os.path.join(self.store, name), ignore_errors=True)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.err.close()


class Service:
    """QuodraSvc -test under the temporary root, with its own settings."""

    def __init__(self, exe, root, server, settings):
        self.root = root
        self.incoming = os.path.join(root, "var", "spool", "QDUpload", "in")
        self.backup = os.path.join(root, "var", "spool", "QDUpload", "backup")
        self.log = os.path.join(root, "var", "log", "Velmo", "QuodraSvc.log")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.ipc_port = s.getsockname()[1]
        doc = {
            "AccountId": "TESTACCT", "SpoolerId": 101, "KeyId": 1,
            "PublicKey": open(os.path.join(root, "node.pub.pem")).read(),
            "SrvURL": server.url, "SrvURL2": "http://127.0.0.1:%d/" % server.port2,
            "BackupExpireSecs": 0, "ConcurrentUploads": 2, "IpcPort": self.ipc_port,
        }
        doc.update(settings)
        cfg = os.path.join(root, "etc", "Velmo", "QuodraSvcConfig.json")
        os.makedirs(os.path.dirname(cfg), exist_ok=True)
        with open(cfg, "w") as f:
            json.dump(doc, f, indent=4)
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, QUODRA_ROOT=root)
        self.out = open(os.path.join(root, "svc.out"), "ab")
        self.proc = subprocess.Popen([exe, "-test"], env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

        def running():
            if self.proc.poll() is not None:
                die("QuodraSvc ended early; see %s and %s" % (self.out.name, self.log))
            return os.path.exists(self.log) and "Svc running" in open(self.log, errors="replace").read()
        wait_for("QuodraSvc to start a run", running, 30)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()

    def proc_stat(self):
        """(CPU seconds so far, context switches of all its threads)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        switches = 0
        task_dir = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, tid, "status")) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            except FileNotFoundError:
                pass
        return cpu, switches

    def memory(self):
        """(VmRSS, VmHWM) in MiB."""
        vals = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                key = line.split(":")[0]
                if key in ("VmRSS", "VmHWM"):
                    vals[key] = int(line.split()[1]) / 1024
        return vals.get("VmRSS", 0), vals.get("VmHWM", 0)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))


class Bench:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.work = os.path.join(root, "bench")
        self.stage = os.path.join(self.work, "stage")
        os.makedirs(self.stage)
        self.rows = []
        self.svc = None
        self.server = None
        key = os.path.join(self.work, "node.pem")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-out",
                        os.path.join(root, "node.pub.pem")], check=True, stderr=subprocess.DEVNULL)
        self.seq = 0
        self.pending = {}  # sessions ended and not yet asked for, by file name

    def start(self):
        self.server = Server(self.work)

    def close(self):
        if self.svc:
            self.svc.stop()
            self.svc = None
        if self.server:
            self.server.stop()
            self.server = None

    def start_svc(self, **settings):
        if self.svc:
            self.svc.stop()
            self.svc = None
        self.svc = Service(self.args.svc, self.root, self.server, settings)

    def row(self, what, value, reference="", ratio="", target=""):
        self.rows.append((what, value, reference, ratio, target))
        print("  %s: %s %s %s" % (what, value, reference, ratio), file=sys.stderr, flush=True)

    def name(self, ext=".pdf"):
        self.seq += 1
        return "item%06d%s" % (self.seq, ext)

    def note_sessions(self):
        """Keeps the sessions the server ended since the last look in
        `pending`, under the name of each of their files; returns those
        names."""
        names = []
        for s in self.server.sessions.new():
            for f in s.get("files") or []:
                self.pending[f["name"]] = s
                names.append(f["name"])
        return names

    # Sessions the server ended, by the name of their (only) file; sessions
    # of other names are kept for later calls.
    def wait_sessions(self, names, timeout):
        want = set(names)
        got = {}
        # Sessions seen before the call first; after that only the new ones,
        # so a poll costs what arrived, not the size of the batch.
        for n in want & self.pending.keys():
            got[n] = self.pending.pop(n)

        def more():
            for n in self.note_sessions():
                if n in want and n in self.pending:
                    got[n] = self.pending.pop(n)
            return len(got) == len(want)
        wait_for("the server to confirm %d item(s)" % len(want), more, timeout)
        return got

    def large_source(self, name):
        """Makes the stage file `name` of the large size and starts the
        service for the runs on it; (its path, its size)."""
        size = self.args.size_mib * MIB
        src = os.path.join(self.stage, name)
        make_file(src, size)
        self.start_svc(ConcurrentUploads=2)
        return src, size

    # ---- 1. one large file --------------------------------------------------

    def large_upload(self):
        a = self.args
        src, _ = self.large_source("large.src")
        svc_times, curl_times, phases = [], [], []
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port)
        def by_curl():
            # curl -T into an open session.
            sid = self.server.open_session(conn)
            t0 = time.monotonic()
            subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-T", src,
                            "%sdirect_upload/%s/large.pdf" % (self.server.url, sid)], check=True)
            curl_times.append(time.monotonic() - t0)

        def by_service():
            # The same bytes (a second link to them) appear in the incoming
            # folder by a rename.
            name = self.name()
            link = os.path.join(self.stage, name)
            os.link(src, link)
            t0 = time.time()
            os.rename(link, os.path.join(self.svc.incoming, name))
            s = self.wait_sessions([name], 600)[name]
            svc_times.append(s["ended"] - t0)
            phases.append(self.phases(s, t0))

        for run in range(a.runs):
            # Each in turn goes first, and each starts with no written data
            # waiting for the disk: the server's store of the run before (a
            # gigabyte) would otherwise slow whichever came second.
            for upload in ((by_curl, by_service) if run % 2 == 0 else (by_service, by_curl)):
                self.server.drop_store()
                os.sync()
                upload()
        self.server.drop_store()
        conn.close()
        os.remove(src)
        cs, ss = median(curl_times), median(svc_times)
        self.row("server ceiling: curl -T %d MiB" % a.size_mib, "%.0f MiB/s" % (a.size_mib / cs), "", "",
                 "")
        self.row("1. upload of %d MiB (rename -> server confirmed)" % a.size_mib,
                 "%.2f s" % ss, "curl -T %.2f s" % cs, "%.2f" % (ss / cs), "<= 1.3")
        labels = ("rename -> get_session", "get_session -> PUT starts",
                  "PUT starts -> session_state (upload, SHA-1 taken while sending)",
                  "session_state -> ended (server's verdict, end_session)")
        for i, label in enumerate(labels):
            self.row("   1%s. %s" % ("abcd"[i], label), "%.3f s" % median([p[i] for p in phases]), "", "", "")

    def phases(self, session, t0):
        """Where the time of one item's upload went, from the server's
        request log: (rename -> get_session, get_session -> PUT,
        PUT -> session_state, session_state -> end of the session)."""
        sid = session["session_id"]
        self.log_lines = getattr(self, "log_lines", []) + self.server.requests.new()
        gs = put = st = None
        for r in self.log_lines:
            if r.get("rpc") == "get_session" and ((r.get("reply") or {}).get("result") or {}).get("session_id") == sid:
                gs = r["time"]
            elif r["method"] == "PUT" and ("/%s/" % sid) in r["path"] and put is None:
                put = r["time"]
            elif r.get("rpc") == "session_state" and ((r.get("json") or {}).get("params") or {}).get("id") == sid:
                st = r["time"]
        if None in (gs, put, st):
            return (float("nan"),) * 4
        return (gs - t0, put - gs, st - put, session["ended"] - st)

    # ---- 2. many small items ------------------------------------------------

    def drop_batch(self, count, block):
        """Drops `count` new items of `block` into the incoming folder at
        once, by renames from the stage; their names and the items per
        second from the first rename until the server ended the last
        item's session."""
        names = [self.name() for _ in range(count)]
        for n in names:
            with open(os.path.join(self.stage, n), "wb") as f:
                f.write(block)
        # The staged files reach the disk before the clock starts: a large
        # batch's worth of written data waiting for it would slow every sync
        # of the measured run, which a batch that came in over time would
        # not meet.
        os.sync()
        t0 = time.time()
        for n in names:
            os.rename(os.path.join(self.stage, n), os.path.join(self.svc.incoming, n))
        got = self.wait_sessions(names, max(600, count / 10))
        end = max(s["ended"] for s in got.values())
        self.server.drop_store()
        return names, count / (end - t0)

    def small_items(self):
        a = self.args
        block = os.urandom(64 * 1024)
        for conc, target in ((2, ">= 0.9"), (8, ">= 0.95")):
            self.start_svc(ConcurrentUploads=conc)
            # The two take turns, each going first in every other run, and
            # the ratio is the median of each run's own ratio: the speed of
            # this machine, and with it the stand-in server's processor time
            # for the same requests, moves by a third within seconds, so
            # only neighbours in time compare.  The service idles at no cost
            # while the plain client runs.
            rates, plains = [], []
            for run in range(a.pairs):
                steps = [lambda: rates.append(self.drop_batch(a.files, block)[1]),
                         lambda: plains.append(self.small_ceiling(block, conc))]
                for step in (steps if run % 2 == 0 else reversed(steps)):
                    step()
            rss, hwm = self.svc.memory()
            self.svc.stop()
            self.svc = None
            ratio = median([r / p for r, p in zip(rates, plains)])
            print("  pairs (service/plain client, items/s): %s"
                  % " ".join("%.0f/%.0f" % rp for rp in zip(rates, plains)), file=sys.stderr)
            self.row("2. %d items of 64 KiB, ConcurrentUploads %d" % (a.files, conc),
                     "%.0f items/s" % median(rates), "plain client %.0f items/s" % median(plains),
                     "%.2f" % ratio, target)
            self.small_rss = (rss, hwm)

    # ---- 6. a full backup folder --------------------------------------------

    def backup_folder(self):
        """The small items with backups kept, beside the same with an empty
        backup folder.  The entries are empty files with times spread over
        the last 23 hours, as a day of backups would leave them: none is
        due within the measure, so what is measured is the cost of their
        mere presence."""
        a = self.args
        block = os.urandom(64 * 1024)
        for conc in (2, 8):
            self.start_svc(ConcurrentUploads=conc, BackupExpireSecs=BACKUP_EXPIRE_SECS)
            backup = self.svc.backup
            self.clear_backup(keep_fill=False)
            empty = []
            for _ in range(a.runs):
                empty.append(self.drop_batch(a.files, block)[1])
                self.clear_backup(keep_fill=False)
            t0 = time.monotonic()
            self.fill_backup(a.backup_entries)
            fill_secs = time.monotonic() - t0
            full = []
            for _ in range(a.runs):
                full.append(self.drop_batch(a.files, block)[1])
                self.clear_backup(keep_fill=True)
            left = sum(1 for n in os.listdir(backup) if n.startswith("old"))
            self.clear_backup(keep_fill=False)
            self.svc.stop()
            self.svc = None
            if left != a.backup_entries:
                die("%d of the %d recent backup entries were removed" % (a.backup_entries - left,
                                                                          a.backup_entries))
            e, f = median(empty), median(full)
            self.row("6. %d items, ConcurrentUploads %d, %d entries in the backup folder"
                     % (a.files, conc, a.backup_entries),
                     "%.0f items/s" % f, "empty folder %.0f items/s" % e, "%.2f" % (f / e), ">= 0.9")
            print("  (filling the backup folder took %.1f s)" % fill_secs, file=sys.stderr)

    def fill_backup(self, count):
        now = time.time()
        span = 23 * 3600
        for i in range(count):
            path = os.path.join(self.svc.backup, "old%07d.pdf" % i)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            t = now - span * (i + 1) / count
            os.utime(path, (t, t))

    def clear_backup(self, keep_fill):
        """Removes the items the runs left in the backup folder (and the
        planted entries too unless `keep_fill`)."""
        with os.scandir(self.svc.backup) as it:
            for e in it:
                if e.name.startswith("."):
                    continue
                if keep_fill and e.name.startswith("old"):
                    continue
                if e.is_dir(follow_symlinks=False):
                    shutil.rmtree(e.path, ignore_errors=True)
                else:
                    os.remove(e.path)

    # ---- 7. one large batch -------------------------------------------------

    def large_batch(self):
        """--batch-files items dropped at once beside --files items dropped
        at once, on one service, and its peak resident memory."""
        a = self.args
        block = os.urandom(64 * 1024)
        self.start_svc(ConcurrentUploads=BATCH_CONCURRENCY)
        small = [self.drop_batch(a.files, block)[1] for _ in range(a.runs)]
        _, hwm_small = self.svc.memory()
        large = [self.drop_batch(a.batch_files, block)[1] for _ in range(a.batch_runs)]
        rss, hwm = self.svc.memory()
        self.svc.stop()
        self.svc = None
        s, l = median(small), median(large)
        self.row("7. %d items at once, ConcurrentUploads %d" % (a.batch_files, BATCH_CONCURRENCY),
                 "%.0f items/s" % l, "%d at once %.0f items/s" % (a.files, s), "%.2f" % (l / s), ">= 0.9")
        self.row("7. peak resident memory after the %d items" % a.batch_files,
                 "%.1f MiB" % hwm, "after %d: %.1f MiB" % (a.files, hwm_small), "", "< 64 MiB")

    def small_ceiling(self, block, nconn):
        """Items per second of one run of a plain client making the
        service's requests (get_session, PUT, session_state, end_session) on
        `nconn` keep-alive connections at once, one process each, so the
        client's own interpreter lock is not what is measured.  It sends
        from memory and keeps no files: its rate is the server's ceiling for
        the service's requests."""
        a = self.args
        shares = [list(range(k, a.files, nconn)) for k in range(nconn)]
        t0 = time.monotonic()
        pids = []
        for share in shares:
            pid = os.fork()
            if pid == 0:
                os._exit(self.ceiling_client(block, share))
            pids.append(pid)
        failed = [pid for pid in pids if os.waitpid(pid, 0)[1] != 0]
        if failed:
            die("server ceiling run failed in %d client(s)" % len(failed))
        rate = a.files / (time.monotonic() - t0)
        self.server.drop_store()
        self.server.sessions.new()  # these are not the service's
        return rate

    def ceiling_client(self, block, share):
        """One connection's share of the ceiling run; the exit status.  Its
        requests are the service's, byte for byte where it matters to the
        server: the same headers, a token as long as the node key's, the
        "json_rpc" envelope and the session_state that lists the file.  The
        server parses each of these, so lighter requests would raise the
        ceiling above what the service's calls can reach."""
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port)
            sha1 = hashlib.sha1(block).hexdigest()
            token = base64.b64encode(os.urandom(RSA_BYTES)).decode()

            def rpc(method, params):
                body = json.dumps({"json_rpc": "2.0", "id": 1, "method": method, "params": params},
                                  separators=(",", ":"))
                conn.request("POST", "/publicinterface/jsonrpc", body,
                             dict(SVC_HEADERS, **{"Content-Type": "application/json"}))
                reply = json.loads(conn.getresponse().read())
                if "error" in reply:
                    raise RuntimeError("%s failed: %s" % (method, reply["error"]))
                return reply["result"]
            for i in share:
                name = "c%06d.pdf" % i
                sid = rpc("get_session", {"key_id": "1", "token": token})["session_id"]
                conn.request("PUT", "/direct_upload/%s/%s" % (sid, name), block, SVC_HEADERS)
                conn.getresponse().read()
                rpc("session_state", {"id": sid, "files": [{"name": name, "sz": len(block), "sha1": sha1}],
                                      "upload_completed": True})
                rpc("end_session", {"id": sid})
            conn.close()
            return 0
        except BaseException as e:  # noqa: BLE001 - a child reports and exits
            print("bench: ceiling client: %s" % e, file=sys.stderr)
            return 1

    # ---- 3. IPC file drop ---------------------------------------------------

    def ipc_drop(self):
        a = self.args
        src, size = self.large_source("drop.src")
        drop_times, cp_times = [], []
        for _ in range(a.runs):
            copy = os.path.join(self.stage, "copy.pdf")
            t0 = time.monotonic()
            subprocess.run(["cp", src, copy], check=True)
            subprocess.run(["sync", copy], check=True)
            cp_times.append(time.monotonic() - t0)
            os.remove(copy)

            name = self.name()
            listing = json.dumps({"files": [{"name": name, "size": size}]}, separators=(",", ":")).encode()
            t0 = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.svc.ipc_port)) as s, open(src, "rb") as f:
                s.sendall(bytes([FILE_DROP_TAG]) + struct.pack("=Q", len(listing)) + listing)
                sent = 0
                while sent < size:
                    n = os.sendfile(s.fileno(), f.fileno(), sent, size - sent)
                    if n == 0:
                        die("file drop: connection ended while sending")
                    sent += n
                head = recv_exact(s, 8)
                reply = recv_exact(s, struct.unpack("=Q", head)[0])
            drop_times.append(time.monotonic() - t0)
            answer = json.loads(reply)
            if answer.get("ok") is not True:
                die("file drop failed: %r" % reply)
            # The dropped item is uploaded next; let that end before the
            # next run so it does not share the disk with it.
            wait_for("the dropped item's upload", lambda: self.dropped_done(name), 600)
            self.server.drop_store()
        os.remove(src)
        ds, cs = median(drop_times), median(cp_times)
        self.row("3. IPC file drop of %d MiB (until answered)" % a.size_mib,
                 "%.2f s" % ds, "cp+sync %.2f s" % cs, "%.2f" % (ds / cs), "<= 2")

    def dropped_done(self, name):
        base = os.path.splitext(name)[0]
        self.note_sessions()
        return any(k.startswith(base) for k in self.pending)

    # ---- 4. monitor latency -------------------------------------------------

    def latency(self):
        a = self.args
        self.start_svc(ConcurrentUploads=2)
        self.server.requests.new()
        lat = []
        for _ in range(a.latency_runs):
            name = self.name()
            path = os.path.join(self.stage, name)
            with open(path, "wb") as f:
                f.write(b"%PDF-1.4\n% latency probe\n")
            time.sleep(0.02)  # apart from the previous item's traffic
            self.server.requests.new()
            t0 = time.time()
            os.rename(path, os.path.join(self.svc.incoming, name))
            first = []

            def seen():
                for r in self.server.requests.new():
                    if not first and r.get("rpc") == "get_session":
                        first.append(r["time"])
                return bool(first)
            wait_for("get_session", seen, 30)
            lat.append((first[0] - t0) * 1000)
            self.wait_sessions([name], 60)
        self.row("4. rename -> first get_session, %d items" % len(lat),
                 "median %.1f ms" % median(lat), "worst %.1f ms" % max(lat), "", "median < 50 ms")

    # ---- 5. idle ------------------------------------------------------------

    def idle(self):
        a = self.args
        self.start_svc(ConcurrentUploads=2)
        time.sleep(2)  # past the start-up work
        cpu0, sw0 = self.svc.proc_stat()
        time.sleep(a.idle_secs)
        cpu1, sw1 = self.svc.proc_stat()
        rss, hwm = self.svc.memory()
        self.row("5. idle %d s: CPU time, wake-ups" % a.idle_secs,
                 "%.0f ms" % ((cpu1 - cpu0) * 1000), "%d context switches" % (sw1 - sw0), "",
                 "no CPU use")
        self.row("5. idle: resident memory (%d threads)" % self.svc.threads(),
                 "%.1f MiB" % rss, "peak %.1f MiB" % hwm, "", "< 30 MiB")
        if hasattr(self, "small_rss"):
            self.row("   resident memory after the small items (ConcurrentUploads 8)",
                     "%.1f MiB" % self.small_rss[0], "peak %.1f MiB" % self.small_rss[1], "", "")

    def table(self):
        head = ("measure", "service", "reference", "ratio", "target")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        out = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        out += [line(r) for r in self.rows]
        return "\n".join(out)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            die("IPC connection ended early")
        data += chunk
    return data


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / (1 << 20)
    return "%d cores (nproc), %s, %.0f GiB memory, kernel %s" % (
        os.cpu_count(), model, mem, os.uname().release)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--svc", required=True, help="the QuodraSvc executable (a release build)")
    # Full and quick values; an option given on the command line wins.
    sizes = (("size_mib", 1024, 64, "size of the large file in MiB"),
             ("files", 1000, 100, "number of 64 KiB items per run"),
             ("runs", 5, 3, "runs per measure, the median is shown"),
             ("pairs", 9, 5, "runs of the service and the plain client side by side (measure 2)"),
             ("latency_runs", 100, 30, "latency probes"),
             ("backup_entries", 100000, 10000, "entries planted in the backup folder"),
             ("batch_files", 10000, 1000, "items of the large batch"),
             ("batch_runs", 3, 1, "runs of the large batch"))
    p.add_argument("--quick", action="store_true",
                   help="quick values: " + ", ".join("%s %d" % (n, q) for n, _, q, _ in sizes))
    for name, full, quick, what in sizes:
        p.add_argument("--" + name.replace("_", "-"), type=int, default=None,
                       help="%s (default %d, quick %d)" % (what, full, quick))
    p.add_argument("--idle-secs", type=int, default=10, help="idle measure length (default 10)")
    p.add_argument("--only", default="1,2,3,4,5,6,7", help="measures to run, e.g. 1,4")
    p.add_argument("--keep", action="store_true", help="leave the temporary root behind")
    args = p.parse_args()
    for name, full, quick, _ in sizes:
        if getattr(args, name) is None:
            setattr(args, name, quick if args.quick else full)
    only = set(args.only.split(","))

    # Ctrl-C and SIGTERM unwind through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    root = tempfile.mkdtemp(prefix="quodra-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    bench = None
    try:
        print("bench: temporary root %s" % root, file=sys.stderr)
        bench = Bench(args, root)
        bench.start()
        steps = [("1", bench.large_upload), ("2", bench.small_items), ("3", bench.ipc_drop),
                 ("4", bench.latency), ("5", bench.idle), ("6", bench.backup_folder),
                 ("7", bench.large_batch)]
        for key, step in steps:
            if key in only:
                step()
        print()
        print("Machine: " + machine())
        print("Runs per measure: %d (medians), %d pairs for measure 2; large file %d MiB; %d small items; "
              "%d latency probes; %d backup entries; batch of %d items, %d run(s)"
              % (args.runs, args.pairs, args.size_mib, args.files, args.latency_runs, args.backup_entries,
                 args.batch_files, args.batch_runs))
        print()
        print(bench.table())
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    finally:
        if bench:
            bench.close()
        if args.keep:
            print("bench: the temporary root stays in %s" % root, file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
