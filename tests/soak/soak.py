#!/usr/bin/env python3
"""Soak of the whole system under injected faults and kills.

Starts, on 127.0.0.1 only: the VEX store (destination), the S3, KS3 and Kodo stand-ins, the
local control plane, one agent and two worker processes, and migrates a few thousand objects of
mixed sizes (0 bytes to several parts) from local files (listed by the agent), S3, KS3 and Kodo with
quotas on, while faults are injected throughout:

  * stores and sources: 503s, connection resets, truncated bodies, replies stalled for 5 s;
  * S3, KS3 and Kodo flip a byte of a body now and then (the worker's content proof must catch it);
  * the store answers multipart completions 200 with an error body;
  * the first slice download of the control plane fails;
  * reports fail for a while (generation pauses, then resumes);
  * a worker is killed with SIGKILL mid-run and restarted;
  * the agent is killed with SIGKILL and restarted (it registers again and resumes from the
    control plane's checkpoints).

At the end it reads the destination store's own files and checks that every listed object is
byte-identical with its source or is reported failed with its cause, that the control plane's
counts equal the truth, that nothing reported copied is missing, that no multipart upload is left
open and that no process grew past its memory ration plus 64 MiB. It prints

  objects=N lost=0 corrupted=0 misreported=0 open_uploads=0 faults_injected=F

and exits 0 only when all of these hold. `--minutes M` repeats rounds for M minutes (release
checks); the default is one round.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

MiB = 1 << 20
ADMIN = "X-Devstack-Admin-Token"


def log(msg):
    print(f"soak: {msg}", flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def secret(n=18):
    return os.urandom(n).hex()


class Proc:
    """A child process with its output in files; stand-ins print "listening on HOST:PORT"."""

    def __init__(self, name, argv, work, listens=True):
        self.name, self.argv, self.work = name, argv, work
        self.out = os.path.join(work, f"{name}.out")
        self.err = os.path.join(work, f"{name}.err")
        self.popen = None
        self.address = None
        self.peak_rss_mb = 0.0
        self.start(listens)

    def start(self, listens=True):
        # Appending keeps the output of earlier lives of a restarted process.
        with open(self.out, "ab") as out, open(self.err, "ab") as err:
            mark = out.tell()
            self.popen = subprocess.Popen(self.argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        if listens:
            deadline = time.time() + 20
            while time.time() < deadline:
                with open(self.out, "rb") as f:
                    f.seek(mark)
                    for line in f.read().decode(errors="replace").splitlines():
                        if line.startswith("listening on "):
                            self.address = line[len("listening on "):].strip()
                            return
                if self.popen.poll() is not None:
                    break
                time.sleep(0.05)
            raise RuntimeError(f"{self.name} did not start; see {self.err}")

    def alive(self):
        return self.popen is not None and self.popen.poll() is None

    def sample_rss(self):
        try:
            with open(f"/proc/{self.popen.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak_rss_mb = max(self.peak_rss_mb, int(line.split()[1]) / 1024.0)
        except OSError:
            pass

    def kill(self):
        self.sample_rss()
        self.popen.kill()
        self.popen.wait()

    def stop(self, grace=30):
        if not self.alive():
            return self.popen.returncode if self.popen else None
        self.sample_rss()
        self.popen.terminate()
        try:
            return self.popen.wait(grace)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
            return None


def http(method, url, token=None, body=None):
    headers = {ADMIN: token} if token else {}
    req = urllib.request.Request(url, method=method, data=body, headers=headers)
    with urllib.request.urlopen(req, timeout=10) as r:
        data = r.read()
    return json.loads(data) if data else None


# ---------------------------------------------------------------------------------------------
# Sources
# ---------------------------------------------------------------------------------------------
def object_sizes(rng, count):
    """Mostly small objects, some medium ones and a few of several 1 MiB parts."""
    sizes = [0, 0, 1, MiB - 1, MiB, MiB + 1]
    while len(sizes) < count:
        r = rng.random()
        if r < 0.70:
            sizes.append(rng.randint(0, 16 * 1024))
        elif r < 0.97:
            sizes.append(rng.randint(16 * 1024, 400 * 1024))
        else:
            sizes.append(rng.randint(MiB + 1, 4 * MiB + 12345))
    rng.shuffle(sizes)
    return sizes[:count]


def name_for(rng, i):
    dirs = ["", "a/", "b c/", "données/", "データ/", "x+y/"]
    stems = ["obj", "file name", "naïve", "plus+sign", "日本"]
    return f"{rng.choice(dirs)}{rng.choice(stems)}-{i:05d}.bin"


def esc(s):
    return urllib.parse.quote_plus(s, safe="")


def make_sources(work, rng, counts):
    """Writes the local files, the stand-ins' object descriptions and the object lists.
    Returns {task: {dst key: md5 hex}} and the byte total."""
    truth, total = {}, 0
    # Local files: the agent lists the directory; keys are "fs/" + the relative path.
    fs_truth = {}
    for i, size in enumerate(object_sizes(rng, counts["fs"])):
        rel = name_for(rng, i)
        path = os.path.join(work, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        # Sources at rest, as in a real migration: an upload left by the killed worker is then
        # provably of the current version and taken over (a source modified within the clock
        # margin would have it left to the age-based clean-up).
        os.utime(path, (time.time() - 86400, time.time() - 86400))
        fs_truth["fs/" + rel] = hashlib.md5(data).hexdigest()
        total += size
    truth["fs"] = fs_truth
    for provider in ("s3", "ks3", "kodo"):
        objects, lines, t = [], [], {}
        os.makedirs(os.path.join(work, provider, "objects"), exist_ok=True)
        for i, size in enumerate(object_sizes(rng, counts[provider])):
            key = name_for(rng, i)
            data = os.urandom(size)
            fname = f"o{i}"
            with open(os.path.join(work, provider, "objects", fname), "wb") as f:
                f.write(data)
            objects.append({"bucket": "src", "key": key, "file": "objects/" + fname, "lastModified": 1765000000})
            lines.append(f"{esc(key)} STANDARD {size}\n")
            t[key] = hashlib.md5(data).hexdigest()
            total += size
        with open(os.path.join(work, provider, "objects.json"), "w", encoding="utf-8") as f:
            json.dump({"objects": objects}, f, ensure_ascii=False)
        with open(os.path.join(work, "cp", f"{provider}.txt"), "w", encoding="utf-8") as f:
            f.writelines(lines)
        truth[provider] = t
    return truth, total


# ---------------------------------------------------------------------------------------------
# The destination store's own files
# ---------------------------------------------------------------------------------------------
def read_meta(path):
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            fields[k] = urllib.parse.unquote(v)
    return fields


def store_contents(data_dir):
    """{bucket: {key: md5 hex of the stored bytes}} and the number of open multipart uploads."""
    out = {}
    buckets = os.path.join(data_dir, "buckets")
    for b in os.listdir(buckets) if os.path.isdir(buckets) else []:
        bdir = os.path.join(buckets, b)
        objs = os.path.join(bdir, "objects")
        if not os.path.isdir(objs):
            continue
        name = None
        for meta_name in os.listdir(objs):
            m = read_meta(os.path.join(objs, meta_name))
            name = m["bucket"]
            h = hashlib.md5()
            files = [m["dataFile"]] if m.get("dataFile") else []
            i = 0
            while f"segment.{i}.file" in m:
                files.append(m[f"segment.{i}.file"])
                i += 1
            for fn in files:
                with open(os.path.join(bdir, "data", fn), "rb") as f:
                    h.update(f.read())
            out.setdefault(name, {})[m["key"]] = h.hexdigest()
    uploads_dir = os.path.join(data_dir, "uploads")
    open_uploads = len(os.listdir(uploads_dir)) if os.path.isdir(uploads_dir) else 0
    return out, open_uploads


# ---------------------------------------------------------------------------------------------
# One round
# ---------------------------------------------------------------------------------------------
SOURCE_FAULTS = ["mode=503,prob=0.05", "mode=reset,prob=0.01", "mode=truncate,prob=0.01,method=GET",
                 "mode=delay,ms=5000,prob=0.001"]
# Flipped bytes where the source states a digest of the object: S3 and KS3 entity tags, and
# the qetag of a Kodo object's stat (the kodo-store flips downloads only, never a stat reply).
FLIP = "mode=flip,prob=0.002,method=GET"
STORE_FAULTS = ["mode=status,status=200,code=InternalError,method=POST,param=uploadId,count=2",
                "mode=503,prob=0.05", "mode=reset,prob=0.01", "mode=truncate,prob=0.01",
                "mode=delay,ms=5000,prob=0.001"]


def fault_flags(rules):
    out = []
    for r in rules:
        out += ["--fault", r]
    return out


def run_round(args, round_no):
    bin_dir = os.path.abspath(os.path.join(args.build, "bin"))
    work = tempfile.mkdtemp(prefix="tidemark-soak-")
    procs = []
    ok = False
    try:
        for d in ("keys", "store", "cp", "src", "agent/conf", "agent/log", "agent/data", "w1/conf", "w1/log",
                  "w2/conf", "w2/log"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        rng = random.Random(args.seed + round_no)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        f"{work}/keys/agent.pem"], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", f"{work}/keys/agent.pem", "-pubout", "-out",
                        f"{work}/keys/agent.pub.pem"], check=True)
        store_ak, store_sk = "SOAKSTORE" + secret(4).upper(), secret()
        upload = f"SOAKSESSION{secret(4).upper()} {secret()} {secret()}"
        with open(f"{work}/store/credentials", "w") as f:
            f.write(f"{store_ak} {store_sk}\n{upload}\n")
        with open(f"{work}/cp/upload-credentials", "w") as f:
            f.write(upload + "\n")
        cp_ak, cp_sk = "SOAKAGENT" + secret(4).upper(), secret()
        with open(f"{work}/cp/credentials", "w") as f:
            f.write(f"{cp_ak} {cp_sk}\n")
        src_ak, src_sk = "SOAKSRC" + secret(4).upper(), secret()
        for p in ("s3", "ks3", "kodo"):
            os.makedirs(f"{work}/{p}", exist_ok=True)
            with open(f"{work}/{p}/credentials", "w") as f:
                f.write(f"{src_ak} {src_sk}\n")
        admin = secret()
        rpc_token = secret()

        counts = {"fs": args.objects * 2 // 5, "s3": args.objects // 5, "ks3": args.objects // 5}
        counts["kodo"] = args.objects - sum(counts.values())
        truth, total_bytes = make_sources(work, rng, counts)
        log(f"round {round_no}: {sum(counts.values())} objects, {total_bytes / MiB:.1f} MiB "
            f"({', '.join(f'{k} {v}' for k, v in counts.items())})")

        seed = ["--seed", str(args.seed + round_no)]
        store = Proc("vex-store", [f"{bin_dir}/vex-store", "--listen", "127.0.0.1:0", "--data", f"{work}/store/data",
                                   "--credentials", f"{work}/store/credentials", "--admin-token", admin]
                     + fault_flags(STORE_FAULTS) + seed, work)
        procs.append(store)
        sources = {}
        for p in ("s3", "ks3", "kodo"):
            own = ["--bucket", "src"] if p == "kodo" else []
            sources[p] = Proc(f"{p}-store", [f"{bin_dir}/{p}-store", "--listen", "127.0.0.1:0", "--objects",
                                             f"{work}/{p}/objects.json", "--credentials", f"{work}/{p}/credentials"]
                              + own + fault_flags([FLIP] + SOURCE_FAULTS) + seed, work)
            procs.append(sources[p])

        dst = {"dstEndpoint": store.address, "dstAccessKey": store_ak, "dstSecretKey": store_sk,
               "dstStorageClass": "STANDARD"}
        tasks = [
            dict(taskId="fs", srcProvider="FILESYSTEM", srcPrefix=f"{work}/src/", dstBucket="soak-fs",
                 dstPrefix="fs", **dst),
            dict(taskId="s3", srcProvider="S3", srcEndpoint="http://" + sources["s3"].address, srcRegion="us-east-1",
                 srcBucket="src", dstBucket="soak-s3", objectList="s3.txt", srcAccessKey=src_ak,
                 srcSecretKey=src_sk, **dst),
            dict(taskId="ks3", srcProvider="KS3", srcEndpoint="http://" + sources["ks3"].address, srcBucket="src",
                 dstBucket="soak-ks3", objectList="ks3.txt", srcAccessKey=src_ak, srcSecretKey=src_sk, **dst),
            dict(taskId="kodo", srcProvider="KODO", srcEndpoint="http://" + sources["kodo"].address, srcBucket="src",
                 dstBucket="soak-kodo", objectList="kodo.txt", srcAccessKey=src_ak, srcSecretKey=src_sk, **dst),
        ]
        with open(f"{work}/cp/tasks.json", "w", encoding="utf-8") as f:
            json.dump({"publicKey": "../keys/agent.pub.pem", "sliceLines": 150, "tasks": tasks}, f, ensure_ascii=False)
        cp = Proc("control-plane", [f"{bin_dir}/control-plane", "--listen", "127.0.0.1:0", "--credentials",
                                    f"{work}/cp/credentials", "--tasks", f"{work}/cp/tasks.json", "--data",
                                    f"{work}/cp/data", "--admin-token", admin, "--upload-endpoint", store.address,
                                    "--upload-bucket", "objectlist-temp", "--upload-credentials",
                                    f"{work}/cp/upload-credentials", "--slice-404", "1"] + seed, work)
        procs.append(cp)
        cp_url = "http://" + cp.address

        rpc_port = free_port()
        worker_section = f"""[Worker]
