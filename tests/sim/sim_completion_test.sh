#!/bin/sh
# The bash completion of zel-storage-sim: what it offers for the last word
# of each command line below.  The storage ids come from a stand-in for the
# tool that prints what "show" prints, and says where it was sent.
# Usage: sim_completion_test.sh PATH-TO-COMPLETION
set -u
completion=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cat >"$work/zel-storage-sim" <<'TOOL'
#!/bin/sh
echo "$*" >>"${0%/*}/calls"
printf 'root /tmp/zel\nstorage internal: kind 0, flags 1 0 0 0 0\n'
printf 'storage re:movable: kind 1, flags 1 0 1 0 0\nsubscription 1 removable: peer 1\n'
TOOL
chmod +x "$work/zel-storage-sim"

# offers EXPECTED WORD...: the words offered for the last WORD, in order.
offers () {
  want=$1; shift
  got=$(bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zel_storage_sim
                 printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" "$work/zel-storage-sim" "$@" 2>&1 \
          | tr '\n' ' ')
  [ "$got" = "$want" ] || { echo "FAIL: completion of '$*': '$got', not '$want'" >&2; failures=$((failures + 1)); }
}

offers "serve show set " s
offers "eject emit " e
offers "--json --help --config --root --address --bus " serve --
offers "--kind " add --k
offers "--version " --v
offers "--address " --version --a
offers "internal re:movable " eject ""
offers "re:movable " set r
offers "flag_a= flag_b= flag_c= flag_d= flag_e= " set internal ""
offers "flag_c= " add card flag_c
offers "setup setup-completion " fail set
offers "get-all get " delay get
offers " " delay get ""
offers "help " help he
# The value of an option is no command: after it come the commands.
offers "show " --address unix:path=/tmp/s sh
offers " " eject internal ""
offers " " fail --count ""

# The ids come from the service that --address names.
: >"$work/calls"
offers "internal " remove --address unix:path=/tmp/s i
grep -qx 'show --address unix:path=/tmp/s' "$work/calls" || { echo "FAIL: ids asked as: $(cat "$work/calls")" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
