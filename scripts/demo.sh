#!/usr/bin/env bash
# `make demo`: a real migration through the agent, all on 127.0.0.1.
#
# Starts the local VEX store and the local control plane on free ports, generates a few hundred
# local files (0 bytes up to several multipart parts, names with blanks and non-ASCII letters)
# and a few objects of a stand-in of Amazon S3, and hands the control plane six migration tasks:
#   files        local files        -> vex bucket "demo" (prefix files/); the agent lists the
#                directory itself and uploads its list files with temporary credentials
#   copy         vex bucket "demo"  -> vex bucket "demo-copy"            (after files)
#   verify-demo  vex bucket "demo"  -> local directory restored/demo      (after files)
#   verify-copy  vex "demo-copy"    -> local directory restored/demo-copy (after copy)
#   s3           S3 stand-in        -> vex bucket "demo-s3" (Signature Version 4 checked by s3-store)
#   verify-s3    vex "demo-s3"      -> local directory restored/demo-s3   (after s3)
# The later tasks start paused and are switched on through the control plane's admin endpoint
# once the objects they read exist. One `tidemark` agent with a worker in the same process
# (MixWoker) and a second worker process carry everything out. The script shows the progress the
# control plane records, compares the MD5 of every restored file with its source, prints a
# summary and stops every process it started. Exit status 0 only when every object arrived
# byte-identical in both buckets and no task failed. KEEP=1 keeps the working directory (it is
# kept anyway on failure).
set -euo pipefail

BUILD_DIR=${1:-build}
BIN=$(cd "$BUILD_DIR/bin" 2>/dev/null && pwd) || { echo "demo: $BUILD_DIR/bin is missing (run make build first)"; exit 1; }
for tool in vex-store s3-store control-plane tidemark; do
  [[ -x "$BIN/$tool" ]] || { echo "demo: $BIN/$tool is missing (run make build first)"; exit 1; }
done
for cmd in python3 openssl md5sum; do
  command -v "$cmd" >/dev/null || { echo "demo: the command $cmd is needed (Debian: apt-get install $cmd)"; exit 1; }
done

DEMO_START=$(date +%s.%N)
WORK=$(mktemp -d /tmp/tidemark-demo-XXXXXX)
PIDS=()
FAILED=0

alive() {  # a child that has not exited (a zombie waiting to be reaped counts as exited)
  local st
  [[ -r /proc/$1/stat ]] || return 1
  read -r _ _ st _ < "/proc/$1/stat" 2>/dev/null || return 1
  [[ "$st" != Z ]]
}
forget() {  # drops a reaped pid from the list cleanup kills
  local keep=() p
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do [[ "$p" == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]+"${keep[@]}"}")
}
# Sends SIGTERM, waits up to GRACE seconds (then SIGKILL) and reaps; sets STOP_RC.
stop_proc() {
  local pid=$1 grace=$2 i
  STOP_RC=0
  STOP_KILLED=0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; STOP_KILLED=1; fi
  wait "$pid" 2>/dev/null || STOP_RC=$?
  forget "$pid"
}
cleanup() {
  local rc=$? pid
  for pid in "${PIDS[@]+"${PIDS[@]}"}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]+"${PIDS[@]}"}"; do
    for _ in $(seq 1 50); do alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ "${KEEP:-0}" == "1" || $rc -ne 0 ]]; then
    echo "demo: files and logs kept in $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits for the "listening on HOST:PORT" first line in a file and prints HOST:PORT.
