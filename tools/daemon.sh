# Sourced by the run scripts: starts a client daemon in the background and waits
# for its listening line; stops it on exit.
#   start_daemon NAME OUT LOG COMMAND...  sets daemon_pid and daemon_port (on 127.0.0.2)
#   stop_daemon                           ends it (also run on exit)
daemon_name="" daemon_pid=""
stop_daemon() {
  if [ -n "${daemon_pid:-}" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    echo "stopped $daemon_name (pid $daemon_pid)"
    daemon_pid=""
  fi
}
start_daemon() {
  daemon_name="$1"
  local out="$2" log="$3" listening=""
  shift 3
  "$@" >"$out" 2>"$log" &
  daemon_pid=$!
  trap stop_daemon EXIT
  for _ in $(seq 100); do
    listening="$(grep -m1 "^$daemon_name: listening on " "$out" || true)"
    [ -n "$listening" ] && break
    if ! kill -0 "$daemon_pid" 2>/dev/null; then
      echo "$daemon_name did not start; its log:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if [ -z "$listening" ]; then
    echo "$daemon_name does not listen after 10 seconds; its log is $log" >&2
    exit 1
  fi
  daemon_port="${listening#"$daemon_name: listening on 127.0.0.2:"}"
  daemon_port="${daemon_port%%,*}"
}
