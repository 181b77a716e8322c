#!/usr/bin/env bash
# Installs what is missing and lints the C++: clang-format over src/, tests/ and fuzz/ (the
# layout .clang-format asks for), then clang-tidy under .clang-tidy over src/, with the
# compile commands of build/compile_commands.json (configured first). Exits non-zero on any
# finding. LINT_JOBS (the CPU count unless set) clang-tidy processes run at once.
#
# clang-tidy reads the .cpp files of one folder of src/ as one translation unit, a file that
# includes them all: the Boost, Asio and standard headers they share are parsed and matched
# once per folder instead of once per file, for about two fifths of the CPU time. A batch
# whose files do not compile as one (two file-local names alike) is checked again as two: the
# files the errors are in, and the rest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${PACKAGES[@]}" "${LINT_PACKAGES[@]}"
configure Release
cd "$ROOT"

status=0
echo "clang-format: src/ tests/ fuzz/"
find src tests fuzz -name '*.cpp' -o -name '*.hpp' | sort |
  xargs clang-format-14 --dry-run -Werror || status=1

LINT_DIR="$BUILD_DIR/lint"
rm -rf "$LINT_DIR"
mkdir -p "$LINT_DIR"
# The flags every file of src/ is compiled with, one a line, as the build has them.
python3 - "$BUILD_DIR/compile_commands.json" "$ROOT/src/" >"$LINT_DIR/flags" <<'PY'
import json, shlex, sys
entry = next(e for e in json.load(open(sys.argv[1])) if e["file"].startswith(sys.argv[2]))
args = shlex.split(entry["command"])[1:]
skip = {"-o", "-c"}
kept = [a for i, a in enumerate(args) if a not in skip and (i == 0 or args[i - 1] not in skip)]
print("\n".join(kept))
PY
export ROOT LINT_DIR

# tidy FILE...: clang-tidy over the files read as one; prints the findings, fails on any.
tidy() {
  local batch out status=0 half flags
  batch="$LINT_DIR/$(echo "$1" | tr / _)-$#.cpp"
  printf '#include "%s"  // NOLINT(bugprone-suspicious-include)\n' "${@/#/$ROOT/}" >"$batch"
  mapfile -t flags <"$LINT_DIR/flags"
  out="$(clang-tidy-19 --quiet --config-file="$ROOT/.clang-tidy" --warnings-as-errors='*' \
    "$batch" -- "${flags[@]}" 2>&1)" || status=$?
  if [ "$status" -ne 0 ] && [ "$#" -gt 1 ] && grep -q '\[clang-diagnostic-error\]' <<<"$out"; then
    # The files the errors are in (the later of two alike names) apart from the rest, else halves.
    local file apart=() rest=()
    for file in "$@"; do
      if grep -q "^$ROOT/$file:[0-9]*:[0-9]*: error: .*\[clang-diagnostic-error\]" <<<"$out"; then
        apart+=("$file")
      else
        rest+=("$file")
      fi
    done
    if [ "${#apart[@]}" -eq 0 ] || [ "${#rest[@]}" -eq 0 ]; then
      half=$(($# / 2))
      apart=("${@:1:half}") rest=("${@:half+1}")
    fi
    status=0
    tidy "${rest[@]}" || status=1
    tidy "${apart[@]}" || status=1
    return "$status"
  fi
  grep -v ' generated\.$' <<<"$out" || true
  return "$status"
}
# tidy_folder DIR: the folder's own .cpp files (not its subfolders').
tidy_folder() {
  local files
  mapfile -t files < <(find "$1" -maxdepth 1 -name '*.cpp' | sort)
  tidy "${files[@]}"
}
export -f tidy tidy_folder

# Folders with the most files first, so that the longest batches start early.
folders="$(find src -name '*.cpp' -printf '%h\n' | sort | uniq -c | sort -rn | awk '{ print $2 }')"
echo "clang-tidy: $(find src -name '*.cpp' | wc -l) files of src/ in $(wc -l <<<"$folders") folders"
xargs -P "${LINT_JOBS:-$(nproc)}" -I{} bash -c 'tidy_folder "$1"' _ {} <<<"$folders" || status=1
[ "$status" -ne 0 ] || echo "Lint: no findings"
exit "$status"
