#!/usr/bin/env bash
# End-to-end demo: starts the local VEX store and the task feeder, lets a tidemark worker copy a
# few generated local files into the store, then copies them back onto local disk with a second
# task list and compares checksums. Every process started here is stopped on the way out.
set -euo pipefail

BUILD_DIR=${1:-build}
BIN=$(cd "$BUILD_DIR/bin" && pwd)
for tool in vex-store task-feeder tidemark; do
  [[ -x "$BIN/$tool" ]] || { echo "demo: $BIN/$tool is missing (run make build first)"; exit 1; }
done

WORK=$(mktemp -d /tmp/tidemark-demo-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "${KEEP:-0}" == "1" ]]; then echo "demo: files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

AK=DEMOACCESSKEY
SK=demo-secret-key-not-for-production
TOKEN=demo-token
b64() { printf '%s' "$1" | base64 -w0; }

# Waits for "listening on HOST:PORT" in a file and prints the port.
wait_port() {
  local file=$1
  for _ in $(seq 1 200); do
    if grep -q '^listening on ' "$file" 2>/dev/null; then
      grep -m1 '^listening on ' "$file" | sed 's/.*://'
      return 0
    fi
    sleep 0.05
  done
  echo "demo: no listening line in $file" >&2
  return 1
}

echo "demo: working directory $WORK"
mkdir -p "$WORK/src/photos" "$WORK/src/docs" "$WORK/log" "$WORK/conf"

# Generated sources: an empty file, small files and two that go by multipart upload.
: > "$WORK/src/docs/empty.txt"
printf 'hello from tidemark\n' > "$WORK/src/docs/hello.txt"
head -c 200000 /dev/urandom > "$WORK/src/photos/a.jpg"
head -c 3145728 /dev/urandom > "$WORK/src/photos/b.raw"
head -c 5242881 /dev/urandom > "$WORK/src/big.bin"
FILES=(docs/empty.txt docs/hello.txt photos/a.jpg photos/b.raw big.bin)

echo "$AK $SK" > "$WORK/store-credentials"
"$BIN/vex-store" --listen 127.0.0.1:0 --data "$WORK/store-data" --credentials "$WORK/store-credentials" \
  > "$WORK/store.out" 2> "$WORK/store.err" &
PIDS+=($!)
STORE_PORT=$(wait_port "$WORK/store.out")
STORE="127.0.0.1:$STORE_PORT"
echo "demo: vex-store listening on $STORE"

# Runs one task list through a task feeder and a tidemark worker; prints the feeder's results.
run_round() {
  local name=$1 tasks=$2
  "$BIN/task-feeder" --listen 127.0.0.1:0 --token "$TOKEN" --tasks "$tasks" --max-retry 2 \
    > "$WORK/$name-feeder.out" 2> "$WORK/$name-feeder.err" &
  local feeder=$!
  PIDS+=($feeder)
  local port
  port=$(wait_port "$WORK/$name-feeder.out")
  cat > "$WORK/conf/agent.conf" <<EOF
[Log]
LogPath = $WORK/log
LogLevel = INFO
LogSave = 3
[Agent]
Type = worker
MaxCpus = 2
RPCServerListenPort = $port
SecurityToken = $TOKEN
[Worker]
AgentServer = 127.0.0.1
ShutdownTimeout = 30
RenewTaskInterval = 5
RPCRequestInterval = 50
RPCFreeRequestInterval = 200
MaxConcurrency = 4
MaxBandWidth = 1000
RPCRequestMaxTasks = 16
MigrateMaxRetryTimes = 3
MultiMaxConcurrency = 4
BlockSize = 1048576
MaxMemUsed = 1
MemUsedThreshHold = 1
EOF
  "$BIN/tidemark" -c "$WORK/conf" > "$WORK/$name-worker.out" 2> "$WORK/$name-worker.err" &
  local worker=$!
  PIDS+=($worker)
  echo "demo: [$name] task-feeder on 127.0.0.1:$port, tidemark worker pid $worker"
  local rc=0
  wait "$feeder" || rc=$?
  echo "demo: [$name] results (task-feeder exit $rc):"
  grep '^{' "$WORK/$name-feeder.out" | sed 's/^/  /'
  kill -TERM "$worker"
  rc=0
  wait "$worker" || rc=$?
  # The process ends with status 1 after every shutdown, a clean one included.
  if [[ $rc -eq 1 ]]; then
    echo "demo: [$name] worker shut down on SIGTERM (exit status 1, as after every shutdown)"
  else
    echo "demo: [$name] worker ended with unexpected exit status $rc after SIGTERM"
  fi
  if grep -q '"succeeded":false' "$WORK/$name-feeder.out"; then
    echo "demo: [$name] some tasks failed; worker log: $WORK/log"
    KEEP=1
    exit 1
  fi
}

# Round 1: local files into the store (bucket "demo", prefix "imported").
: > "$WORK/upload.jsonl"
for f in "${FILES[@]}"; do
  size=$(stat -c %s "$WORK/src/$f")
  printf '{"SrcType":13,"SrcObjectName":"%s","SrcPrefix":"%s/","DstAkEncrypt":"%s","DstSkEncrypt":"%s","DstEndpoint":"%s","DstBucketName":"demo","DstPrefix":"imported","DstStorageClass":"STANDARD","ObjectSize":%s,"MigTaskInfoID":"demo-upload","TaskID":"up-%s"}\n' \
    "$WORK/src/$f" "$WORK/src" "$(b64 $AK)" "$(b64 $SK)" "$STORE" "$size" "$f" >> "$WORK/upload.jsonl"
done
run_round upload "$WORK/upload.jsonl"

# Round 2: the same objects back from the store onto local disk.
: > "$WORK/download.jsonl"
for f in "${FILES[@]}"; do
  printf '{"SrcType":14,"SrcAkEncrypt":"%s","SrcSkEncrypt":"%s","SrcEndpoint":"%s","SrcBucketName":"demo","SrcObjectName":"imported/%s","SrcPrefix":"imported/","DstEndpoint":"FILESYSTEM","DstPrefix":"%s/restored","MigTaskInfoID":"demo-download","TaskID":"down-%s"}\n' \
    "$(b64 $AK)" "$(b64 $SK)" "$STORE" "$f" "$WORK" "$f" >> "$WORK/download.jsonl"
done
run_round download "$WORK/download.jsonl"

echo "demo: checksums (source / copied through the store):"
status=0
for f in "${FILES[@]}"; do
  a=$(md5sum < "$WORK/src/$f" | cut -d' ' -f1)
  b=$(md5sum < "$WORK/restored/$f" 2>/dev/null | cut -d' ' -f1 || true)
  mark=ok
  [[ "$a" == "$b" ]] || { mark=MISMATCH; status=1; }
  printf '  %-16s %10s bytes  %s  %s  %s\n' "$f" "$(stat -c %s "$WORK/src/$f")" "$a" "${b:-missing}" "$mark"
done
echo "demo: access-log lines of the worker:"
grep -h '\[NOTICE\]' "$WORK"/log/worker.log* |
  sed -E 's/.*task_type=([^ ]*) status=([^ ]*) cost_time=([^ ]*) object_size=([^ ]*) .* src_object=(.*) src_endpoint=.* dst_object=(.*) dst_prefix=.*err_msg=(.*)$/  \2 \1 \4 bytes \3 ms: \5 -> \6 (\7)/'
if [[ $status -eq 0 ]]; then echo "demo: all objects arrived byte-identical"; else echo "demo: checksum mismatch"; KEEP=1; fi
exit $status
