#!/usr/bin/env bash
# Checks that every file and code name docs/architecture.md writes in
# backticks still exists, so that the map stays true when the code moves:
#   a path (with "/" or a file extension): the file or folder exists; a bare
#     file name (headers are included by it) exists somewhere in the tree;
#   Class::Member: a definition "Class::Member(" exists, or the header that
#     declares Class names Member;
#   a plain identifier: the sources (or a CMakeLists.txt) name it as a word.
# Anything else in backticks (a text, an arrow) is not checked. The README's
# layout section must link the map.
#   bash scripts/check_architecture_map.sh [ROOT] [MAP]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
map=${2:-$root/docs/architecture.md}
cd "$root" || exit 2
[[ -f $map ]] || { echo "no map: $map"; exit 2; }

dirs=(platform core transport cipher uploader ui)
sources() { grep -rl --include='*.h' --include='*.cpp' "$@" "${dirs[@]}"; }

missing=0
checked=0
while IFS= read -r name; do
  if [[ $name == */* || $name =~ \.(h|cpp|md|sh|py|txt)$ ]]; then
    if [[ $name == */* ]]; then
      [[ -e $name ]]
    else
      [[ -n $(find "${dirs[@]}" tests scripts docs -name "$name" -print -quit) ]]
    fi || { echo "missing file: $name"; missing=$((missing + 1)); }
  elif [[ $name =~ ^([A-Za-z_][A-Za-z0-9_]*)::([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    cls=${BASH_REMATCH[1]} member=${BASH_REMATCH[2]}
    if ! sources -qE "\\b${cls}::${member}\\(" >/dev/null; then
      found=0
      for h in $(grep -rlE --include='*.h' "^\s*(class|struct) ${cls}\b" "${dirs[@]}"); do
        grep -qw "$member" "$h" && found=1 && break
      done
      ((found)) || { echo "missing function: $name"; missing=$((missing + 1)); }
    fi
  elif [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
    sources -qw "$name" >/dev/null ||
      grep -rqw --include=CMakeLists.txt "$name" "${dirs[@]}" tests CMakeLists.txt ||
      { echo "missing name: $name"; missing=$((missing + 1)); }
  else
    continue
  fi
  checked=$((checked + 1))
done < <(grep -o '`[^`]*`' "$map" | tr -d '`' | sort -u)

# The README's layout section leads to the map.
if ! sed -n '/^## Layout/,/^## /p' README.md | grep -q 'docs/architecture.md'; then
  echo "README.md: the layout section does not link docs/architecture.md"
  missing=$((missing + 1))
fi

echo "$checked names checked, $missing missing"
# A map that names nothing checks nothing.
((checked >= 50 && missing == 0))
