#!/usr/bin/env bash
# Times gpg and sq doing what bench_write does, on the same machine: 1 GiB encrypted with AES-256
# (CFB with modification detection, no compression) to a password and to a key, and 1 GiB signed
# with Ed25519 (attached, binary, no compression); the data is streamed from /dev/zero through a
# pipe and the output goes to /dev/null. Prints MiB/s for each. Neither gpg 2.2 nor sq 0.27
# writes AEAD (EAX/OCB) data. sq asks for passwords on its terminal only, so it encrypts to the
# key alone; it signs with its own choice of hash (SHA-512 for this key).
#
# Usage: bench/bench_write_peers.sh [PATH/TO/bench_write]
#   With the built benchmark program given, it runs that too, for the figures side by side.
#   QEL_BENCH_MIB sets the size (default 1024).
# gpg runs in a temporary home whose agent is stopped at the end; the real ~/.gnupg is not used.
set -euo pipefail

size_mib=${QEL_BENCH_MIB:-1024}
work=$(mktemp -d /tmp/qel-bench-peers-XXXXXX)
home="$work/gnupg"
mkdir -m 700 "$home"
cleanup() {
    gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

g() {
    gpg --homedir "$home" --batch --yes --no-tty --pinentry-mode loopback "$@"
}

g --passphrase '' --quick-gen-key 'Bench <bench@qel.test>' ed25519 sign never 2>/dev/null
fpr=$(g --with-colons --fingerprint bench@qel.test | awk -F: '/^fpr/ { print $10; exit }')
g --passphrase '' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
g --export "$fpr" >"$work/cert.pgp"
g --passphrase '' --export-secret-keys "$fpr" >"$work/key.pgp"

data() {
    head -c $((size_mib * 1024 * 1024)) /dev/zero
}

# rate NAME COMMAND...: COMMAND reads the data on standard input and writes to standard output.
rate() {
    local name=$1
    shift
    local start end
    start=$(date +%s.%N)
    data | "$@" >/dev/null
    end=$(date +%s.%N)
    awk -v n="$name" -v s="$start" -v e="$end" -v m="$size_mib" \
        'BEGIN { printf "%-48s %8.1f MiB/s  (%.2f s)\n", n, m / (e - s), e - s }'
}

echo "${size_mib} MiB, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$(gpg --version | head -1); $(sq --version 2>&1 | head -1)"
rate "gpg: encrypt to a password, AES-256 CFB+MDC" \
    g --passphrase 'bench password' --s2k-count 1024 --s2k-digest-algo SHA256 \
    --cipher-algo AES256 -z 0 --symmetric --output -
rate "gpg: encrypt to a key, AES-256 CFB+MDC" \
    g --trust-model always --cipher-algo AES256 -z 0 --encrypt --recipient "$fpr" --output -
rate "gpg: sign, Ed25519, SHA-256" \
    g --passphrase '' --local-user "$fpr" --digest-algo SHA256 -z 0 --sign --output -
if command -v sq >/dev/null; then
    rate "sq: encrypt to a key, AES-256 CFB+MDC" \
        sq encrypt --binary --compression none --recipient-cert "$work/cert.pgp"
    rate "sq: sign, Ed25519 (sq's hash)" \
        sq sign --binary --signer-key "$work/key.pgp"
fi

if [ $# -ge 1 ]; then
    "$1" --benchmark_counters_tabular=true
fi
