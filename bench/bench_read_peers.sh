#!/usr/bin/env bash
# Times gpg and sq reading the messages that bench_read reads, on the same machine: for each case
# bench_read writes its message (and its key) into a scratch directory and reads it, printing our
# figures; then gpg and sq decrypt and verify the same file into /dev/null. Prints MiB/s and,
# where GNU time is installed, the peak resident memory of each peer. sq reads passwords only from
# its terminal, so it reads the messages to the key alone; sq 0.27 does not read OCB data, and the
# cases it cannot read are shown as failed. One message is on disk at a time.
#
# Usage: bench/bench_read_peers.sh [PATH/TO/bench_read]   (default: build/bench/bench_read)
#   QEL_BENCH_MIB chooses the size of bench_read's cases: 1024 (default) or 64.
# gpg runs in a temporary home whose agent is stopped at the end; the real ~/.gnupg is not used.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/bench/bench_read}
size_mib=${QEL_BENCH_MIB:-1024}
if [ ! -x "$bench" ]; then
    echo "no benchmark program at $bench (build with -DQEL_BUILD_BENCH=ON)" >&2
    exit 1
fi
work=$(mktemp -d /tmp/qel-bench-read-peers-XXXXXX)
home="$work/gnupg"
msgs="$work/messages"
mkdir -m 700 "$home" "$msgs"
cleanup() {
    gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

password='bench password'
gpg_opts=(--homedir "$home" --batch --yes --no-tty --pinentry-mode loopback)
g() {
    gpg "${gpg_opts[@]}" "$@"
}

# rate NAME FILE COMMAND...: COMMAND reads FILE (its last argument) and writes the data to
# standard output.
rate() {
    local name=$1 file=$2
    shift 2
    local start end peak="" status=0
    start=$(date +%s.%N)
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -o "$work/time" -f %M "$@" "$file" >/dev/null 2>"$work/err" || status=$?
        peak=$(tail -1 "$work/time")
    else
        "$@" "$file" >/dev/null 2>"$work/err" || status=$?
    fi
    end=$(date +%s.%N)
    if [ "$status" -ne 0 ]; then
        printf "%-44s failed (%s)\n" "$name" "$(grep -v '^WARNING: sq' "$work/err" | tail -1)"
        return
    fi
    awk -v n="$name" -v s="$start" -v e="$end" -v m="$size_mib" -v p="$peak" \
        'BEGIN { printf "%-44s %8.1f MiB/s  (%.2f s)", n, m / (e - s), e - s;
                 if (p != "") printf "  peak %.1f MiB", p / 1024; printf "\n" }'
}

echo "${size_mib} MiB, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$(gpg --version | head -1); $(sq --version 2>&1 | head -1)"

cases="cfb_mdc_password cfb_mdc_key ocb_password ocb_key cfb_mdc_password_signed
       cfb_mdc_key_signed ocb_password_signed ocb_key_signed signed_only"
imported=""
for name in $cases; do
    echo "== $name"
    QEL_BENCH_READ_KEEP="$msgs" "$bench" --benchmark_filter="^BM_Read/$name/$size_mib/" \
        --benchmark_counters_tabular=true 2>/dev/null | grep -E '^(Benchmark|BM_)'
    file="$msgs/$name-$size_mib.pgp"
    if [ ! -f "$file" ]; then
        echo "bench_read wrote no message for $name" >&2
        exit 1
    fi
    # Every run of bench_read makes a new key: gpg gets the one of this message.
    if [ -n "$imported" ]; then
        g --delete-secret-and-public-keys "$imported" >/dev/null 2>&1 || true
    fi
    g --import "$msgs/key.pgp" 2>/dev/null
    imported=$(g --with-colons --list-secret-keys | awk -F: '/^fpr/ { print $10; exit }')

    rate "gpg: $name" "$file" gpg "${gpg_opts[@]}" --passphrase "$password" --output - --decrypt
    if command -v sq >/dev/null; then
        case $name in
        signed_only)
            rate "sq: $name" "$file" sq verify --signer-cert "$msgs/cert.pgp" ;;
        *password*) ;;
        *signed)
            rate "sq: $name" "$file" sq decrypt --recipient-key "$msgs/key.pgp" \
                --signer-cert "$msgs/cert.pgp" ;;
        *)
            rate "sq: $name" "$file" sq decrypt --recipient-key "$msgs/key.pgp" ;;
        esac
    fi
    rm -f "$file"
done
