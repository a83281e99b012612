# Shell functions (source this file) that run a private nginx on 127.0.0.1 for the demo and
# the benchmarks: its own configuration, logs and pid file under a directory of its own, a
# free port, one process in the foreground (no master, no workers, no user switch).
#
#   nginx_start PREFIX ROOT [DIRECTIVE...]   serves ROOT; sets NGINX_PORT and NGINX_PID
#   nginx_stop                               stops it and waits
#
# The extra directives go inside server { }, for example "limit_rate 2m;".

NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}
NGINX_PORT=
NGINX_PID=

nginx_listening() {  # port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

nginx_start() {
  local prefix=$1 root=$2
  shift 2
  local extra="$*"
  mkdir -p "$prefix/tmp"
  local attempt port
  for attempt in $(seq 1 20); do
    # Below the kernel's ephemeral range, where outgoing connections take their ports.
    port=$((20000 + RANDOM % 12000))
    nginx_listening "$port" && continue
    cat >"$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections 256; }
http {
  types { application/dash+xml mpd; video/mp4 m4s; video/webm webm; text/plain txt; }
  default_type application/octet-stream;
  access_log $prefix/access.log;
  sendfile on;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    $extra
  }
}
CONF
    "$NGINX_BIN" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
    NGINX_PID=$!
    local waited
    for waited in $(seq 1 100); do
      if nginx_listening "$port"; then
        NGINX_PORT=$port
        return 0
      fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  done
  echo "nginx did not start; its error log:" >&2
  cat "$prefix/error.log" >&2 || true
  return 1
}

nginx_stop() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
