# A private slapd for an end-to-end test. Sourced by the tests; they provide $work, the array pids
# and fail, as for desktop.sh.

# Serves $work/server.ldif under suffix $1 on the loopback, with the scheme $2 (ldap or ldaps) and
# the global lines $3 (the TLS files, for ldaps) and the database's lines $4 (an overlay, a root
# login); anonymous reads, passwords only to log in.
# Sets port and server (its process).
start_slapd() {
  mkdir -p "$work/db"
  {
    printf '%s\n' "include /etc/ldap/schema/core.schema" "pidfile $work/slapd.pid" \
      "modulepath /usr/lib/ldap" "moduleload back_mdb"
    [ -n "$3" ] && printf '%s\n' "$3"
    printf '%s\n' "database mdb" "maxsize 104857600" "suffix \"$1\"" "directory $work/db" \
      "access to attrs=userPassword by anonymous auth by * none" "access to * by * read"
    [ -n "${4:-}" ] && printf '%s\n' "$4"
  } >"$work/slapd.conf"
  /usr/sbin/slapadd -q -f "$work/slapd.conf" -l "$work/server.ldif" >"$work/slapadd.log" 2>&1 ||
    fail "slapadd failed: $(cat "$work/slapadd.log")"
  # A port the kernel gives free now; another test may take it before slapd binds it, so a
  # slapd that ends at start-up is started again on another.
  for _ in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
      fail "no free port"
    rm -f "$work/slapd.pid"
    /usr/sbin/slapd -f "$work/slapd.conf" -h "$2://127.0.0.1:$port/" -d 0 >"$work/slapd.log" 2>&1 &
    server=$!
    pids+=("$server")
    slapd_listens && return 0
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    unset 'pids[-1]'
  done
  # slapd -d 0 says nothing of a port taken: five ends at start-up are taken for a fault.
  fail "slapd ended at start-up five times, the last: $(cat "$work/slapd.log")"
}

# Whether the slapd just started ($server, on $port) listens: it wrote its pid file, which it does
# once its listener is bound, so an answer on the port is its own and not another test's. Up to
# 30 s: a loaded machine.
slapd_listens() {
  for _ in $(seq 300); do
    kill -0 "$server" 2>/dev/null || return 1
    if [ "$(cat "$work/slapd.pid" 2>/dev/null)" = "$server" ] &&
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  fail "slapd does not listen on $port: $(cat "$work/slapd.log")"
}
