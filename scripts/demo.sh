#!/usr/bin/env bash
# The main job of Quodra on this machine, from start to end:
#   - installs what is missing and builds the upload service QuodraSvc;
#   - starts the stand-in delivery server (two sites) and an SMTP sink, both
#     on 127.0.0.1 only;
#   - makes a temporary system root (QUODRA_ROOT) holding a registered test
#     node (a key pair made with openssl) and the service's settings file;
#   - runs QuodraSvc in its terminal mode, drops a PDF, a folder of 12 files
#     and a file of a type the server refuses into its incoming folder;
#   - waits until the server has confirmed them, prints what happened, stops
#     the service with SIGTERM and exits 0.
#
# Usage: scripts/demo.sh [--keep]
#   --keep   leave the temporary root (spool folders, log, settings) behind
#            for a look; it is removed otherwise.
# Environment: BUILD_DIR (default "build"), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

KEEP=0
for arg in "$@"; do
    case "$arg" in
        --keep) KEEP=1 ;;
        -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "Unknown argument: $arg (try --help)" >&2; exit 2 ;;
    esac
done

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
SVC_TIMEOUT=${SVC_TIMEOUT:-90}

say() { printf '\n== %s\n' "$*"; }

# ---- 1. dependencies and build ---------------------------------------------------

say "Installing missing packages (nothing happens when all are present)"
./scripts/install-deps.sh

say "Building QuodraSvc in $BUILD_DIR"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target QuodraSvc
SVC_EXE="$REPO/$BUILD_DIR/bin/QuodraSvc"
[ -x "$SVC_EXE" ] || { echo "QuodraSvc was not built" >&2; exit 1; }

# ---- 2. the temporary system root and the stand-ins ------------------------------

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/quodra-demo-XXXXXX")
WORK="$ROOT/demo"
mkdir -p "$WORK"
SVC_PID=
cleanup() {
    local rc=$?
    if [ -n "$SVC_PID" ] && kill -0 "$SVC_PID" 2>/dev/null; then
        kill -TERM "$SVC_PID" 2>/dev/null || true
        wait "$SVC_PID" 2>/dev/null || true
    fi
    # Closing their standard input ends the stand-ins.
    exec 7>&- 8>&- 2>/dev/null || true
    for p in ${SRV_PID:-} ${SMTP_PID:-}; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if [ "$KEEP" = 1 ]; then
        echo "The demo's system root stays in $ROOT"
    else
        rm -rf "$ROOT"
    fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for a fixture's ready line (one JSON object) in file $1.
wait_ready() {
    for _ in $(seq 1 150); do
        if [ -s "$1" ] && grep -q '}' "$1"; then return 0; fi
        sleep 0.1
    done
    echo "A stand-in did not start; see $1" >&2
    return 1
}

say "Making the node's key pair and starting the stand-in server and the SMTP sink"
openssl genrsa -out "$WORK/node.pem" 2048 2>/dev/null
openssl rsa -in "$WORK/node.pem" -RSAPublicKey_out -out "$WORK/node.pub.pem" 2>/dev/null

mkfifo "$WORK/srv.in" "$WORK/smtp.in"
python3 "$REPO/tests/fixtures/delivery_server.py" --store "$WORK/store" --log "$WORK/requests.jsonl" \
    --sessions "$WORK/sessions.jsonl" --node-key "$WORK/node.pem" \
    --account DEMOACCT --node-id 4242 --key-id 7 <"$WORK/srv.in" >"$WORK/srv.ready" 2>"$WORK/srv.err" &
SRV_PID=$!
exec 7>"$WORK/srv.in"
python3 "$REPO/tests/fixtures/smtp_sink.py" --log "$WORK/mail.jsonl" <"$WORK/smtp.in" >"$WORK/smtp.ready" 2>"$WORK/smtp.err" &
SMTP_PID=$!
exec 8>"$WORK/smtp.in"
wait_ready "$WORK/srv.ready"
wait_ready "$WORK/smtp.ready"

# The settings file of the service, with the registered node's credentials.
python3 - "$ROOT" "$WORK" <<'EOF'
import json, os, socket, sys
root, work = sys.argv[1], sys.argv[2]
ports = json.load(open(os.path.join(work, "srv.ready")))
smtp = json.load(open(os.path.join(work, "smtp.ready")))
with socket.socket() as s:            # a free port for the client link
    s.bind(("127.0.0.1", 0))
    ipc_port = s.getsockname()[1]
settings = {
    "AccountId": "DEMOACCT", "SpoolerId": 4242, "KeyId": 7,
    "PublicKey": open(os.path.join(work, "node.pub.pem")).read(),
    "SrvURL": "http://127.0.0.1:%d/" % ports["site1"],
    "SrvURL2": "http://127.0.0.1:%d/" % ports["site2"],
    "SmtpHost": "smtp://127.0.0.1:%d" % smtp["port"],
    "SmtpSender": "quodra@demo.invalid", "SmtpRecipient": "operator@demo.invalid",
    "BackupExpireSecs": 86400, "ConcurrentUploads": 2, "IpcPort": ipc_port,
}
path = os.path.join(root, "etc", "Velmo", "QuodraSvcConfig.json")
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, "w") as f:
    json.dump(settings, f, indent=4, sort_keys=True)
