#!/usr/bin/env bash
# Times whole runs of the message program qel against gpg and sq on the same machine and prints
# the seconds of each and the ratios qel/gpg and qel/sq (below 1: qel is faster):
#   - encrypt SIZE MiB of random data to an Ed25519/Cv25519 key with AES-256, CFB with
#     modification detection, no compression; for qel also OCB (AEAD), which gpg 2.2 and sq 0.27
#     do not write;
#   - decrypt: every tool reads gpg's CFB message; qel also its own OCB one;
#   - sign SIZE MiB (attached, binary, no compression, SHA-256; sq picks its own hash) and verify
#     gpg's signed message;
#   - start-up: encrypt 1 KiB to one key of a gpg home holding 10,000 further keys (qel reads
#     that home with --homedir), the mean of RUNS runs. sq keeps no home: its figure is the
#     search for the key's cert in a 10,000-cert keyring file piped into its encryption.
# The keys have no password. qel uses gpg's home in place (keybox and private-keys-v1.d). The
# 10,000 keys are made through the C interface by bench_qel_make_keys.c, compiled here against
# the built library, and imported into gpg's home (about half a minute).
#
# Usage: bash bench/bench_qel_peers.sh [size_mib]     (default 1024)
#   QEL_PROGRAM     the qel to time (default: build/qel of this checkout)
#   QEL_BENCH_KEYS  keys of the start-up home (default 10000); QEL_BENCH_RUNS runs (default 5)
# Everything lives in a temporary directory, removed at the end with the agents of its homes;
# the real ~/.gnupg is not used. Not for CI: it takes minutes and up to four times SIZE of disk.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
qel=${QEL_PROGRAM:-$root/build/qel}
nkeys=${QEL_BENCH_KEYS:-10000}
runs=${QEL_BENCH_RUNS:-5}
if [ ! -x "$qel" ]; then
    echo "no qel program at $qel (build it, or set QEL_PROGRAM)" >&2
    exit 1
fi
libdir=$(dirname "$qel")
if [ ! -e "$libdir/libqel_radeduvovuzi.so" ]; then
    echo "no libqel_radeduvovuzi.so next to $qel" >&2
    exit 1
fi
have_sq=0
if command -v sq >/dev/null; then
    have_sq=1
fi

work=$(mktemp -d /tmp/qel-bench-qel-peers-XXXXXX)
home="$work/gnupg"
big="$work/gnupg-big"
mkdir -m 700 "$home" "$big"
cleanup() {
    gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true
    gpgconf --homedir "$big" --kill all >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
# qel finds no ~/.qel of the user's: its runs all name a home.
export HOME="$work"

g() {
    gpg --homedir "$home" --batch --yes --no-tty --pinentry-mode loopback --trust-model always \
        "$@"
}

echo "${size_mib} MiB, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$("$qel" --version | head -1); $(gpg --version | head -1)$([ $have_sq = 1 ] &&
    echo "; $(sq --version 2>&1 | head -1)")"

g --passphrase '' --quick-gen-key 'Bench <bench@qel.test>' ed25519 sign never 2>/dev/null
fpr=$(g --with-colons --fingerprint bench@qel.test | awk -F: '/^fpr/ { print $10; exit }')
g --passphrase '' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
g --export "$fpr" >"$work/cert.pgp"
g --passphrase '' --export-secret-keys "$fpr" >"$work/key.pgp"

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/data"
head -c 1024 /dev/urandom >"$work/small"

# secs NAME COMMAND...: runs COMMAND (its output already redirected by the caller's arguments or
# thrown away here), prints nothing, and stores its wall-clock seconds in TIMES[NAME]
# ("failed" when it failed, with its last error line in ERRORS[NAME]).
declare -A TIMES ERRORS
secs() {
    local name=$1 start end status=0
    shift
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/err" || status=$?
    end=$(date +%s.%N)
    if [ "$status" -ne 0 ]; then
        TIMES[$name]=failed
        ERRORS[$name]=$(grep -v '^WARNING: sq' "$work/err" | tail -1)
        return
    fi
    TIMES[$name]=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
}
# mean NAME COMMAND...: as secs, the mean of $runs runs.
mean() {
    local name=$1 total=0 i
    shift
    for ((i = 0; i < runs; i++)); do
        secs "$name" "$@"
        if [ "${TIMES[$name]}" = failed ]; then
            return
        fi
        total=$(awk -v t="$total" -v s="${TIMES[$name]}" 'BEGIN { print t + s }')
    done
    TIMES[$name]=$(awk -v t="$total" -v n="$runs" 'BEGIN { printf "%.3f", t / n }')
}

q() {
    "$qel" --homedir "$home" "$@"
}

# Encryption and decryption.
# Each output goes to a file, as a user's would; what is not read again is removed at once, so
# that at most four files of SIZE are on disk.
secs qel.enc q -e -r "$fpr" -z 0 --cipher AES256 --overwrite --output "$work/qel.pgp" "$work/data"
rm -f "$work/qel.pgp"
secs qel.enc_ocb q -e -r "$fpr" -z 0 --cipher AES256 --aead=ocb --overwrite \
    --output "$work/qel-ocb.pgp" "$work/data"
