#!/usr/bin/env bash
# A short scripted kess session: creates a vault in a temporary folder,
# generates passwords, adds, lists, searches, shows and edits entries, and
# opens the vault again with a wrong password. Each command is printed
# before it runs; the folder is removed at the end.
#
# Usage: programs/kess/demo.sh path/to/kess
set -euo pipefail

if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/kess" >&2
  exit 1
fi
kess="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
dir="$(mktemp -d "${TMPDIR:-/tmp}/kess-demo.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
cd "$dir"

say() {
  printf '\n$ kess'
  printf ' %q' "$@"
  printf '\n'
}
run() {
  say "$@"
  "$kess" "$@"
}

# Scripts give passwords as the first line of a file (or of a descriptor),
# never on the command line.
umask 077
echo 'demo master password' >master.txt
echo 'an entry password, typed once' >entry.txt
echo "# in $dir: master.txt holds the master password"

run init demo.kess --password-file master.txt
run gen --length 24
run gen --length 12 --every-class --json

say add demo.kess --title mail --username alice --url https://mail.example.com \
  --generate --password-file master.txt
mail_id="$("$kess" add demo.kess --title mail --username alice \
  --url https://mail.example.com --generate --password-file master.txt)"
echo "$mail_id"

# Notes that may be secret come from a file, not the command line.
printf 'PIN letter in the drawer\nsecond line\n' >notes.txt
run add demo.kess --title bank --username bob \
  --url https://bank.example --notes-file notes.txt \
  --entry-password-file entry.txt --password-file master.txt

run ls demo.kess --password-file master.txt
run search demo.kess MAIL --ignore-case --password-file master.txt
short_id="${mail_id:0:8}"
run show demo.kess "$short_id" --password-file master.txt
run show demo.kess "$short_id" --field password --password-file master.txt
run edit demo.kess "$short_id" --username alice@mail.example.com \
  --password-file master.txt

# Every command opens the file afresh: this is the vault as saved.
run ls demo.kess --json --password-file master.txt

echo 'not the master password' >wrong.txt
status=0
run ls demo.kess --password-file wrong.txt || status=$?
echo "# exit code $status"