AgentServer = 127.0.0.1
ShutdownTimeout = 10
RenewTaskInterval = 2
RPCRequestInterval = 20
RPCFreeRequestInterval = 100
MaxConcurrency = 16
MaxBandWidth = 10000
RPCRequestMaxTasks = 16
MigrateMaxRetryTimes = 6
MultiMaxConcurrency = 4
BlockSize = {MiB}
ConnectTimeout = 5
ResponseHeaderTimeout = 8
MaxMemUsed = 1
MemUsedThreshHold = 0
KodoManagementHost = http://{sources["kodo"].address}
"""
        with open(f"{work}/agent/conf/agent.conf", "w") as f:
            f.write(f"""[Account]
AccessKeyID = {cp_ak}
SecretAccessKey = {cp_sk}
[Log]
LogPath = {work}/agent/log
LogLevel = INFO
LogSave = 3
[Server]
Host = {cp.address}
Path = /v1/agent
[Agent]
Type = agent
MixWoker = false
MaxCpus = 2
RPCServerListenPort = {rpc_port}
DispatchConcurrency = 3
LocalBufferTaskSize = 200
OnlineTaskMaxNum = 2000
TaskExpireTime = 25
DispatchMaxRetryTimes = 6
SecurityToken = {rpc_token}
DataPath = {work}/agent/data
FileSystemMaxCountPerfile = 300
RsaPrivateKeyFile = {work}/keys/agent.pem
TaskUpdateMaxFailedNum = 100000
StopGenWhenMaxRetry = 5
ConfAutoLoadInterval = 0
DispatchPassIntervalMs = 300
ReportIntervalMs = 300
[FlowControl]
QPS = 400
BandWidth = 400
FlowControlInterval = 1
""")
        for w in ("w1", "w2"):
            with open(f"{work}/{w}/conf/agent.conf", "w") as f:
                f.write(f"""[Log]
