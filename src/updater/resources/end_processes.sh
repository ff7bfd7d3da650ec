# TERM, then KILL what is left after 5 s.
end_processes() {
  if [ -z "$1" ]; then return 0; fi
  /bin/kill -TERM $1 2>/dev/null || true
  round=0
  while [ "$round" -lt 50 ]; do
    left=""
    for p in $1; do
      if /bin/kill -0 "$p" 2>/dev/null; then left="$left $p"; fi
    done
    if [ -z "$left" ]; then return 0; fi
    /bin/sleep 0.1
    round=$((round + 1))
  done
  /bin/kill -KILL $left 2>/dev/null || true
}