EOF

# ---- 3. the service and the documents --------------------------------------------

say "Starting QuodraSvc -test with QUODRA_ROOT=$ROOT"
QUODRA_ROOT="$ROOT" "$SVC_EXE" -test >"$WORK/svc.out" 2>&1 &
SVC_PID=$!
LOG="$ROOT/var/log/Velmo/QuodraSvc.log"
for _ in $(seq 1 100); do
    if [ -f "$LOG" ] && grep -q "Svc running" "$LOG"; then break; fi
    kill -0 "$SVC_PID" 2>/dev/null || { echo "QuodraSvc ended early:" >&2; cat "$WORK/svc.out" "$LOG" >&2 2>/dev/null; exit 1; }
    sleep 0.1
done
grep -q "Svc running" "$LOG" || { echo "QuodraSvc did not start a run; see $LOG" >&2; exit 1; }

IN="$ROOT/var/spool/QDUpload/in"
STAGE="$WORK/stage"
mkdir -p "$STAGE/invoices"
pdf() {  # a small, valid one-page PDF saying $2
    python3 - "$1" "$2" <<'EOF'
import sys
path, text = sys.argv[1], sys.argv[2]
stream = "BT /F1 18 Tf 72 720 Td (%s) Tj ET" % text
objs = ["<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out, offsets = "%PDF-1.4\n", []
for i, o in enumerate(objs, 1):
    offsets.append(len(out))
    out += "%d 0 obj\n%s\nendobj\n" % (i, o)
xref = len(out)
out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
out += "".join("%010d 00000 n \n" % o for o in offsets)
out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(path, "w").write(out)
EOF
}
pdf "$STAGE/letter.pdf" "Hello from Quodra"
for i in $(seq -w 1 12); do pdf "$STAGE/invoices/invoice-$i.pdf" "Invoice $i"; done
head -c 4096 /dev/urandom >"$STAGE/holiday.jpg"

say "Dropping letter.pdf, the folder invoices (12 files) and holiday.jpg into $IN"
# Each item appears whole, the way the client's file drop hands it over.
mv "$STAGE/letter.pdf" "$IN/"
mv "$STAGE/invoices" "$IN/"
mv "$STAGE/holiday.jpg" "$IN/"

say "Waiting for the server to confirm them"
for _ in $(seq 1 $((SVC_TIMEOUT * 10))); do
    if [ "$(grep -c 'Upload of ' "$LOG" 2>/dev/null || true)" -ge 3 ]; then break; fi
    kill -0 "$SVC_PID" 2>/dev/null || { echo "QuodraSvc ended early; see $LOG" >&2; exit 1; }
    sleep 0.1
done
if [ "$(grep -c 'Upload of ' "$LOG" || true)" -lt 3 ]; then
    echo "Not every item was handled within ${SVC_TIMEOUT}s. The service log ends with:" >&2
    tail -n 30 "$LOG" >&2
    exit 1
fi
# The rejection e-mail follows the rejected item's move.
for _ in $(seq 1 50); do [ -s "$WORK/mail.jsonl" ] && break; sleep 0.1; done

say "Stopping QuodraSvc with SIGTERM"
kill -TERM "$SVC_PID"
SVC_RC=0
wait "$SVC_PID" || SVC_RC=$?
SVC_PID=
echo "QuodraSvc exited with status $SVC_RC"

# ---- 4. the summary ----------------------------------------------------------------

python3 - "$ROOT" "$WORK" "$SVC_RC" <<'EOF'
import hashlib, json, os, sys, zipfile
root, work, svc_rc = sys.argv[1], sys.argv[2], int(sys.argv[3])
spool = os.path.join(root, "var", "spool", "QDUpload")

def lines(name):
    p = os.path.join(work, name)
    if not os.path.exists(p):
        return []
    return [json.loads(l) for l in open(p) if l.endswith("\n") and l.strip()]

def rel(p):
    return os.path.relpath(p, root)

def listing(folder, indent="      "):
    out = []
    for dirpath, dirs, files in sorted(os.walk(folder)):
        for f in sorted(files):
            out.append(indent + rel(os.path.join(dirpath, f)))
    return out or [indent + "(empty)"]

print("\n" + "=" * 72)
print("Quodra demo: what happened")
print("=" * 72)
print("\nUploaded and verified by the server (one upload session each):")
kept = [s for s in lines("sessions.jsonl") if not s.get("discard")]
ok = True
for s in kept:
    sid = s["session_id"]
    for f in s["files"]:
        stored = os.path.join(work, "store", sid, f["name"])
        h = hashlib.sha1(open(stored, "rb").read()).hexdigest()
        same = h == f["sha1"] and any(r["name"] == f["name"] and r["sha1"] == f["sha1"]
                                      for r in (s.get("reported") or []))
        ok = ok and same
        note = ""
        if f["name"].endswith(".zip"):
            note = " (archive of %d files)" % len(zipfile.ZipFile(stored).namelist())
        elif f["name"] == sid + ".log":
            note = " (service log extract sent instead of a refused item)"
        print("  %-22s %8d bytes  sha1 %s  session %s via site %s%s" % (
            f["name"], f["sz"], f["sha1"][:12], sid, s.get("site"), note))
        print("  %-22s %s" % ("", "checksums match what the service reported" if same else "MISMATCH"))
print("\nBackups (kept %s):" % "for a day")
print("\n".join(l for l in listing(os.path.join(spool, "backup")) if "/.rejected/" not in l) or "      (none)")
print("\nRejected items (refused types go here, with the log extract):")
print("\n".join(listing(os.path.join(spool, "backup", ".rejected"))))
print("\nLeft in the spool: incoming %d, outgoing %d" % (
    len(os.listdir(os.path.join(spool, "in"))), len(os.listdir(os.path.join(spool, "out")))))
print("\nNotification e-mails sent:")
mails = lines("mail.jsonl")
for m in mails:
    data = m.get("data", "")
    head, _, body = data.partition("\r\n\r\n")
    subject = next((h[9:] for h in head.split("\r\n") if h.lower().startswith("subject: ")), "")
    print("  to %s, subject \"%s\":" % (",".join(m.get("rcpt_to", [])), subject))
    for l in body.strip().splitlines():
        print("      " + l)
if not mails:
    print("  (none)")
print("\nService log: %s; it stopped with status %d." % (rel(os.path.join(root, "var/log/Velmo/QuodraSvc.log")), svc_rc))
good = ok and svc_rc == 0 and len(kept) == 3 and len(mails) == 1
print("\nResult: %s" % ("all three items were delivered as expected." if good else "SOMETHING WENT WRONG."))
sys.exit(0 if good else 1)
EOF