LogPath = {work}/{w}/log
LogLevel = INFO
LogSave = 3
[Agent]
Type = worker
MaxCpus = 2
RPCServerListenPort = {rpc_port}
SecurityToken = {rpc_token}
RsaPrivateKeyFile = {work}/keys/agent.pem
{worker_section}""")
        for d in ("agent", "w1", "w2"):
            os.chmod(f"{work}/{d}/conf/agent.conf", 0o600)

        tidemark = f"{bin_dir}/tidemark"
        agent = Proc("agent", [tidemark, "-c", f"{work}/agent/conf"], work, listens=False)
        procs.append(agent)
        time.sleep(1.0)
        workers = [Proc(w, [tidemark, "-c", f"{work}/{w}/conf"], work, listens=False) for w in ("w1", "w2")]
        procs += workers

        total = sum(counts.values())
        kills = report_failures = 0
        steps = {"worker": 0.20, "reports": 0.40, "agent": 0.55}
        done_steps = set()
        start = time.time()
        last_line = None
        status = None
        while True:
            status = http("GET", cp_url + "/status")
            done = sum(t["finishedCount"] + t["failedCount"] for t in status["tasks"])
            frac = done / total
            line = " | ".join(f"{t['taskId']} {t['finishedCount']}+{t['failedCount']}/{t.get('totalCount') or '?'}"
                              for t in status["tasks"])
            if line != last_line:
                log(f"{time.time() - start:6.1f}s  {line}")
                last_line = line
            for p in procs:
                if p.alive():
                    p.sample_rss()
            if "worker" not in done_steps and frac >= steps["worker"]:
                done_steps.add("worker")
                log("SIGKILL worker w1; restarting it in 2 s")
                workers[0].kill()
                kills += 1
                time.sleep(2)
                workers[0].start(listens=False)
            if "reports" not in done_steps and frac >= steps["reports"]:
                done_steps.add("reports")
                log("the control plane fails the next 25 reports")
                http("POST", cp_url + "/_devstack/fail-reports", admin, json.dumps({"count": 25}).encode())
                report_failures += 25
            if "agent" not in done_steps and frac >= steps["agent"]:
                done_steps.add("agent")
                log("SIGKILL agent; restarting it in 2 s")
                agent.kill()
                kills += 1
                time.sleep(2)
                agent.start(listens=False)
            if status["allDone"]:
                break
            dead = [p.name for p in procs if not p.alive()]
            if dead:
                log(f"process ended during the run: {', '.join(dead)}")
                break
            if time.time() - start > args.round_limit:
                log(f"not done after {args.round_limit:.0f} s")
                break
            time.sleep(1.0)
        elapsed = time.time() - start

        for w in workers:
            w.stop()
        agent.stop()
        faults = kills + report_failures
        for p in (store, cp):
            faults += http("GET", f"http://{p.address}/_devstack/faults", admin)["fired"]
        for p in procs:
            p.stop(10)
        for p in sources.values():  # their last line: "faults fired N"
            with open(p.out) as f:
                fired = [line.split()[-1] for line in f if line.startswith("faults fired ")]
            faults += int(fired[-1]) if fired else 0

        # Truth from the store's own files.
        contents, open_uploads = store_contents(f"{work}/store/data")
        lost = corrupted = misreported = count_errors = 0
        by_task = {t["taskId"]: t for t in status["tasks"]}
        for task, objects in truth.items():
            stored = contents.get(f"soak-{task}", {})
            st = by_task[task]
            failed = {}
            for fo in st["failedObjects"]:
                name = fo["objectName"]
                failed[("fs/" + name[len(f"{work}/src/"):]) if task == "fs" else name] = fo["errInfo"]
            good = 0
            for key, md5 in objects.items():
                got = stored.get(key)
                if got == md5:
                    good += 1
                    continue
                if got is not None:
                    corrupted += 1
                if key in failed:
                    continue
                if got is None:
                    lost += 1
                misreported += 1
                if misreported <= 5:
                    log(f"  {task}: {key!r} {'missing' if got is None else 'differs'} and not reported failed")
            if st["finishedCount"] != good or st["failedCount"] != len(objects) - good:
                count_errors += 1
                log(f"  {task}: control plane counts {st['finishedCount']} done, {st['failedCount']} failed; "
                    f"the store holds {good} of {len(objects)} intact")
            for key, why in list(failed.items())[:3]:
                log(f"  {task}: failed {key!r}: {why}")
        # Memory: each process's ration (the worker's MaxMemUsed is 1 GiB) plus 64 MiB.
        rss_limit = 1024 + 64
        heavy = [f"{p.name} {p.peak_rss_mb:.0f} MiB" for p in (agent, *workers) if p.peak_rss_mb > rss_limit]
        objects = sum(len(o) for o in truth.values())
        log(f"round {round_no}: {elapsed:.1f} s, peak RSS agent {agent.peak_rss_mb:.0f} MiB, workers "
            f"{', '.join(f'{w.peak_rss_mb:.0f}' for w in workers)} MiB")
        print(f"objects={objects} lost={lost} corrupted={corrupted} misreported={misreported} "
              f"open_uploads={open_uploads} faults_injected={faults}", flush=True)
        ok = (status["allDone"] and lost == 0 and corrupted == 0 and misreported == 0 and open_uploads == 0
              and count_errors == 0 and not heavy)
        if heavy:
            log("over the memory ration: " + ", ".join(heavy))
        return ok
    finally:
        for p in procs:
            if p.alive():
                p.popen.kill()
                p.popen.wait()
        if ok and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log(f"files and logs kept in {work}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--objects", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=20261215)
    ap.add_argument("--minutes", type=float, default=0, help="repeat rounds for this long (0: one round)")
    ap.add_argument("--round-limit", type=float, default=270, help="seconds one round may take")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    end = time.time() + args.minutes * 60
    round_no = 0
    while True:
        if not run_round(args, round_no):
            log("FAILED")
            return 1
        round_no += 1
        if time.time() >= end:
            break
    log(f"passed {round_no} round(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
