#!/bin/bash
# A scripted kess session (init, add with tags, TOTP and fields, ls, search,
# show, edit, check, rm, trash, restore, export in every format, import,
# merge, textconv, passwd, gen and the usual errors) whose transcript, every
# step's stdout, stderr and exit code, has ids, times and one-time codes
# normalised, so that two builds of kess can be compared byte for byte:
#
#   tests/kess/tools/session_transcript.sh OLD/kess /tmp/old > old.txt
#   tests/kess/tools/session_transcript.sh NEW/kess /tmp/new > new.txt
#   diff old.txt new.txt
#
# Generated passwords are compared by their shape only. FOLDER is removed
# and made again.
if [ $# -ne 2 ]; then
  echo "usage: $0 KESS FOLDER" >&2
  exit 1
fi
K=$(realpath "$1"); D=$2
# kess refuses password files that others can read.
umask 077
rm -rf "$D"; mkdir -p "$D"; cd "$D" || exit 1
printf 'master pw\n' > pw; printf 'new master\n' > pw2
printf 'hunter2\n' > e1; printf 'Tr0ub4dor&3 correct horse\n' > e2; printf 'short\n' > e3
printf 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n' > totp; printf 'sekrit value\n' > sec
norm() {
  sed -E -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<ID>/g' \
    -e 's/\b[0-9a-f]{8,36}\b/<SHORTID>/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2}|Z)/<ISO>/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/<TIME>/g' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}/<DATE>/g' \
    -e 's/\b1[0-9]{9}\b/<UNIX>/g' -e 's/\b1[0-9]{12}\b/<UNIXMS>/g'
}
step() {  # step NAME CMD...: runs CMD, prints its outputs normalised
  local name=$1; shift
  "$@" > out 2> err; local rc=$?
  echo "### $name (exit $rc)"
  echo "--- stdout"; norm < out
  echo "--- stderr"; norm < err
}
P=(--password-file pw)
step init "$K" init v.kess "${P[@]}"
step add-mail "$K" add v.kess "${P[@]}" --title Mail --username anna --url https://mail.example --notes "two
lines" --entry-password-file e1 --tag work --tag 'caf\xc3\xa9' --totp-file totp --set account=DE00 --set-secret PIN --secret-file sec
step add-bank "$K" add v.kess "${P[@]}" --title Bank --username bob --entry-password-file e2 --tag money
step add-weak "$K" add v.kess "${P[@]}" --title "Weak one" --entry-password-file e3 --url 'http://x.example/a?b'
step add-ctl "$K" add v.kess "${P[@]}" --title $'Ctl\x1bTitle\ttab' --username $'u\bv' --entry-password-file e1
step add-dup-title "$K" add v.kess "${P[@]}" --title mail --entry-password-file e3
step ls "$K" ls v.kess "${P[@]}"
step ls-json "$K" ls v.kess "${P[@]}" --json
step ls-tag "$K" ls v.kess "${P[@]}" --tag work
step search "$K" search v.kess "${P[@]}" MAIL --ignore-case
step search-json "$K" search v.kess "${P[@]}" example --field url --json
step search-none "$K" search v.kess "${P[@]}" zzz
step show "$K" show v.kess "${P[@]}" Mail
step show-reveal "$K" show v.kess "${P[@]}" Mail --reveal
step show-json "$K" show v.kess "${P[@]}" Mail --json
step show-json-reveal "$K" show v.kess "${P[@]}" Mail --json --reveal
step show-ctl-json "$K" show v.kess "${P[@]}" $'Ctl\x1bTitle\ttab' --json --reveal
step show-ctl "$K" show v.kess "${P[@]}" $'ctl\x1btitle\ttab' --reveal
step show-field "$K" show v.kess "${P[@]}" Bank --field password
step show-custom "$K" show v.kess "${P[@]}" Mail --field PIN
step show-ambiguous "$K" show v.kess "${P[@]}" MAIL
step show-missing "$K" show v.kess "${P[@]}" nothing
step totp bash -c "'$K' totp v.kess --password-file pw Mail 2>&1 | sed -E 's/[0-9]+/N/g; s/seconds?/second(s)/'; exit \${PIPESTATUS[0]}"
step totp-json sh -c "'$K' totp v.kess --password-file pw Mail --json 2>&1 | sed -E 's/[0-9]+/N/g'"
step edit "$K" edit v.kess "${P[@]}" Bank --username robert --entry-password-file e3 --tag extra
step show-history "$K" show v.kess "${P[@]}" Bank --history --reveal
step check "$K" check v.kess "${P[@]}"
step check-json "$K" check v.kess "${P[@]}" --json
step rm "$K" rm v.kess "${P[@]}" "Weak one" --yes
step trash "$K" trash v.kess "${P[@]}"
step ls-after-rm "$K" ls v.kess "${P[@]}"
step restore "$K" restore v.kess "${P[@]}" "Weak one"
step rm-again "$K" rm v.kess "${P[@]}" "Weak one" --yes
step trash-json "$K" ls v.kess "${P[@]}" --trash --json
for f in kess bitwarden keepassxc; do
  step "export-$f" "$K" export v.kess "${P[@]}" "out-$f.csv" --format $f --yes
  echo "--- file out-$f.csv"; norm < "out-$f.csv"
done
step export-json "$K" export v.kess "${P[@]}" out.json --json --yes
echo "--- file out.json"; norm < out.json
step export-again "$K" export v.kess "${P[@]}" out.json --json --yes
cp v.kess base.kess
step init2 "$K" init w.kess "${P[@]}"
step import-json "$K" import w.kess "${P[@]}" out.json
step import-bitwarden "$K" import w.kess "${P[@]}" out-bitwarden.csv
step import-keepassxc-dry "$K" import w.kess "${P[@]}" out-keepassxc.csv --dry-run
step ls-imported "$K" ls w.kess "${P[@]}"
step import-bad "$K" import w.kess "${P[@]}" pw
cp v.kess other.kess
step edit-vault "$K" edit v.kess "${P[@]}" Mail --notes "vault side"
sleep 1
step edit-other "$K" edit other.kess "${P[@]}" Mail --notes "other side"
step merge-dry "$K" merge v.kess other.kess "${P[@]}" --base base.kess --dry-run
step merge-json "$K" merge v.kess other.kess "${P[@]}" --json
step ls-merged "$K" ls v.kess "${P[@]}"
echo "### textconv (sorted: entries go in id order)"; KESS_PASSWORD_FILE=pw "$K" textconv v.kess 2>&1 | norm | sort; echo "exit ${PIPESTATUS[0]}"
step passwd "$K" passwd v.kess "${P[@]}" --new-password-file pw2
step old-password "$K" ls v.kess "${P[@]}"
step new-password "$K" ls v.kess --password-file pw2
step gen sh -c "'$K' gen --length 30 --exclude-similar | awk '{print length(\$0), (\$0 ~ /[0Oo1lIi|]/) ? \"similar\" : \"clean\"}'"
step gen-json sh -c "'$K' gen --words 5 --json | sed -E 's/\"password\": \"[^\"]*\"/\"password\": P/'"
step gen-bad "$K" gen --length 3
step usage "$K" frobnicate
step no-vault "$K" ls missing.kess "${P[@]}"
step wrong-pw "$K" ls v.kess --password-file pw
step too-long "$K" add v.kess --password-file pw2 --title "$(printf 'x%.0s' {1..300})" --entry-password-file e1
step help "$K" --help
step version "$K" --version

