#!/usr/bin/env bash
# The main job of Quodra on this machine, from start to end:
#   - installs what is missing and builds the upload service QuodraSvc and
#     the desktop client QuodraUI;
#   - starts the stand-in delivery server (two sites) and an SMTP sink, both
#     on 127.0.0.1 only;
#   - makes a temporary system root (QUODRA_ROOT) holding the service's
#     settings file of a node that is not registered yet, as on a new user's
#     machine, and runs QuodraSvc in its terminal mode: it waits, paused;
#   - registers the node with "QuodraUI -r", its three answers typed on a
#     terminal of its own (a pseudo-terminal), so that the service saves the
#     node's credentials (its key pair made with openssl) and resumes;
#   - drops a PDF and a folder of 12 files with "QuodraUI <files>" (no
#     terminal; under a private X server with a window manager when no
#     display is set), and moves a file of a type the server refuses (which
#     the client would refuse itself) straight into the incoming folder;
#   - waits until the server has confirmed them, prints what each step did,
#     stops the service with SIGTERM and exits 0.
#
# Usage: scripts/demo.sh [--keep] [--service-only]
#   --keep           leave the temporary root (spool folders, logs, settings)
#                    behind for a look; it is removed otherwise.
#   --service-only   the service alone: a node registered from the start and
#                    the items moved straight into its incoming folder (no
#                    client, no display needed).
# Environment: BUILD_DIR (default "build"), JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

KEEP=0
SERVICE_ONLY=0
for arg in "$@"; do
    case "$arg" in
        --keep) KEEP=1 ;;
        --service-only) SERVICE_ONLY=1 ;;
        -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

TARGETS=(QuodraSvc)
[ "$SERVICE_ONLY" = 1 ] || TARGETS+=(QuodraUI)
say "Building ${TARGETS[*]} in $BUILD_DIR"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"
SVC_EXE="$REPO/$BUILD_DIR/bin/QuodraSvc"
UI_EXE="$REPO/$BUILD_DIR/bin/QuodraUI"
[ -x "$SVC_EXE" ] || { echo "QuodraSvc was not built" >&2; exit 1; }
[ "$SERVICE_ONLY" = 1 ] || [ -x "$UI_EXE" ] || { echo "QuodraUI was not built" >&2; exit 1; }

# ---- 2. the temporary system root and the stand-ins ------------------------------

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/quodra-demo-XXXXXX")
WORK="$ROOT/demo"
mkdir -p "$WORK"
SVC_PID=
X_PID=
WM_PID=
cleanup() {
    local rc=$?
    for p in $WM_PID $X_PID; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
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

# The settings file of the service: the server sites and the mail sink; the
# node's credentials only with --service-only (otherwise the registration
# brings them).
python3 - "$ROOT" "$WORK" "$SERVICE_ONLY" <<'EOF'
import json, os, socket, sys
root, work, registered = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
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
if not registered:
    settings.update({"AccountId": "", "SpoolerId": 0, "KeyId": 0, "PublicKey": ""})
path = os.path.join(root, "etc", "Velmo", "QuodraSvcConfig.json")
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, "w") as f:
    json.dump(settings, f, indent=4, sort_keys=True)
# The client's own settings: the service's port.
with open(os.path.join(root, "etc", "Velmo", "QuodraUIConfig.json"), "w") as f:
    json.dump({"svcPort": str(ipc_port)}, f)
EOF

# ---- 3. the service and the documents --------------------------------------------

