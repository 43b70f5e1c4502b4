# A private slapd for an end-to-end test. Sourced by the tests; they provide $work, the array pids
# and fail, as for desktop.sh.

# Serves $work/server.ldif under suffix $1 on the loopback, with the scheme $2 (ldap or ldaps) and
# the global lines $3 (the TLS files, for ldaps) and the database's lines $4 (an overlay, a root
# login); anonymous reads, passwords only to log in.
# Sets port and server (its process).
start_slapd() {
  port=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 20000) }')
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
  /usr/sbin/slapd -f "$work/slapd.conf" -h "$2://127.0.0.1:$port/" -d 0 >"$work/slapd.log" 2>&1 &
  server=$!
  pids+=("$server")
  # Up to 30 s: a loaded machine.
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$server" 2>/dev/null || fail "slapd ended at start-up: $(cat "$work/slapd.log")"
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "slapd does not listen on $port"
}