secs gpg.enc g -e -r "$fpr" -z 0 --cipher-algo AES256 --output "$work/gpg.pgp" "$work/data"
if [ $have_sq = 1 ]; then
    secs sq.enc sq encrypt --binary --compression none --recipient-cert "$work/cert.pgp" \
        --output "$work/sq.pgp" "$work/data"
    rm -f "$work/sq.pgp"
fi
secs qel.dec q -d --output - "$work/gpg.pgp"
secs qel.dec_ocb q -d --output - "$work/qel-ocb.pgp"
secs gpg.dec g --output /dev/null -d "$work/gpg.pgp"
if [ $have_sq = 1 ]; then
    secs sq.dec sq decrypt --recipient-key "$work/key.pgp" "$work/gpg.pgp"
fi
rm -f "$work/gpg.pgp" "$work/qel-ocb.pgp"

# Signing and verification.
secs qel.sign q -s -u "$fpr" -z 0 --hash SHA256 --overwrite --output "$work/qel.sig.pgp" \
    "$work/data"
rm -f "$work/qel.sig.pgp"
secs gpg.sign g -s -u "$fpr" -z 0 --digest-algo SHA256 --output "$work/gpg.sig.pgp" "$work/data"
if [ $have_sq = 1 ]; then
    secs sq.sign sq sign --binary --signer-key "$work/key.pgp" --output "$work/sq.sig.pgp" \
        "$work/data"
    rm -f "$work/sq.sig.pgp"
fi
rm -f "$work/data"
secs qel.verify q -v "$work/gpg.sig.pgp"
secs gpg.verify g --verify "$work/gpg.sig.pgp"
if [ $have_sq = 1 ]; then
    secs sq.verify sq verify --signer-cert "$work/cert.pgp" "$work/gpg.sig.pgp"
fi
rm -f "$work/gpg.sig.pgp"

# Start-up in a home of $nkeys keys besides the bench key.
maker="$work/bench_qel_make_keys"
cc -O2 -std=c99 -I"$root/include" "$root/bench/bench_qel_make_keys.c" -L"$libdir" \
    -lqel_radeduvovuzi -Wl,-rpath,"$libdir" -o "$maker"
"$maker" "$nkeys" "$work/keys.pgp"
gb() {
    gpg --homedir "$big" --batch --yes --no-tty --pinentry-mode loopback --trust-model always \
        "$@"
}
gb --import "$work/keys.pgp" 2>/dev/null
gb --import "$work/cert.pgp" 2>/dev/null
echo "start-up home: $(gb --with-colons --list-keys | grep -c '^pub') keys"
cat "$work/keys.pgp" "$work/cert.pgp" >"$work/keyring.pgp"
sq_startup() {
    sq keyring filter --email bench@qel.test "$work/keyring.pgp" |
        sq encrypt --binary --recipient-cert /dev/stdin "$work/small"
}
mean qel.start "$qel" --homedir "$big" -e -r "$fpr" --overwrite --output "$work/s.pgp" \
    "$work/small"
mean gpg.start gb -e -r "$fpr" --output "$work/s.pgp" "$work/small"
if [ $have_sq = 1 ]; then
    mean sq.start sq_startup
fi

ratio() {
    local a=$1 b=${2:-}
    if [ -z "$b" ] || [ "$a" = failed ] || [ "$b" = failed ]; then
        echo "-"
        return
    fi
    awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}
row() {
    local label=$1 qk=$2 gk=${3:-} sk=${4:-}
    local qs=${TIMES[$qk]:-} gs="" ss=""
    [ -n "$gk" ] && gs=${TIMES[$gk]:-}
    [ -n "$sk" ] && ss=${TIMES[$sk]:-}
    printf "%-34s %9s %9s %9s %8s %8s\n" "$label" "$qs" "${gs:--}" "${ss:--}" \
        "$(ratio "$qs" "$gs")" "$(ratio "$qs" "$ss")"
}
echo
printf "%-34s %9s %9s %9s %8s %8s\n" "seconds" "qel" "gpg" "sq" "qel/gpg" "qel/sq"
sqk() { [ $have_sq = 1 ] && echo "$1" || true; }
row "encrypt ${size_mib} MiB, CFB+MDC" qel.enc gpg.enc "$(sqk sq.enc)"
row "encrypt ${size_mib} MiB, qel OCB" qel.enc_ocb gpg.enc "$(sqk sq.enc)"
row "decrypt ${size_mib} MiB, CFB+MDC" qel.dec gpg.dec "$(sqk sq.dec)"
row "decrypt ${size_mib} MiB, qel OCB" qel.dec_ocb gpg.dec "$(sqk sq.dec)"
row "sign ${size_mib} MiB" qel.sign gpg.sign "$(sqk sq.sign)"
row "verify ${size_mib} MiB" qel.verify gpg.verify "$(sqk sq.verify)"
row "start-up, $nkeys keys (mean of $runs)" qel.start gpg.start "$(sqk sq.start)"
for k in "${!ERRORS[@]}"; do
    echo "$k failed: ${ERRORS[$k]}"
done
