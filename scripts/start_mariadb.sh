#!/usr/bin/env bash
# Starts a throw-away MariaDB server for tests on 127.0.0.1:<port>, with every file under <dir>, and
# prints its process id on standard output. Stop it with `kill <pid>`; then remove <dir>.
# It has the database "lumora_test" and the user "lumora" with the password "lumora-test"
# (mysql_native_password), allowed from anywhere on loopback.
#   usage: scripts/start_mariadb.sh <dir> <port>
set -euo pipefail
dir=${1:?usage: start_mariadb.sh <dir> <port>}
port=${2:?usage: start_mariadb.sh <dir> <port>}
mkdir -p "$dir/tmp"
dir=$(cd "$dir" && pwd)
user_args=()
if [ "$(id -u)" = 0 ]; then user_args=(--user=root); fi

# Every file of the server under dir, temporary ones too: servers of tests running side by side
# share nothing.
mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --auth-root-authentication-method=normal \
  --skip-test-db "${user_args[@]}" >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }

# Standard streams away from the caller, so a caller reading our output is not held by the server.
mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mysqld.sock" --port="$port" \
  --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --skip-name-resolve --skip-log-bin \
  --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --performance-schema=OFF \
  "${user_args[@]}" </dev/null >"$dir/mysqld.log" 2>&1 &
pid=$!

client=(mariadb --no-defaults -uroot --socket="$dir/mysqld.sock")
for _ in $(seq 1 300); do
  if "${client[@]}" -e "select 1" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then cat "$dir/mysqld.log" >&2; exit 1; fi
  sleep 0.1
done
"${client[@]}" -e "CREATE DATABASE lumora_test;
  CREATE USER 'lumora'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('lumora-test');
  GRANT ALL ON lumora_test.* TO 'lumora'@'%';" || { kill "$pid"; cat "$dir/mysqld.log" >&2; exit 1; }
echo "$pid"
