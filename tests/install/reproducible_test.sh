#!/usr/bin/env bash
# Two builds of one commit by the tree's rules (cmake/Reproducible.cmake), in
# folders of different lengths, checked out at different times and built
# without a compiler cache, install the same bytes; what the code logs names
# its files relative to the tree, and the embedded picture's time is the
# commit's.
#   reproducible_test.sh <the tree's source folder>
set -uo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
commit_time=981173106  # 2001-02-03 04:05:06 UTC

build() {  # <folder> <the picture's checkout time>
  local dir=$1 tree=$1/tree
  mkdir -p "$dir"
  cp -r "$src/tests/install/reproducible" "$tree"
  git -C "$tree" init -q && git -C "$tree" add -A &&
    GIT_COMMITTER_DATE="@$commit_time +0000" GIT_AUTHOR_DATE="@$commit_time +0000" \
      git -C "$tree" -c user.name=t -c user.email=t@t commit -qm t || { fail "git in $tree"; return 1; }
  touch -d "$2" "$tree/picture.svg"
  # No compiler cache: it would hand the second build the first one's objects.
  if ! { env -u SOURCE_DATE_EPOCH CCACHE_DISABLE=1 cmake -S "$tree" -B "$tree/build" -G Ninja \
           -DCMAKE_BUILD_TYPE=Release -DVELTRANO_CMAKE_DIR="$src/cmake" &&
         env -u SOURCE_DATE_EPOCH CCACHE_DISABLE=1 cmake --build "$tree/build" &&
         cmake --install "$tree/build" --prefix "$dir/prefix" --strip; } >"$dir/log" 2>&1; then
    cat "$dir/log"
    fail "the build in $dir"
    return 1
  fi
}
a=$work/a
b=$work/a-folder-of-another-length/b
build "$a" "2010-01-01 00:00:00" && build "$b" "2020-06-15 12:30:00" || exit 1

files=$(cd "$a/prefix" && find . -type f | sort)
[ -n "$files" ] || fail "nothing installed"
[ "$files" = "$(cd "$b/prefix" && find . -type f | sort)" ] || fail "the two installs hold different files"
for f in $files; do
  cmp "$a/prefix/$f" "$b/prefix/$f" || fail "$f differs between the two builds"
  grep -qaF "$work/" "$a/prefix/$f" && fail "$f names the folder it was built in"
done
out=$("$a/prefix/bin/where_main")
[ "$out" = "lib/where.cpp generated.cpp main.cpp $commit_time" ] ||
  fail "where_main says '$out', wanted 'lib/where.cpp generated.cpp main.cpp $commit_time'"
[ "$fails" -eq 0 ] || exit 1
echo "ok: two builds in two folders install the same bytes"