wait_listen() {
  local file=$1 pid=$2
  for _ in $(seq 1 200); do
    if grep -q '^listening on ' "$file" 2>/dev/null; then
      grep -m1 '^listening on ' "$file" | sed 's/^listening on //'
      return 0
    fi
    alive "$pid" || break
    sleep 0.05
  done
  echo "demo: no 'listening on' line in $file" >&2
  return 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
secret() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

echo "demo: working directory $WORK"
mkdir -p "$WORK"/{keys,store,s3/objects,cp/lists,src,restored,tools,agent/conf,agent/log,agent/data,worker2/conf,worker2/log}

# ---------------------------------------------------------------------------------------------
# Keys and credentials. None of them is printed.
# ---------------------------------------------------------------------------------------------
# The control plane encrypts the store's keys with the public half of this key; the workers
# decrypt them with the private key (PKCS#8 PEM, what RsaPrivateKeyFile takes).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/keys/agent-key.pem" 2>/dev/null
openssl pkey -in "$WORK/keys/agent-key.pem" -pubout -out "$WORK/keys/agent-key.pub.pem"
chmod 600 "$WORK/keys/agent-key.pem"
STORE_AK="DEMOSTORE$(secret | cut -c1-8 | tr a-f A-F)"
echo "$STORE_AK $(secret)" > "$WORK/store/credentials"
# A session key of the store: the control plane hands it out for the agent's list-file uploads.
UPLOAD_KEY="DEMOSESSION$(secret | cut -c1-8 | tr a-f A-F) $(secret) $(secret)"
echo "$UPLOAD_KEY" >> "$WORK/store/credentials"
echo "$UPLOAD_KEY" > "$WORK/cp/upload-credentials"
CP_AK="DEMOAGENT$(secret | cut -c1-8 | tr a-f A-F)"
CP_SK=$(secret)
echo "$CP_AK $CP_SK" > "$WORK/cp/credentials"
RPC_TOKEN=$(secret)
secret > "$WORK/cp/admin-token"
S3_AK="AKIADEMO$(secret | cut -c1-12 | tr a-f A-F)"
echo "$S3_AK $(secret)" > "$WORK/s3/credentials"
chmod 600 "$WORK/store/credentials" "$WORK/s3/credentials" "$WORK/cp/credentials" "$WORK/cp/upload-credentials" "$WORK/cp/admin-token"

# ---------------------------------------------------------------------------------------------
# The VEX store.
# ---------------------------------------------------------------------------------------------
"$BIN/vex-store" --listen 127.0.0.1:0 --data "$WORK/store/data" --credentials "$WORK/store/credentials" \
  > "$WORK/store/out.log" 2> "$WORK/store/err.log" &
STORE_PID=$!
PIDS+=("$STORE_PID")
STORE=$(wait_listen "$WORK/store/out.log" "$STORE_PID") || { cat "$WORK/store/err.log"; exit 1; }
echo "demo: vex-store listening on $STORE"
# The S3 stand-in serves the objects generate.py describes; it starts below, once they exist.

# ---------------------------------------------------------------------------------------------
# Sample data, object lists and the control plane's tasks file.
# ---------------------------------------------------------------------------------------------
cat > "$WORK/tools/generate.py" <<'PY'
# Generates the source files, the four object lists and the tasks file of the control plane.
import hashlib, json, os, random, sys, urllib.parse

work, store = sys.argv[1], sys.argv[2]
ak, sk = open(os.path.join(work, "store", "credentials")).read().split()[:2]
src = os.path.join(work, "src")
rng = random.Random(20261215)
MiB = 1 << 20

dirs = ["", "docs", "photos/2026 summer", "música/álbum 1", "データ/資料", "reports/Q1 2026", "Ελληνικά",
        "naïve café"]
stems = ["report", "photo", "notes", "résumé", "日本語ファイル", "smeta смета", "data set", "party 🎉",
         "Grüße aus Köln", "scan"]
exts = [".txt", ".jpg", ".pdf", ".bin", ".csv", ""]

# Sizes: empty files, the part-size boundaries and files of several parts, the rest small
# to medium, in all about 40 MiB.
sizes = [0] * 6 + [1, 2, 1023, 1024, MiB - 1, MiB, MiB + 1, 2 * MiB, 3 * MiB + 12345, 4 * MiB + 1,
                   5 * MiB + 777, 6 * MiB + 1]
while len(sizes) < 320:
    if rng.random() < 0.92:
        sizes.append(min(int(rng.lognormvariate(8.0, 1.7)), 256 * 1024))
    else:
        sizes.append(rng.randint(100_000, 900_000))
rng.shuffle(sizes)

names = []
for i, size in enumerate(sizes):
    d = rng.choice(dirs)
    name = f"{rng.choice(stems)}{rng.choice(' _-')}{i:03d}{rng.choice(exts)}"
    rel = f"{d}/{name}" if d else name
    path = os.path.join(src, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    names.append((rel, size))

def esc(s):  # query escaping of a list-line name: %XX, "+" for a blank
    return urllib.parse.quote_plus(s, safe="")

def write_list(name, lines):
    with open(os.path.join(work, "cp", "lists", name), "w", encoding="utf-8") as f:
        for line in lines:
            f.write(line + "\n")

# The local files need no list: the agent lists the directory (the part of each path after
# srcPrefix becomes the key). The copies are listed by their keys under files/.
write_list("objects.txt", [f"{esc('files/' + rel)} STANDARD {size}" for rel, size in names])

# Objects of the S3 stand-in: an empty one, one byte, one of several parts, blanks, non-ASCII
# and "+" in keys; STANDARD_IA to show the class carried over.
s3_ak, s3_sk = open(os.path.join(work, "s3", "credentials")).read().split()[:2]
s3_objects, s3_names = [], []
for i, (key, size) in enumerate([("empty.txt", 0), ("one byte.bin", 1), ("big/several parts.bin", 3 * MiB + 4321),
                                 ("naïve café/menu+prices.csv", 5000), ("データ/報告 2026.txt", 70000),
                                 ("logs/a+b c.log", 123456)]):
    fname = f"obj{i}.bin"
    with open(os.path.join(work, "s3", "objects", fname), "wb") as f:
        f.write(os.urandom(size))
    entry = {"bucket": "demo-src", "key": key, "file": "objects/" + fname, "lastModified": 1765000000}
    if i % 2:
        entry["storageClass"] = "STANDARD_IA"
    s3_objects.append(entry)
    s3_names.append((key, size))
with open(os.path.join(work, "s3", "objects.json"), "w", encoding="utf-8") as f:
    json.dump({"objects": s3_objects}, f, ensure_ascii=False)
write_list("s3-objects.txt", [f"{esc(key)} STANDARD {size}" for key, size in s3_names])
with open(os.path.join(work, "s3.md5"), "w", encoding="utf-8") as f:  # md5sum -c input, by key
    for (key, _), obj in zip(s3_names, s3_objects):
        with open(os.path.join(work, "s3", obj["file"]), "rb") as g:
            f.write(f"{hashlib.md5(g.read()).hexdigest()}  ./{key}\n")

store_keys = {"dstAccessKey": ak, "dstSecretKey": sk}
src_keys = {"srcAccessKey": ak, "srcSecretKey": sk}
tasks = [
    dict(taskId="files", name="local files -> vex://demo/files/", srcProvider="FILESYSTEM",
         srcPrefix=src + "/", dstEndpoint=store, dstBucket="demo", dstPrefix="files",
         dstStorageClass="STANDARD", **store_keys),
    dict(taskId="copy", name="vex://demo -> vex://demo-copy", runningStatus=3, srcProvider="VEX",
         srcEndpoint=store, srcBucket="demo", srcPrefix="files/", dstEndpoint=store, dstBucket="demo-copy",
         dstStorageClass="STANDARD", objectList="lists/objects.txt", **src_keys, **store_keys),
    dict(taskId="verify-demo", name="vex://demo -> restored/demo", runningStatus=3, srcProvider="VEX",
         srcEndpoint=store, srcBucket="demo", srcPrefix="files/", dstEndpoint="FILESYSTEM",
         dstPrefix=os.path.join(work, "restored", "demo"), objectList="lists/objects.txt", **src_keys,
         **store_keys),
    dict(taskId="verify-copy", name="vex://demo-copy -> restored/demo-copy", runningStatus=3,
         srcProvider="VEX", srcEndpoint=store, srcBucket="demo-copy", srcPrefix="files/",
         dstEndpoint="FILESYSTEM", dstPrefix=os.path.join(work, "restored", "demo-copy"),
         objectList="lists/objects.txt", **src_keys, **store_keys),
    dict(taskId="s3", name="s3://demo-src -> vex://demo-s3", srcProvider="S3",
         srcEndpoint=sys.argv[3], srcRegion="us-east-1", srcBucket="demo-src", dstEndpoint=store,
         dstBucket="demo-s3", dstStorageClass="STANDARD", objectList="lists/s3-objects.txt",
         srcAccessKey=s3_ak, srcSecretKey=s3_sk,
         **store_keys),
    dict(taskId="verify-s3", name="vex://demo-s3 -> restored/demo-s3", runningStatus=3, srcProvider="VEX",
         srcEndpoint=store, srcBucket="demo-s3", dstEndpoint="FILESYSTEM",
         dstPrefix=os.path.join(work, "restored", "demo-s3"), objectList="lists/s3-objects.txt", **src_keys,
         **store_keys),
]
with open(os.path.join(work, "cp", "tasks.json"), "w", encoding="utf-8") as f:
    json.dump({"publicKey": "../keys/agent-key.pub.pem", "sliceLines": 100, "tasks": tasks}, f,
              ensure_ascii=False, indent=1)

total = sum(s for _, s in names)
multipart = sum(1 for _, s in names if s > MiB)
blanks = sum(1 for r, _ in names if " " in r)
non_ascii = sum(1 for r, _ in names if not r.isascii())
print(f"demo: generated {len(names)} files, {total / MiB:.1f} MiB: {sizes.count(0)} empty, {multipart} of "
      f"several 1 MiB parts (largest {max(sizes) / MiB:.1f} MiB), {blanks} names with blanks, "
      f"{non_ascii} with non-ASCII letters")
examples = [next(r for r, _ in names if p(r)) for p in
            (lambda r: "/" in r and not r.split("/")[0].isascii(), lambda r: "🎉" in r, lambda r: "日本" in r)]
examples.append(max(names, key=lambda n: n[1])[0])
print("demo:   e.g. " + ", ".join(repr(e) for e in examples))
PY
S3_PORT=$(free_port)
python3 "$WORK/tools/generate.py" "$WORK" "$STORE" "http://127.0.0.1:$S3_PORT"
"$BIN/s3-store" --listen "127.0.0.1:$S3_PORT" --objects "$WORK/s3/objects.json" --credentials "$WORK/s3/credentials" \
  > "$WORK/s3/out.log" 2> "$WORK/s3/err.log" &
S3_PID=$!
PIDS+=("$S3_PID")
S3=$(wait_listen "$WORK/s3/out.log" "$S3_PID") || { cat "$WORK/s3/err.log"; exit 1; }
echo "demo: s3-store listening on $S3 (bucket demo-src, region us-east-1)"

# ---------------------------------------------------------------------------------------------
# The control plane.
# ---------------------------------------------------------------------------------------------
"$BIN/control-plane" --listen 127.0.0.1:0 --credentials "$WORK/cp/credentials" --tasks "$WORK/cp/tasks.json" \
  --data "$WORK/cp/data" --admin-token "$(cat "$WORK/cp/admin-token")" \
  --upload-endpoint "$STORE" --upload-bucket objectlist-temp --upload-credentials "$WORK/cp/upload-credentials" \
  > "$WORK/cp/out.log" 2> "$WORK/cp/err.log" &
CP_PID=$!
PIDS+=("$CP_PID")
CP=$(wait_listen "$WORK/cp/out.log" "$CP_PID") || { cat "$WORK/cp/err.log"; exit 1; }
echo "demo: control-plane listening on $CP (6 migration tasks, object lists in slices of 100 lines)"

# ---------------------------------------------------------------------------------------------
# The agent (with its own worker) and a second worker process.
# ---------------------------------------------------------------------------------------------
RPC_PORT=$(free_port)
AGENT_METRICS=127.0.0.1:$(free_port)
WORKER_METRICS=127.0.0.1:$(free_port)
WORKER_SECTION="[Worker]
AgentServer = 127.0.0.1
ShutdownTimeout = 10
RenewTaskInterval = 2
RPCRequestInterval = 20
RPCFreeRequestInterval = 100
MaxConcurrency = 8
MaxBandWidth = 10000
RPCRequestMaxTasks = 16
MigrateMaxRetryTimes = 3
MultiMaxConcurrency = 4
BlockSize = 1048576
ConnectTimeout = 5
ResponseHeaderTimeout = 30
MaxMemUsed = 1
MemUsedThreshHold = 0"
LOG_LEVEL=${DEMO_LOG_LEVEL:-INFO}

cat > "$WORK/agent/conf/agent.conf" <<EOF
[Account]
AccessKeyID = $CP_AK
SecretAccessKey = $CP_SK
[Log]
LogPath = $WORK/agent/log
LogLevel = $LOG_LEVEL
LogSave = 3
[Server]
Host = $CP
Path = /v1/agent
[Agent]
Type = agent
MixWoker = true
MaxCpus = 2
RPCServerListenPort = $RPC_PORT
DispatchConcurrency = 4
LocalBufferTaskSize = 100
OnlineTaskMaxNum = 2000
TaskExpireTime = 60
DispatchMaxRetryTimes = 3
SecurityToken = $RPC_TOKEN
DataPath = $WORK/agent/data
FileSystemMaxCountPerfile = 100
RsaPrivateKeyFile = $WORK/keys/agent-key.pem
TaskUpdateMaxFailedNum = 1000
StopGenWhenMaxRetry = 20
ConfAutoLoadInterval = 0
DispatchPassIntervalMs = 300
ReportIntervalMs = 300
$WORKER_SECTION
[FlowControl]
QPS = 100000
BandWidth = 100000
FlowControlInterval = 1
[Metrics]
ListenAddress = $AGENT_METRICS
EOF
cat > "$WORK/worker2/conf/agent.conf" <<EOF
[Log]
LogPath = $WORK/worker2/log
LogLevel = $LOG_LEVEL
LogSave = 3
[Agent]
Type = worker
MaxCpus = 2
RPCServerListenPort = $RPC_PORT
SecurityToken = $RPC_TOKEN
RsaPrivateKeyFile = $WORK/keys/agent-key.pem
$WORKER_SECTION
[Metrics]
ListenAddress = $WORKER_METRICS
EOF
chmod 600 "$WORK/agent/conf/agent.conf" "$WORK/worker2/conf/agent.conf"

AGENT_START=$(date +%s.%N)
"$BIN/tidemark" -c "$WORK/agent/conf" > "$WORK/agent/out.log" 2> "$WORK/agent/err.log" &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
for _ in $(seq 1 200); do
  grep -q 'agent start success' "$WORK/agent/log/agent.log" 2>/dev/null && break
  alive "$AGENT_PID" || break
  sleep 0.1
done
if ! grep -q 'agent start success' "$WORK/agent/log/agent.log" 2>/dev/null; then
  echo "demo: the agent did not start; its output:"
  sed 's/^/  /' "$WORK/agent/out.log" "$WORK/agent/err.log"
  exit 1
fi
echo "demo: tidemark agent (pid $AGENT_PID, worker in the same process) registered; task service on 127.0.0.1:$RPC_PORT"
"$BIN/tidemark" -c "$WORK/worker2/conf" > "$WORK/worker2/out.log" 2> "$WORK/worker2/err.log" &
WORKER_PID=$!
PIDS+=("$WORKER_PID")
echo "demo: tidemark worker (pid $WORKER_PID) fetching from the agent"

# ---------------------------------------------------------------------------------------------
# Progress, read from the control plane; switches the later tasks on when their input is there.
# ---------------------------------------------------------------------------------------------
cat > "$WORK/tools/watch.py" <<'PY'
# Polls GET /status, prints a progress line when something changed, switches paused tasks on
# (admin endpoint) once the tasks they read from are done, and writes the final status and the
# per-task times to a file. Exit 0 when every task is done, 1 on time-out or a dead process.
import json, signal, sys, time, urllib.request

signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
base, token_file, out, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
start = float(sys.argv[5])  # the agent's start, seconds since the epoch
pids = [int(p) for p in sys.argv[6:]]
token = open(token_file).read().strip()
after = {"copy": ["files"], "verify-demo": ["files"], "verify-copy": ["copy"], "verify-s3": ["s3"]}
started = {"files": 0.0, "s3": 0.0}
ended = {}

def status():
    with urllib.request.urlopen(base + "/status", timeout=5) as r:
        return json.load(r)

def switch_on(task):
    req = urllib.request.Request(base + "/_devstack/task?taskId=" + task, method="POST",
                                 data=json.dumps({"runningStatus": 2}).encode(),
                                 headers={"X-Devstack-Admin-Token": token, "Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=5).read()

def exited(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True

def part(t):
    tid, fin, fail, total = t["taskId"], t["finishedCount"], t["failedCount"], t["totalCount"]
    if tid not in started:
        return f"{tid} waiting"
    text = f"{tid} {fin}/{total}"
    if fail:
        text += f" ({fail} failed)"
    if t["dispatchDone"]:
        return text + " done"
    return text + f" slice {min(t['sliceIndex'] + 1, t['sliceCount'])}/{t['sliceCount']}"

last = None
s = None
while True:
    now = time.time() - start
    try:
        s = status()
    except OSError as e:
        print(f"demo: GET /status failed: {e}", flush=True)
        sys.exit(1)
    tasks = {t["taskId"]: t for t in s["tasks"]}
    for tid, t in tasks.items():
        if t["dispatchDone"] and tid in started and tid not in ended:
            ended[tid] = now
    line = " | ".join(part(t) for t in s["tasks"])
    if line != last:
        print(f"  {now:5.1f}s  {line}", flush=True)
        last = line
    for tid, deps in after.items():
        if tid not in started and all(d in ended for d in deps):
            switch_on(tid)
            started[tid] = now
            print(f"  {now:5.1f}s  {', '.join(deps)} done: {tid} switched on", flush=True)
    if s["allDone"] and len(ended) == len(tasks):
        break
    if now > limit:
        print(f"demo: not done after {limit:.0f} s", flush=True)
        break
    dead = [p for p in pids if exited(p)]
    if dead:
        print(f"demo: process {dead[0]} ended during the migration", flush=True)
        break
    time.sleep(1.0)

elapsed = time.time() - start
with open(out, "w") as f:
    json.dump({"status": s, "started": started, "ended": ended, "elapsed": elapsed}, f)
sys.exit(0 if s["allDone"] and len(ended) == len(s["tasks"]) else 1)
PY
echo "demo: progress (objects finished/total per task, from the control plane's /status, and the agent's own progress lines):"
# The agent logs one progress line per migration task and report; they are shown as they come.
tail -n 0 -F "$WORK/agent/log/agent.log" 2>/dev/null | grep --line-buffered "progress:" | sed -u 's/^/  agent: /' &
TAIL_PID=$!
WATCH_RC=0
python3 "$WORK/tools/watch.py" "http://$CP" "$WORK/cp/admin-token" "$WORK/status.json" 90 "$AGENT_START" \
  "$AGENT_PID" "$WORKER_PID" "$CP_PID" "$STORE_PID" "$S3_PID" || WATCH_RC=$?
[[ $WATCH_RC -eq 0 ]] || FAILED=1
sleep 1
pkill -P "$$" -x tail 2>/dev/null || true
kill "$TAIL_PID" 2>/dev/null || true
wait "$TAIL_PID" 2>/dev/null || true

# A few lines of the metrics each process serves at /metrics.
scrape() { curl -s --max-time 5 "http://$1/metrics" 2>/dev/null ||
  python3 -c 'import sys,urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "http://$1/metrics" 2>/dev/null; }
echo "demo: metrics of the agent (http://$AGENT_METRICS/metrics, its own worker included):"
scrape "$AGENT_METRICS" | grep -E '^tidemark_agent_(tasks_(admitted|completed|failed)_total|migration_task_objects)' | head -n 8 | sed 's/^/  /'
echo "demo: metrics of the second worker (http://$WORKER_METRICS/metrics):"
scrape "$WORKER_METRICS" | grep -E '^tidemark_worker_(destination_written_bytes_total|store_requests_total|resident_memory_bytes)' |
  grep -v ' 0$' | head -n 6 | sed 's/^/  /'

# ---------------------------------------------------------------------------------------------
# Shutdown: workers first, then the agent, whose SIGTERM sends the quit request.
# ---------------------------------------------------------------------------------------------
# tidemark ends with exit status 1 after every shutdown, a clean one included: status 1 after
# SIGTERM is the expected result, not an error.
explain_exit() {
  local name=$1
  if [[ $STOP_KILLED -eq 1 ]]; then
    echo "demo: $name did not stop within its grace period and was killed"; FAILED=1
  elif [[ $STOP_RC -eq 1 ]]; then
    echo "demo: $name stopped on SIGTERM (exit status 1, which tidemark returns after every shutdown, a clean one included)"
  else
    echo "demo: $name ended with unexpected exit status $STOP_RC after SIGTERM"; FAILED=1
  fi
}
stop_proc "$WORKER_PID" 20
explain_exit "worker $WORKER_PID"
stop_proc "$AGENT_PID" 30
explain_exit "agent $AGENT_PID"
QUITS=$(python3 -c 'import json, sys, urllib.request
print(json.load(urllib.request.urlopen(sys.argv[1] + "/status", timeout=5))["quits"])' "http://$CP" 2>/dev/null || echo "?")
if [[ "$QUITS" =~ ^[1-9] ]]; then
  echo "demo: the control plane recorded the agent's quit request"
else
  echo "demo: the control plane recorded no quit request from the agent (quits: $QUITS)"; FAILED=1
fi
# The list files of the directory listing stay in DataPath by design; downloaded slices do not.
LISTS=$(find "$WORK/agent/data" -type f -name 'FILESYSTEM_files_FS_demo_*' | wc -l)
LEFT=$(( $(find "$WORK/agent/data" -type f | wc -l) - LISTS ))
echo "demo: the agent listed the local directory into $LISTS list file(s), kept in its DataPath"
[[ $LEFT -eq 0 ]] && echo "demo: no object-list slice files left in the agent's DataPath" ||
  echo "demo: $LEFT slice file(s) left in the agent's DataPath"
stop_proc "$CP_PID" 10
[[ $STOP_RC -eq 0 ]] || { echo "demo: control-plane exit status $STOP_RC"; FAILED=1; }
stop_proc "$STORE_PID" 10
[[ $STOP_RC -eq 0 ]] || { echo "demo: vex-store exit status $STOP_RC"; FAILED=1; }
stop_proc "$S3_PID" 10
[[ $STOP_RC -eq 0 ]] || { echo "demo: s3-store exit status $STOP_RC"; FAILED=1; }
echo "demo: control-plane, vex-store and s3-store stopped; nothing of the demo is running"

# ---------------------------------------------------------------------------------------------
# Verification: every object of the three buckets, downloaded back, against its source.
# ---------------------------------------------------------------------------------------------
(cd "$WORK/src" && find . -type f -print0 | sort -z | xargs -0 md5sum) > "$WORK/src.md5"
SRC_COUNT=$(find "$WORK/src" -type f | wc -l)
VERIFY=()
for bucket in demo demo-copy demo-s3; do
  dir="$WORK/restored/$bucket"
  sums="$WORK/src.md5"
  want=$SRC_COUNT
  if [[ $bucket == demo-s3 ]]; then sums="$WORK/s3.md5"; want=$(wc -l < "$sums"); fi
  ok=0
  got=0
  if [[ -d "$dir" ]]; then
    ok=$( (cd "$dir" && md5sum -c "$sums" 2>/dev/null) | grep -c ': OK$' || true)
    got=$(find "$dir" -type f | wc -l)
  fi
  VERIFY+=("$bucket" "$ok" "$got" "$want")
  if [[ $ok -ne $want || $got -ne $want ]]; then
    FAILED=1
    (cd "$dir" 2>/dev/null && md5sum -c --quiet "$sums" 2>&1 | head -5 | sed 's/^/  /') || true
  fi
done

# ---------------------------------------------------------------------------------------------
# Summary.
# ---------------------------------------------------------------------------------------------
SUMMARY_RC=0
[[ -s "$WORK/status.json" ]] || { echo "demo: no progress status recorded"; echo '{}' > "$WORK/status.json"; }
python3 - "$WORK/status.json" "${VERIFY[@]}" <<'PY' || SUMMARY_RC=$?
import json, sys
d = json.load(open(sys.argv[1]))
if "status" not in d:
    sys.exit(1)
verify = sys.argv[2:]
MiB = 1 << 20
s = d["status"]
print("demo: summary")
print(f"  {'task':<12} {'route':<40} {'objects':>8} {'MiB':>8} {'failed':>6} {'seconds':>8} {'MiB/s':>7}")
objects = size = failed = 0
for t in s["tasks"]:
    tid = t["taskId"]
    secs = d["ended"].get(tid, d["elapsed"]) - d["started"].get(tid, 0.0)
    mib = t["totalBytes"] / MiB
    rate = f"{mib / secs:7.1f}" if secs > 0 else "      -"
    print(f"  {tid:<12} {t['name']:<40} {t['finishedCount']:>4}/{t['totalCount']:<3} {mib:8.1f} "
          f"{t['failedCount']:>6} {secs:8.1f} {rate}")
    objects += t["finishedCount"]
    size += t["totalBytes"]
    failed += t["failedCount"]
    for f in t["failedObjects"][:3]:
        print(f"    failed: {f['objectName']}: {f['errInfo']}")
secs = d["elapsed"]
print(f"  total: {objects} objects, {size / MiB:.1f} MiB in {secs:.1f} s ({size / MiB / secs:.1f} MiB/s), "
      f"{failed} failed")
print(f"  control plane: {s['registrations']} registration(s), {s['reports']} progress reports applied, "
      f"{s['refusedReports'] + s['failedReports']} refused")
ok = failed == 0 and s["allDone"]
for i in range(0, len(verify), 4):
    bucket, good, got, want = verify[i], int(verify[i + 1]), int(verify[i + 2]), int(verify[i + 3])
    mark = "ok" if good == want and got == want else "MISMATCH"
    ok = ok and mark == "ok"
    print(f"  md5 check vex://{bucket}: {good}/{want} objects byte-identical with their source "
          f"({got} downloaded) {mark}")
sys.exit(0 if ok else 1)
PY
[[ $SUMMARY_RC -eq 0 ]] || FAILED=1

TOTAL=$(python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.1f}")' "$DEMO_START")
if [[ $FAILED -eq 0 ]]; then
  echo "demo: migration verified: every object arrived byte-identical in vex://demo, vex://demo-copy and vex://demo-s3 (${TOTAL} s)"
  exit 0
fi
echo "demo: latest warnings of the agent ($WORK/agent/log/agent.wf.log):"
tail -n 10 "$WORK/agent/log/agent.wf.log" 2>/dev/null | sed 's/^/  /' || true
echo "demo: FAILED (${TOTAL} s); logs: $WORK/agent/log, $WORK/worker2/log, $WORK/cp/out.log"
exit 1
