#!/usr/bin/env bash
# scripts/verify-ledger given what it cannot check: each input must end in exactly one line that
# says what was looked for and where, with exit status 1 and never a Python traceback. A project
# set up by scripts/by-hand (no service needed) supplies the sound parts that each case spoils.
#
#   bash tests/readme/verify_ledger_inputs_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-verify-inputs-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
python=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a shim

export TALLOWMERE_HOME="$work/central" HOME="$work/home" XDG_DATA_HOME="$work/data"
project="$work/My Song"
mkdir -p "$project" "$HOME"
CONTRIBUTOR=me bash "$repo/scripts/by-hand" "$project" > "$work/by-hand.out" || fail "scripts/by-hand failed"
work_id=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["work_id"])' "$project/.tallowmere")
central_dir="$TALLOWMERE_HOME/projects/$work_id"

# A fresh project without a ledger is sound: no entries, nothing to report.
"$python" "$repo/scripts/verify-ledger" "$project" > "$work/fresh.out" 2>&1 || fail "fresh project: $(cat "$work/fresh.out")"
grep -qxF "$central_dir/ledger.jsonl: 0 entries, all verified" "$work/fresh.out" || fail "fresh project: $(cat "$work/fresh.out")"

# A copy of the sound central directory (or project folder) with one thing spoilt; prints its path.
central_copy() {
  local copy="$work/central-$1"
  cp -r "$central_dir" "$copy"
  echo "$copy"
}
folder_with_pointer() {
  local folder="$work/folder-$1"
  mkdir -p "$folder"
  echo "$folder"
}

# Runs verify-ledger on `$2` (with the environment in front of it, if any) and expects one line
# holding `$3` on its output, exit status 1.
cannot_check() {
  local name=$1 target=$2 expected=$3
  shift 3
  local status=0
  env "$@" "$python" "$repo/scripts/verify-ledger" "$target" > "$work/$name.out" 2>&1 || status=$?
  local output
  output=$(cat "$work/$name.out")
  [ "$status" = 1 ] || fail "$name: exit status $status: $output"
  ! grep -q "Traceback" "$work/$name.out" || fail "$name: a traceback: $output"
  [ "$(wc -l < "$work/$name.out")" = 1 ] || fail "$name: not one line: $output"
  grep -qF -- "$expected" "$work/$name.out" || fail "$name: no \"$expected\" in: $output"
}

cannot_check missing-folder "$work/nowhere" "no folder at $work/nowhere"
mkdir -p "$work/plain"
cannot_check no-project "$work/plain" \
  "$work/plain is neither a project folder (no pointer file .tallowmere in it) nor a central directory (no manifest.json in it)"
cannot_check other-root "$project" \
  "the pointer file $project/.tallowmere names work id $work_id, but there is no central directory $work/elsewhere/projects/$work_id (central root from TALLOWMERE_HOME)" \
  TALLOWMERE_HOME="$work/elsewhere"
cannot_check default-root "$project" \
  "there is no central directory $work/home/.tallowmere/projects/$work_id (central root ~/.tallowmere, as TALLOWMERE_HOME is not set)" \
  -u TALLOWMERE_HOME

folder=$(folder_with_pointer not-json)
printf 'work-1234\n' > "$folder/.tallowmere"
cannot_check pointer-not-json "$folder" "the pointer file $folder/.tallowmere is not JSON (Expecting value: line 1 column 1 (char 0))"
folder=$(folder_with_pointer no-work-id)
printf '{"schema_version": "0.1"}\n' > "$folder/.tallowmere"
cannot_check pointer-without-work-id "$folder" "the pointer file $folder/.tallowmere names no work id"
folder=$(folder_with_pointer escaping-work-id)
printf '{"work_id": "../%s"}\n' "$work_id" > "$folder/.tallowmere"
cannot_check pointer-escaping-work-id "$folder" "the pointer file $folder/.tallowmere names no work id"
folder=$(folder_with_pointer pointer-folder)
mkdir "$folder/.tallowmere"
cannot_check pointer-is-a-folder "$folder" "the pointer file $folder/.tallowmere is not a regular file"
folder=$(folder_with_pointer pointer-fifo)
mkfifo "$folder/.tallowmere"
cannot_check pointer-is-a-fifo "$folder" "the pointer file $folder/.tallowmere is not a regular file"

copy=$(central_copy no-manifest)
rm "$copy/manifest.json"
cannot_check no-manifest "$copy" "is neither a project folder"
folder=$(folder_with_pointer pointer-to-no-manifest)
mkdir -p "$TALLOWMERE_HOME/projects/empty-central"
printf '{"work_id": "empty-central"}\n' > "$folder/.tallowmere"
cannot_check pointer-to-no-manifest "$folder" "no manifest at $TALLOWMERE_HOME/projects/empty-central/manifest.json"
copy=$(central_copy manifest-not-json)
printf '{"contributors": [' > "$copy/manifest.json"
cannot_check manifest-not-json "$copy" "the manifest $copy/manifest.json is not JSON (Expecting value: line 1 column 19 (char 18))"
copy=$(central_copy manifest-not-utf8)
printf '{"title": "\xff"}' > "$copy/manifest.json"
cannot_check manifest-not-utf8 "$copy" "the manifest $copy/manifest.json is not UTF-8 text"
for shape in '[]' '{"contributors": 3}' '{"contributors": [{"display_name": "me"}]}' '{"contributors": ["me"]}'; do
  copy=$(central_copy "manifest-shape-$RANDOM")
  printf '%s' "$shape" > "$copy/manifest.json"
  cannot_check "manifest-shape $shape" "$copy" \
    "the manifest $copy/manifest.json is not a project manifest: it needs a \"contributors\" list"
done

copy=$(central_copy no-ledger)
"$python" - "$copy/manifest.json" <<'PYTHON'
import json, sys
manifest = json.load(open(sys.argv[1]))
manifest["current_sequence"] = 3
json.dump(manifest, open(sys.argv[1], "w"))
PYTHON
cannot_check missing-ledger "$copy" "no ledger at $copy/ledger.jsonl, though the manifest $copy/manifest.json records 3 entries"
copy=$(central_copy ledger-folder)
mkdir "$copy/ledger.jsonl"
cannot_check ledger-is-a-folder "$copy" "the ledger $copy/ledger.jsonl is not a regular file"
copy=$(central_copy ledger-not-utf8)
printf '\xfe\n' > "$copy/ledger.jsonl"
cannot_check ledger-not-utf8 "$copy" "the ledger $copy/ledger.jsonl is not UTF-8 text"

# The signatures are checked with openssl; without it nothing can be said about them.
copy=$(central_copy no-openssl)
printf '{}\n' > "$copy/ledger.jsonl"
mkdir -p "$work/empty-bin"
cannot_check no-openssl "$copy" "openssl, which checks the signatures, is not on PATH" PATH="$work/empty-bin"

echo "verify-ledger: every input it cannot check gives one line and exit status 1"