say "Starting QuodraSvc -test with QUODRA_ROOT=$ROOT"
QUODRA_ROOT="$ROOT" "$SVC_EXE" -test >"$WORK/svc.out" 2>&1 &
SVC_PID=$!
LOG="$ROOT/var/log/Velmo/QuodraSvc.log"
UI_LOG="$ROOT/var/log/Velmo/QuodraUI.log"
# Waits until the service's log holds $1 (at most $2 tenths of a second).
wait_log() {
    for _ in $(seq 1 "${2:-100}"); do
        if [ -f "$LOG" ] && grep -q "$1" "$LOG"; then return 0; fi
        kill -0 "$SVC_PID" 2>/dev/null || { echo "QuodraSvc ended early:" >&2; cat "$WORK/svc.out" "$LOG" >&2 2>/dev/null; exit 1; }
        sleep 0.1
    done
    return 1
}
UI_ENV=(env -i PATH=/usr/bin:/bin HOME="$WORK/home" QUODRA_ROOT="$ROOT" LC_ALL=C.UTF-8
        XDG_RUNTIME_DIR="$WORK/home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory)
mkdir -p "$WORK/home"

if [ "$SERVICE_ONLY" = 1 ]; then
    wait_log "Svc running" || { echo "QuodraSvc did not start a run; see $LOG" >&2; exit 1; }
else
    wait_log "This node is not registered" || { echo "QuodraSvc did not start; see $LOG" >&2; exit 1; }
    echo "The node is not registered: the service waits, paused."

    say "Registering the node with QuodraUI -r (answers typed on a terminal)"
    # A small terminal driver: the client's standard input and output are a
    # pseudo-terminal; each answer is typed once its prompt has appeared.
    REG_RC=0
    "${UI_ENV[@]}" python3 - "$UI_EXE" "$WORK/register.txt" <<'EOF' || REG_RC=$?
import os, pty, select, sys, time
exe, transcript = sys.argv[1], sys.argv[2]
answers = [("Registration email: ", "demo@example.invalid"), ("Account ID: ", "DEMOACCT"),
           ("Registration code: ", "demo-registration-code")]
pid, fd = pty.fork()
if pid == 0:
    os.execv(exe, [exe, "-r"])
shown, pos, deadline = b"", 0, time.time() + 60
while time.time() < deadline:
    at = shown.find(answers[0][0].encode(), pos) if answers else -1
    if at >= 0:
        pos = at + len(answers[0][0])
        os.write(fd, (answers.pop(0)[1] + "\n").encode())
        continue
    if not select.select([fd], [], [], max(0, deadline - time.time()))[0]:
        break
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
    sys.stdout.write(chunk.decode(errors="replace").replace("\r", ""))
    sys.stdout.flush()
done, status = os.waitpid(pid, os.WNOHANG)
if done == 0:                          # still asking after a minute
    os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
open(transcript, "w").write(shown.decode(errors="replace").replace("\r", ""))
sys.exit(os.waitstatus_to_exitcode(status))
EOF
    echo "QuodraUI -r exited with status $REG_RC"
    [ "$REG_RC" = 0 ] || { echo "The registration failed; see $UI_LOG and $LOG" >&2; exit 1; }
    wait_log "Svc running" 300 || { echo "QuodraSvc did not resume after the registration; see $LOG" >&2; exit 1; }
fi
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

DROP_RC=-
if [ "$SERVICE_ONLY" = 1 ]; then
    say "Dropping letter.pdf, the folder invoices (12 files) and holiday.jpg into $IN"
    # Each item appears whole, the way the client's file drop hands it over.
    mv "$STAGE/letter.pdf" "$IN/"
    mv "$STAGE/invoices" "$IN/"
    mv "$STAGE/holiday.jpg" "$IN/"
else
    say "Dropping letter.pdf and the folder invoices (12 files) with QuodraUI"
    UI_DISPLAY=${DISPLAY:-}
    if [ -z "$UI_DISPLAY" ]; then
        # A private X server with a window manager (the drop-only run
        # iconizes its main window, which needs one), gone with the demo.
        exec 9>"$WORK/xvfb.display"
        Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
        X_PID=$!
        exec 9>&-
        for _ in $(seq 1 100); do [ -s "$WORK/xvfb.display" ] && break; sleep 0.1; done
        [ -s "$WORK/xvfb.display" ] || { echo "Xvfb did not start; see $WORK/xvfb.log" >&2; exit 1; }
        UI_DISPLAY=":$(head -n 1 "$WORK/xvfb.display")"
        DISPLAY="$UI_DISPLAY" openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
        WM_PID=$!
        sleep 1
        echo "Using a private X server on display $UI_DISPLAY"
    fi
    # No terminal: the client runs its window run, which drops the files and
    # ends by itself.  No session bus: the drop's desktop notification is
    # skipped (its text is in the client's log).
    DROP_RC=0
    timeout -k 5 120 "${UI_ENV[@]}" DISPLAY="$UI_DISPLAY" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" \
        "$UI_EXE" "$STAGE/letter.pdf" "$STAGE/invoices" \
        </dev/null >"$WORK/drop.out" 2>&1 || DROP_RC=$?
    echo "QuodraUI exited with status $DROP_RC"
    [ "$DROP_RC" = 0 ] || { echo "The drop failed; see $WORK/drop.out and $UI_LOG" >&2; cat "$WORK/drop.out" >&2; exit 1; }
    # The client checks a drop against the types the server accepts and
    # refuses the JPEG itself; another program putting it into the incoming
    # folder shows the service's own rejection.
    say "Moving holiday.jpg straight into $IN, past the client's type check"
    mv "$STAGE/holiday.jpg" "$IN/"
fi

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

python3 - "$ROOT" "$WORK" "$SVC_RC" "$SERVICE_ONLY" "${REG_RC:--}" "$DROP_RC" <<'EOF'
import hashlib, json, os, sys, zipfile
root, work, svc_rc = sys.argv[1], sys.argv[2], int(sys.argv[3])
service_only, reg_rc, drop_rc = sys.argv[4] == "1", sys.argv[5], sys.argv[6]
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
steps_ok = True
print("\nSteps:")
if service_only:
    print("  1. QuodraSvc started with a registered node (--service-only).")
    print("  2. The three items were moved straight into the incoming folder.")
else:
    saved = json.load(open(os.path.join(root, "etc", "Velmo", "QuodraSvcConfig.json")))
    code_shown = "demo-registration-code" in open(os.path.join(work, "register.txt")).read()
    registered = (reg_rc == "0" and not code_shown and saved.get("AccountId") == "DEMOACCT" and saved.get("SpoolerId") == 4242
                  and saved.get("KeyId") == 7 and bool(saved.get("PublicKey")))
    steps_ok = steps_ok and registered and drop_rc == "0"
    print("  1. QuodraSvc started with a node that was not registered: it waited, paused.")
    print("  2. QuodraUI -r registered the node (exit status %s); the terminal showed:" % reg_rc)
    for l in open(os.path.join(work, "register.txt")).read().splitlines():
        print("        | " + l)
    print("     The service saved account %s, node id %s, key id %s and the node's public key (%s),"
          % (saved.get("AccountId"), saved.get("SpoolerId"), saved.get("KeyId"),
             "present" if saved.get("PublicKey") else "MISSING"))
    print("     and resumed its run. The registration code %s on the terminal."
          % ("SHOWED" if code_shown else "never showed"))
    left = [n for n in ("letter.pdf", "invoices") if os.path.exists(os.path.join(work, "stage", n))]
    print("  3. QuodraUI letter.pdf invoices handed the two items to the service (exit status %s);" % drop_rc)
    print("     it copies, so the originals stay where they were (%d of 2 still there)." % len(left))
    print("  4. holiday.jpg, a type the server refuses (the client would refuse it too), was moved")
    print("     straight into the incoming folder.")
    steps_ok = steps_ok and len(left) == 2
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
if not service_only:
    print("Client log: %s" % rel(os.path.join(root, "var/log/Velmo/QuodraUI.log")))
good = steps_ok and ok and svc_rc == 0 and len(kept) == 3 and len(mails) == 1
print("\nResult: %s" % ("all three items were delivered as expected." if good else "SOMETHING WENT WRONG."))
sys.exit(0 if good else 1)
EOF
