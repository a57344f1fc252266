#!/usr/bin/env bash
# The system calls the confined processes make, measured with strace -f: skyvane-thumbnailer,
# skyvane-decode (each of its answers) and --fill-cache's worker, over every generated
# sample (skyvane-samples), every shared sample (../shared/samples) and the crafted hostile
# files (sv_make_hostile_files, as the tests make them). Prints each call made after the
# seccomp filter was loaded with how often, marks those the filter does not allow, and
# lists the calls it refused (SIGSYS). Exits 1 when a call outside the allow-list was made or refused.
#
#   scripts/confined_calls.sh BUILD_DIR [LOG_DIR]    (build/default, or build/asan)
#   scripts/confined_calls.sh --glycin BUILD_DIR [LOG_DIR]
#
# --glycin: the glycin loader instead, inside a root with glycin, its development files and
# Skyvane's packages installed: each file loaded through libglycin (glycin_load.c) with
# glycin's sandbox and without it (as glycin-thumbnailer runs loaders), the calls of the
# loader's processes counted from its own filter on. A call that glycin 1's filter traps
# while ours allows it is listed apart (it fails with ENOSYS, as the loader expects).
# The strace logs are kept in LOG_DIR when one is given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=programs
if [ "${1:-}" = --glycin ]; then
  mode=glycin
  shift
fi
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 [--glycin] BUILD_DIR [LOG_DIR]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
thumbnailer="$build/bin/skyvane-thumbnailer"
decoder="$build/libexec/skyvane/skyvane-decode"
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=0  # the leak check cannot stop threads under ptrace

"$build/bin/skyvane-samples" "$work/generated" >/dev/null
"$build/bin/sv_make_hostile_files" "$work/hostile" >/dev/null 2>&1 || true
[ -d "$work/hostile" ] || { echo "no hostile files: are the tests built?" >&2; exit 2; }
folders=("$work/generated" "$work/hostile")
[ -d "$root/../shared/samples" ] && folders+=("$root/../shared/samples")
mapfile -t files < <(find "${folders[@]}" -type f ! -name MANIFEST.md | sort)
echo "${#files[@]} files" >&2

logs="${2:-$work/logs}"
mkdir -p "$logs" "$work/out"
logs="$(cd "$logs" && pwd)"
# A whole frame of a hostile file may take long under ptrace; the plugins stop the decoder
# after 60 s, and what it called until then is in the log.
trace() { strace -f -qq -o "$logs/$1.log" timeout -s KILL 60 "${@:2}" >/dev/null 2>&1 || true; }
n=0
if [ "$mode" = glycin ]; then
  major=2
  pkg-config --exists glycin-2 || major=1
  # shellcheck disable=SC2046
  cc -O2 -DSV_GLYCIN_MAJOR=$major "$root/tests/viewers/glycin/glycin_load.c" -o "$work/glycin_load" \
    $(pkg-config --cflags --libs "glycin-$major" gio-2.0) -lpthread || exit 2
  export HOME="$work/home"  # a fresh one, as a new user's
  for f in "${files[@]}"; do
    n=$((n + 1))
    trace "g$n-sandboxed" "$work/glycin_load" --give-up 50 "$f"
    trace "g$n-unsandboxed" "$work/glycin_load" --unsandboxed --give-up 50 "$f"
  done
  files=()
fi
for f in "${files[@]}"; do
  n=$((n + 1))
  trace "t$n-256" "$thumbnailer" -s 256 "$f" "$work/out/new.png"
  rm -f "$work/out/new.png"
  : >"$work/out/held.png"
  trace "t$n-128" "$thumbnailer" -s 128 "$f" "$work/out/held.png"
  for args in "thumbnail 256 256 0x1p+0" "viewer 0 0" "viewer 512 512" "preview 1 0 0"; do
    : >"$work/out/answer"
    # shellcheck disable=SC2086
    trace "d$n-${args// /_}" "$decoder" $args 3<"$f" 4<>"$work/out/answer"
  done
done
for jobs in 1 4; do
  [ "$mode" = glycin ] && break
  XDG_CACHE_HOME="$work/cache$jobs" trace "fill$jobs" "$thumbnailer" --fill-cache --jobs "$jobs" \
    --sizes normal,large,x-large,xx-large --recursive "${folders[@]}"
done

python3 - "$root/sandbox/confine.cpp" "$logs" "$mode" <<'EOF'
import collections, os, re, sys
source, logs, mode = sys.argv[1:4]
text = open(source).read()
def table(name):
    block = re.search(r"\b%s\[\] = \{(.*?)\n\};" % name, text, re.S).group(1)
    return set(re.findall(r'^\s*\{?"(\w+)"', block, re.M))
allowed = table("kAllowed") | table("kMissing")
if mode == "glycin":
    allowed |= table("kConnection")
made, refused, other = collections.Counter(), collections.Counter(), collections.Counter()
for log in sorted(os.listdir(logs)):
    confined, program = set(), {}
    for line in open(os.path.join(logs, log), errors="replace"):
        m = re.match(r"(\d+) +(.*)", line)
        if not m:
            continue
        pid, rest = m.groups()
        if rest.startswith("---"):
            s = re.search(r"SIGSYS.*si_syscall=__NR_(\w+)", rest)
            if s and pid in confined:
                # A call our filter allows, trapped all the same: another sandbox's filter.
                (other if s.group(1) in allowed else refused)[s.group(1)] += 1
            continue
        if rest.startswith("+++"):
            continue
        resumed = rest.startswith("<... ")
        name = rest[5:].split(" ")[0] if resumed else rest.split("(")[0]
        if not re.fullmatch(r"\w+", name):
            continue  # a call strace could not name ("<... ??? resumed>")
        ended = re.search(r"\) += (-?\d+)", rest)
        if name == "execve" and ended and ended.group(1) == "0":
            # A new program: the filters it inherited (glycin's, bwrap's) are not ours.
            confined.discard(pid)
            e = re.search(r'execve\("([^"]*)"', line)
            program[pid] = os.path.basename(e.group(1)) if e else ""
            continue
        if pid in confined and not resumed:
            made[name] += 1
        loaded = ended and ended.group(1) == "0" and (
            (name == "seccomp" and "SET_MODE_FILTER" in line) or
            (name == "prctl" and "PR_SET_SECCOMP" in line and "SECCOMP_MODE_FILTER" in line))
        if loaded and (mode != "glycin" or program.get(pid) == "skyvane-glycin-loader"):
            confined.add(pid)
        # Threads (and any process) started by a confined one are confined too.
        if name in ("clone", "clone3", "fork", "vfork") and pid in confined and ended and \
                int(ended.group(1)) > 0:
            confined.add(ended.group(1))
            program[ended.group(1)] = program.get(pid, "")
bad = 0
for name, count in sorted(made.items()):
    mark = "" if name in allowed else "   NOT ALLOWED"
    bad += mark != ""
    print("%-20s %9d%s" % (name, count, mark))
for name, count in sorted(other.items()):
    print("trapped by another filter, failed as missing: %s (%d times)" % (name, count))
for name, count in sorted(refused.items()):
    print("refused: %s (%d times)" % (name, count))
print("%d calls made by the confined processes, %d outside the list, %d refused" %
      (len(made), bad, len(refused)))
sys.exit(1 if bad or refused or not made else 0)
EOF
