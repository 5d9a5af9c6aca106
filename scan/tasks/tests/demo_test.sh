#!/usr/bin/env bash
# scripts/demo on the built programs: it tells its phases, and what its report
# says of a mail is what the databases hold.
set -euo pipefail
demo=$1
bin=$KIVO_BIN
scratch=$(mktemp -d "${TMPDIR:-/tmp}/demotest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
out=$scratch/out
TMPDIR=$scratch KIVO_BIN=$bin bash "$demo" >"$out" 2>&1 || { cat "$out"; echo "demo failed"; exit 1; }
fail() { cat "$out"; echo "FAIL: $*"; exit 1; }
for phase in "making a data directory" "adding a content-filter rule" "starting the server" "loading the mail scanner" "sending 9 sample mails" \
             "reading back what happened" "the data directory stays" "remove it with" "stopping the server"; do
  grep -q "^demo: $phase" "$out" || fail "no phase '$phase'"
done
data=$(sed -n 's/^demo: making a data directory.*: //p' "$out")
[ -d "$data" ] || fail "no data directory $data"
grep -qxF "  rm -rf $(printf %q "$(dirname "$data")")" "$out" || fail "no removal command for $(dirname "$data")"
report() {  # the report lines of sample N
  awk -v n="$1." '$1 == n {on = 1; next} /^[0-9]+\./ {on = 0} on && NF' "$out"
}
has() {  # sample, text
  local r
  r=$(report "$1")
  grep -qF -- "$2" <<<"$r" || fail "sample $1 says no '$2'"
}
dump() { "$bin/domsim" dump --data "$data" "$@"; }
mail=$(dump mail/bbrown.nsf)
quar=$(dump kvquar.nsf)
# The clean memo and the inbound MIME mail are delivered with their attachment.
has 1 'delivered to Bob Brown, subject "Quarterly report"'
has 1 "report.txt kept"
grep -qF 'Subject flags=0x0004 TEXT "Quarterly report"' <<<"$mail" || fail "no clean memo in the mail file"
has 8 'delivered to Bob Brown, subject "Hello from outside"'
has 8 "report.txt kept"
# Every subject the report shows as delivered is in the mail file; every block
# type it shows as quarantined is in kvquar.nsf.
for n in $(seq 9); do
  subject=$(report "$n" | sed -n 's/^ *delivered to Bob Brown, subject "\(.*\)"$/\1/p')
  if [ -n "$subject" ]; then
    grep -qF "Subject flags=0x0004 TEXT \"$subject\"" <<<"$mail" || fail "sample $n: '$subject' is not in the mail file"
  fi
  block=$(report "$n" | sed -n 's/.*quarantined in kvquar.nsf (block type \(.*\))$/\1/p')
  if [ -n "$block" ]; then
    grep -qF "I_Blocktype flags=0x0004 TEXT \"$block\"" <<<"$quar" || fail "sample $n: no block type $block in kvquar.nsf"
  fi
done
# The sealed mail is quarantined, not delivered and not called deleted.
has 6 "not delivered: quarantined in kvquar.nsf"
grep -qF 'Subject flags=0x0004 TEXT "Secret"' <<<"$quar" || fail "the sealed mail is not in kvquar.nsf"
! grep -qF 'TEXT "Secret' <<<"$mail" || fail "the sealed mail was delivered"
# The memo with the keyword of the filter rule is deleted, with an event.
has 7 "not delivered: deleted"
report 7 | grep -q "event " || fail "sample 7 has no event"
! grep -qF 'TEXT "Plans"' <<<"$mail" || fail "the filtered memo was delivered"
echo "demo report matches the databases"
