#!/bin/bash
# The main job: installs what running needs, builds the two programs it
# starts, then starts the local stand-in for the node service (account web
# API, broker and tunnel server over TLS, with a certificate made for this
# run, and libslirp as the internet side) and Dovemark on a demo device
# folder. With a display (or under xvfb-run) Dovemark's window appears: on
# a first start its sign-up wizard asks for the account, which this script
# prints (choose "Set-up"; or sign up a new one: the stand-in prints the
# sign-up key here in place of a mail). Without a display the screens run
# alone and a script does the same set-up. Dovemark then logs in, connects
# its tunnel through the stand-in and serves on the local network and
# inside the tunnel; the script prints the addresses and the log-in, then
# what happens, until Ctrl-C (exit status 130) or Dovemark's Quit (0); 1
# when something fails.
#
# Settings (environment):
#   DOVEMARK_HOME         run folder: demo device, logs, this run's files (default: .run)
#   DOVEMARK_BIND         address the local listener binds (default 127.0.0.1;
#                         0.0.0.0 serves the local network)
#   DOVEMARK_PORT         local listener's port (default 8080; 0 takes any free port)
#   DOVEMARK_TUNNEL_PORT  host port that reaches the node's 8080 through the tunnel (default 18080)
#   DOVEMARK_PUBLIC_PORT  host port that reaches the node's public website, port 80, through
#                         the tunnel (default 18081)
#   DOVEMARK_USER         the account's mail address (default owner@example.com)
#   DOVEMARK_PASSWORD     the account's password (default: the last run's, at first a
#                         random one; printed; a different one is refused where
#                         Dovemark has its profile already)
#   DOVEMARK_JOBS         parallel build jobs (default: the number of processors)
#   DOVEMARK_HEADLESS     1: no window even with a display
# For the tests: DOVEMARK_PREBUILT=DIR skips the install and the build and
# runs the programs of the build tree DIR.
set -euo pipefail
# A step that fails where no check of ours expected it still ends the run
# with words (set -e would end it silently).
trap 'echo "run.sh: stopped: the command at line $LINENO failed (status $?)" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if (($#)); then
  header() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
  [[ $1 == -h || $1 == --help ]] && { header; exit 0; }
  { echo "run.sh: unknown argument \"$1\" (run.sh takes none: its settings are environment variables)"; header; } >&2
  exit 2
fi

# Once the programs may run (cleanupSet), the reason waits until they have
# stopped and their last lines have passed: it is the last line of the run.
failure=''
cleanupSet=''
fail() {
  if [[ -n $cleanupSet && $BASHPID == "$$" ]]; then
    failure="run.sh: $*"
    exit 1
  fi
  echo "run.sh: $*" >&2
  exit 1
}
# Sets the variable to the setting's port (not through $(...): a failure
# there would end only the subshell, and the run would go on to say so a
# second time).
port_setting() {  # variable setting default
  local value=${!2:-$3}
  [[ $value =~ ^[0-9]{1,5}$ ]] && ((10#$value <= 65535)) || fail "$2 must be a port number from 0 to 65535, not \"$value\""
  printf -v "$1" '%d' "$((10#$value))"
}
home=${DOVEMARK_HOME:-$root/.run}
bind=${DOVEMARK_BIND:-127.0.0.1}
port_setting port DOVEMARK_PORT 8080
port_setting tunnelPort DOVEMARK_TUNNEL_PORT 18080
port_setting publicPort DOVEMARK_PUBLIC_PORT 18081
user=${DOVEMARK_USER:-owner@example.com}
jobs=${DOVEMARK_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail "DOVEMARK_JOBS must be a number of jobs from 1, not \"$jobs\""
[[ $bind =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || fail "DOVEMARK_BIND must be an IPv4 address such as 127.0.0.1 or 0.0.0.0, not \"$bind\""
[[ $user != *[$' \t\r\n']* && -n $user ]] || fail "DOVEMARK_USER must be one word (a mail address)"
[[ ${DOVEMARK_PASSWORD-x} != *[$'\r\n']* && ${DOVEMARK_PASSWORD-x} != "" ]] || fail "DOVEMARK_PASSWORD must be one line, not empty"
[[ ${DOVEMARK_PASSWORD-x} != [$' \t']* && ${DOVEMARK_PASSWORD-x} != *[$' \t'] ]] ||
  fail "DOVEMARK_PASSWORD must not begin or end with a blank (the settings file would lose it)"

# One run a folder: the lock is held until this script and the programs it
# started have ended (they inherit it), and nothing in the folder is
# touched before it is taken.
mkdir -p "$home"
home=$(cd "$home" && pwd)
exec 9>>"$home/run.lock"
if ! flock -n 9; then
  other=$(cat "$home/run.pid" 2>/dev/null || true)
  fail "another run is using $home${other:+ (process $other)}; nothing was changed.
Stop that run first (Ctrl-C in its terminal), or give this one its own folder: DOVEMARK_HOME=/another/folder bash scripts/run.sh"
fi

device=$home/device
storage="$device/My Documents/MyStorage"
profile="$device/Program Files/Dovemark/Dovemark.dat"
# The stand-in's account book: its tunnel accounts and users, kept from
# run to run (sign-ups, passwords changed on Dovemark's Setting page). A
# user's password is there only as a salted hash; the run's own account's
# password (made by the run, or given) is kept in account-password.
book=$home/standin-accounts.conf
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }
sha256() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
# The book's "SALT:HASH" of a mail address's password (status 1: none).
book_hash() {
  [[ -f $book ]] || return 1
  awk -v want="[user $1]" '/^\[/ { inside = ($0 == want) }
    inside && /^password_hash *=/ { sub(/^password_hash *= */, ""); value = $0; found = 1 }
    END { if (found) print value; exit !found }' "$book"
}
book_matches() {  # mail password
  local entry
  entry=$(book_hash "$1") || return 1
  [[ $(sha256 "${entry%%:*}$2") == "${entry#*:}" ]]
}
stored=$(cat "$home/account-password" 2>/dev/null || true)
inBook=''
book_hash "$user" >/dev/null && inBook=1
# The account Dovemark's profile logs in as, from its log-in line. It is
# kept in a file of its own: the log is emptied at every run, also by a
# run that ends before Dovemark logs in.
profileAccountFile=$home/profile-account
logged_in_as() {  # log
  sed -n 's/.*] \(profile loaded; \)\{0,1\}logged in as \(.*\), tunnel account .*/\2/p' "$1" 2>/dev/null | tail -1
}
# Dovemark's profile logs in with the password it keeps: a different one
# here would lock the folder (both ends would disagree), so it is
# refused before anything changes. The profile's account is the one its
# last log-in named (an account signed up in the wizard, say), else
# the run's.
if [[ -n ${DOVEMARK_PASSWORD:-} && -f $profile ]]; then
  profileAccount=$(cat "$profileAccountFile" 2>/dev/null || true)
  # A folder from before the account had its file: the last run's log.
  [[ -n $profileAccount || -e $profileAccountFile ]] || profileAccount=$(logged_in_as "$home/dovemark.log" || true)
  if [[ -n $profileAccount && $profileAccount != "$user" ]]; then
    book_hash "$profileAccount" >/dev/null && ! book_matches "$profileAccount" "$DOVEMARK_PASSWORD" && mismatch=1
  elif [[ -n $inBook ]] && ! book_matches "$user" "$DOVEMARK_PASSWORD" ||
    [[ -z $inBook && -n $stored && $DOVEMARK_PASSWORD != "$stored" ]]; then
    mismatch=1
  fi
  if [[ -n ${mismatch:-} ]]; then
    fail "DOVEMARK_PASSWORD differs from the password of ${profileAccount:-$user} that Dovemark in $home logs in with; nothing was changed.
Change the password on Dovemark's Setting page (run without DOVEMARK_PASSWORD), or start afresh in a folder of its own:
  DOVEMARK_HOME=/another/folder DOVEMARK_PASSWORD=... bash scripts/run.sh"
  fi
fi
# The account's password: the one given, else the stored one while the
# book agrees, else (the account's password was changed on the Setting
# page) none known here; a first start needs one: a new random one.
if [[ -n ${DOVEMARK_PASSWORD:-} ]]; then
  password=$DOVEMARK_PASSWORD
elif [[ -n $stored ]] && { [[ -z $inBook ]] || book_matches "$user" "$stored"; }; then
  password=$stored
elif [[ -z $inBook || ! -f $profile ]]; then
  password=$(openssl rand -hex 8)
else
  password=''
fi
echo $$ >"$home/run.pid"
# A first start makes a new profile: whatever account an older one had is
# no longer the profile's.
[[ -f $profile ]] || rm -f "$profileAccountFile"

# Whatever was started is stopped on the way out: Dovemark first, so that
# it does not report its tunnel lost.
# Each program runs under a watcher (below): *Pid is the program,
# *Watch the watcher, which ends when the program has.
standinPid='' standinWatch='' nodePid='' nodeWatch='' interrupted='' building='' quit=''
cleanup() {
  local status=$?
  trap '' INT TERM
  local tenths
  for pair in "$nodePid:$nodeWatch" "$standinPid:$standinWatch"; do
    [[ $pair != : ]] || continue
    [[ -z ${pair%%:*} ]] || kill -TERM "${pair%%:*}" 2>/dev/null || true
    [[ -n ${pair##*:} ]] || continue
    # A program that has not ended after 30 s of its own stopping is killed.
    for ((tenths = 0; tenths < 300; ++tenths)); do
      kill -0 "${pair##*:}" 2>/dev/null || break
      sleep 0.1
    done
    [[ -z ${pair%%:*} ]] || ! kill -0 "${pair##*:}" 2>/dev/null || kill -KILL "${pair%%:*}" 2>/dev/null || true
    wait "${pair##*:}" 2>/dev/null || true
  done
  # The programs' last lines reach the console before the run's own: their
  # console readers go on (their lines show now, started or not) until
  # they have passed the last line on (bounded: a reader is never waited
  # for long).
  if [[ -n $nodeWatch || -n $standinWatch ]]; then
    touch "$home/banner.shown"
    for ((tenths = 0; tenths < 50; ++tenths)); do
      [[ ( -z $nodeWatch || -e $home/dovemark.console-ended ) &&
        ( -z $standinWatch || -e $home/standin.console-ended ) ]] && break
      sleep 0.1
    done
  fi
  wait 2>/dev/null || true
  [[ -z $failure ]] || printf '%s\n' "$failure" >&2
  if [[ -n $interrupted ]]; then
    [[ -n $building && -t 1 ]] && printf '\r\033[K'  # the build's progress line, cut short
    echo "$(date '+[%Y/%m/%d %H:%M:%S]') interrupted; everything stopped"
    status=$interrupted
  elif [[ -n $quit ]]; then
    echo "$(date '+[%Y/%m/%d %H:%M:%S]') Dovemark was quit; everything stopped"
  fi
  exit "$status"
}
trap cleanup EXIT
cleanupSet=1
trap 'interrupted=130; exit 130' INT
trap 'interrupted=143; exit 143' TERM

# Shows the build's progress on one line ("[done/all] what"); the full
# output goes to the log.
show_progress() {
  local log=$1 line shown=-1 columns=80
  [[ -t 1 ]] && columns=$(tput cols 2>/dev/null || echo 80)
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    if [[ -t 1 ]]; then
      line="building [${BASH_REMATCH[1]}/${BASH_REMATCH[2]}] ${BASH_REMATCH[3]}"
      printf '\r\033[K%s' "${line:0:columns-1}"
    elif ((BASH_REMATCH[1] * 10 / BASH_REMATCH[2] > shown)); then
      shown=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      echo "building [${BASH_REMATCH[1]}/${BASH_REMATCH[2]}]"
    fi
  done
  [[ -t 1 ]] && printf '\r\033[K'
  return 0
}

if [[ -n ${DOVEMARK_PREBUILT:-} ]]; then
  bin=$(cd "$DOVEMARK_PREBUILT" && pwd)
else
  bash scripts/install-deps.sh run
  bin=$root/build
  # Another run in another folder, or scripts/build.sh, may be building
  # the same tree.
  # shellcheck source=scripts/build-lock.sh
  source "$root/scripts/build-lock.sh"
  build_lock "$bin"
  log=$bin/run-build.log
  : >"$log"
  echo "building the programs with $jobs jobs (log: ${log#"$root"/})"
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  # A new tree leaves the tests out (they need the test packages); a tree
  # that the test command made keeps them.
  configure=()
  [[ -f $bin/CMakeCache.txt ]] || configure=(-DQX_BUILD_TESTS=OFF)
  started=$SECONDS
  building=1
  if ! { cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" &&
    cmake --build "$bin" -j "$jobs" --target qx-standin dovemark installhook-run; } 2>&1 | show_progress "$log"; then
    tail -40 "$log"
    fail "the build failed (log: $log)"
  fi
  flock -u 8
  building=''
  echo "built in $((SECONDS - started)) s"
fi
standinProgram=$bin/tools/standin/qx-standin
nodeProgram=$bin/app/dovemark/dovemark
installProgram=$bin/setup/installhook-run
[[ -x $standinProgram && -x $nodeProgram && -x $installProgram ]] || fail "no programs in $bin"

# MyStorage is its owner's alone from the start (Dovemark would shut one
# made open, and say so); the public folder is for anyone to read, and
# the folders on the way are changed by their owner alone, whatever the
# umask (under 000 another user could swap MyStorage for a folder of
# their own).
(umask 022 && mkdir -p "$device/My Documents/public_html")
mkdir -p -m 700 "$storage"

umask 077
# The stand-in's certificate, made for this run.
pki=$home/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$pki/standin.key" -out "$pki/standin.crt" 2>/dev/null
# The accounts go in the book (not on the command line, where ps shows
# them): at first the tunnel account and the user the account web API
# knows. The stand-in reads it after its settings and keeps it.
if [[ ! -f $book ]]; then
  printf '[account node]\npassword_hex = %s\nipaddr = 10.0.2.15/24\n' "$(hex "$(openssl rand -hex 12)")" >"$book"
fi
# The run's account, or its new password on a first start (later lines win).
if [[ -z $inBook ]] || { [[ -n $password && ! -f $profile ]] && ! book_matches "$user" "$password"; }; then
  salt=$(openssl rand -hex 8)
  printf '\n[user %s]\npassword_hash = %s:%s\n' "$user" "$salt" "$(sha256 "$salt$password")" >>"$book"
  [[ -n $inBook ]] || printf 'qgid = node\nvqhost = mynode\n' >>"$book"
fi
[[ -z $password ]] || printf '%s\n' "$password" >"$home/account-password"
rm -f "$home/tunnel-password"
# Accounts that sign up get the address the forwards reach.
printf 'api.signup_ipaddr = 10.0.2.15/24\n' >"$home/standin.conf"
rm -f "$home/standin.ports" "$home/banner.shown" "$home/standin.shown" "$home/dovemark.conf"
: >"$home/standin.log"
: >"$home/dovemark.log"
# The program folder's files (its pictures and the templates of the
# start, login and location pages) come as an installation brings them:
# installhook-run plays the installer. A device installed before gets
# only the files it lacks, without the hook's steps, which belong to an
# installation (they would move the start page aside at every run).
install=(--answer no)
if [[ -d "$device/Program Files/Dovemark" ]]; then install=(--files-only); fi
if ! installed=$("$installProgram" --device-root "$device" "${install[@]}" 2>&1); then
  printf '%s\n' "$installed" >&2
  fail "the demo device could not be set up (above)"
fi


# A program's stamped event lines reach the console once one of its
# markers exists (the addresses shown: banner.shown); every line goes to
# its log.
to_console() {  # log name marker...
  # Ctrl-C reaches this process group; these lines must outlive it to
  # carry the programs' last words. They may also outlive the script by a
  # moment, so they leave the run folder's lock to the programs.
  trap '' INT
  exec 9>&- 8>&-
  local log=$1 name=$2
  shift 2
  tee -a "$log" | {
    until any_exists "$@" || ! kill -0 $$ 2>/dev/null; do sleep 0.1; done
    # The stand-in's sign-up mail is shown too, stamped now.
    while IFS= read -r line; do
      if [[ $line == qx-standin:\ mail\ to* ]]; then
        printf '[%(%Y/%m/%d %H:%M:%S)T] %s: %s\n' -1 "$name" "${line#qx-standin: }"
      elif [[ $line == \[* ]]; then
        printf '%s\n' "${line/ qx-standin: / $name: }"
      fi
    done
    # The run's last line waits for this one.
    : >"${log%.log}.console-ended"
  }
}
any_exists() {  # file...
  local f
  for f; do [[ -e $f ]] && return 0; done
  return 1
}
# A program that is still starting: waits for its line. When it ends (or
# says nothing for 30 s) the run stops with the reason, its log's last
# line that is no event, and the setting to change where the reason names
# one: hints are pairs of a text to look for and what to say.
wait_started() {  # what pid file pattern log [text hint]...
  local what=$1 pid=$2 file=$3 pattern=$4 log=$5 why hint='' tenths=${patience:-300}
  shift 5
  for ((waited = 0; tenths <= 0 || waited < tenths; ++waited)); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  touch "$home/banner.shown"
  # Quit by its person before it served (its wizard's window closed).
  if [[ $what == Dovemark && $(cat "$home/dovemark.status" 2>/dev/null) == 0 ]]; then
    quit=1
    exit 0
  fi
  # The last line that is no event and no step of the screens' transcript;
  # a message box gives its text.
  why=$({ grep -v -E '^\[|^(dialog|window|sheet|page|closed|answer|script passed)( |$)|^> ' "$log" || true; } |
    tail -1 | sed 's/^box [0-9]* \[[^]]*\] /: /')
  while (($# >= 2)); do
    [[ $why == *"$1"* ]] && hint=" ($2)"
    shift 2
  done
  [[ -n $why ]] && why=${why#*: } || why="no answer within 30 s"
  fail "$what did not start: $why$hint"
}

# Runs a program in its own session (Ctrl-C reaches this script alone,
# which stops the programs in order) and writes its status to NAME.status
# when it ends. bash reports a child that a signal ended ("line N: PID
# Killed ..."); that notice goes nowhere: the run says what happened in
# its own words. The program's pid goes to NAME.pid.
start_watched() {  # name program [argument...]   (stdout and stderr: the caller's)
  local name=$1 pid status
  shift
  trap : INT  # the run's Ctrl-C must not end the watcher before its program
  {
    setsid "$@" 2>&3 3>&- &
    pid=$!
    echo "$pid" >"$home/$name.pid"
    # A wait cut short by the trap returns while the program still runs.
    while :; do
      status=0
      wait "$pid" || status=$?
      kill -0 "$pid" 2>/dev/null || break
    done
    echo "$status" >"$home/$name.status"
  } 3>&2 2>/dev/null
}
watched_pid() {  # name
  until [[ -s $home/$1.pid ]]; do sleep 0.01; done
  cat "$home/$1.pid"
}
# A program's end in words.
ended_how() {  # name
  local status
  status=$(cat "$home/$1.status" 2>/dev/null) || { echo "ended"; return; }
  if ((status > 128)); then
    echo "was killed by signal $((status - 128)) (SIG$(kill -l $((status - 128)) 2>/dev/null || echo '?'))"
  else
    echo "ended by itself with status $status"
  fi
}

echo "starting the node-service stand-in (log: $home/standin.log)"
rm -f "$home"/{standin,dovemark}.{pid,status,console-ended}
start_watched standin "$standinProgram" --config "$home/standin.conf" --accounts-file "$book" \
  --cert "$pki/standin.crt" --key "$pki/standin.key" \
  --slirp-forward "$tunnelPort:8080" --slirp-forward "$publicPort:80" --ports-file "$home/standin.ports" \
  >/dev/null 2> >(to_console "$home/standin.log" "node-service stand-in" "$home/banner.shown" "$home/standin.shown" >&2) &
standinWatch=$!
standinPid=$(watched_pid standin)
wait_started "the node-service stand-in" "$standinWatch" "$home/standin.ports" '^ready' "$home/standin.log" \
  "cannot forward 127.0.0.1:$tunnelPort:" "another program holds port $tunnelPort: stop it or set DOVEMARK_TUNNEL_PORT" \
  "cannot forward 127.0.0.1:$publicPort:" "another program holds port $publicPort: stop it or set DOVEMARK_PUBLIC_PORT"
apiPort=$(sed -n 's/^account_api=//p' "$home/standin.ports")
sitePort=$(sed -n 's/^product_site=//p' "$home/standin.ports")
relayPort=$(sed -n 's/^mail_relay=//p' "$home/standin.ports")
tunnelPort=$(sed -n 's/^slirp_forward_8080=//p' "$home/standin.ports")
publicPort=$(sed -n 's/^slirp_forward_80=//p' "$home/standin.ports")

# The address a browser on the local network uses: the bound one, or for
# a listener on every address this machine's address towards the network.
host=$bind
if [[ $bind == 0.0.0.0 ]]; then
  host=$({ ip -4 route get 192.0.2.1 2>/dev/null || true; } | sed -n 's/.* src \([0-9.]*\).*/\1/p')
  host=${host:-127.0.0.1}
fi

conf=$home/dovemark.conf
cat >"$conf" <<CONF
# Written by scripts/run.sh for this run (see app/dovemark/dovemark.conf.example).
deviceRoot = $device
programFolder = \\Program Files\\Dovemark\\
assetsFrom = $root/app/res/auth
createFolders = 1
# The account web API gives the tunnel account at every log-in; the
# account below serves only a first start with nobody at the screens.
accountApiBase = https://127.0.0.1:$apiPort
mailRelayBase = https://127.0.0.1:$relayPort
mailAddress = $user
password = $password
caFile = $pki/standin.crt
myStorageFolder = \\My Documents\\MyStorage\\
publicFolder = \\My Documents\\public_html\\
cardFolder =
authFolder = \\Program Files\\Dovemark\\.auth
localUrl = http://$host:{port}/
globalUrl = http://127.0.0.1:$tunnelPort/
privateMode = 0
alin = Y
adia = N
# The demo may run where loopback is the only address (a container).
acceptLoopback = 1
bind = $bind
port = $port
readTimeoutMs = 30000
acceptWaitMs = 500
# The node's public address: the links the phone mails and its public
# website's address are http://nodeDomain/<node name>/...
nodeDomain = 127.0.0.1:$publicPort
productSiteUrl = http://127.0.0.1:$sitePort
CONF

# The window when there is a display; else the screens run alone, and on
# a first start a script enters the account through the wizard's
# "Set-up" (nobody sees the wizard to do it).
ui=()
patience=300
firstStart=''
[[ -f "$device/Program Files/Dovemark/Dovemark.dat" ]] || firstStart=1
if [[ -n ${DISPLAY:-} && ${DOVEMARK_HEADLESS:-0} != 1 ]]; then
  if [[ -n $firstStart ]]; then
    patience=0  # the person takes their time with the wizard
    # The stand-in's lines show from now on: a sign-up key, or why a
    # log-in was refused, is read while the wizard is open. Dovemark's
    # (its log-in, its tunnel) follow the addresses, as on any start.
    touch "$home/standin.shown"
    cat <<FIRST

A first start: Dovemark's window shows its sign-up wizard. Choose "Set-up"
and enter
  Mail Address  $user
  Password      $password
(and a Name of your choice; or "Sign up" with a new address: the sign-up
key appears here, and the log-in is then that address with the password
you choose).
FIRST
  fi
else
  ui=(--headless)
  if [[ -n $firstStart ]]; then
    # A text in the script's quotes, with its backslashes and quotes escaped.
    quoted() { local t=${1//\\/\\\\}; printf '"%s"' "${t//\"/\\\"}"; }
    printf 'wait 106\npress 1023\nwait 108\nset 1031 Owner\nset 1025 %s\nset 1027 %s\npress 1030\nwait 102\n' \
      "$(quoted "$user")" "$(quoted "$password")" >"$home/first-start.script"
    ui+=(--script "$home/first-start.script")
  fi
fi

echo "starting Dovemark (log: $home/dovemark.log)"
# The settings file is written again at every run: where the port cannot
# be had, Dovemark names this script's setting, not the file's.
start_watched dovemark env DOVEMARK_PORT_SETTING=DOVEMARK_PORT "$nodeProgram" "${ui[@]}" "$conf" \
  > >(to_console "$home/dovemark.log" "dovemark" "$home/banner.shown") 2>&1 &
nodeWatch=$!
nodePid=$(watched_pid dovemark)
# Dovemark tries a local port that another program holds again on its
# own until it listens; here a port that cannot be had stops the run at
# once. With Auto Login off Dovemark logs in to the account service and
# then serves only once its person presses "Log in" on the main page.
servingLine='local web server \(listening on\|start failed\)'
refused=("Unauthorized account"
  "the account web API refused the account Dovemark's profile in $home logs in with; start afresh in a folder of its own: DOVEMARK_HOME=/another/folder")
wait_started "Dovemark" "$nodeWatch" "$home/dovemark.log" "$servingLine\\|Auto Login is off: " "$home/dovemark.log" "${refused[@]}"
# Dovemark has logged in: its profile's account, for the next run's check.
loggedIn=$(logged_in_as "$home/dovemark.log" || true)
[[ -z $loggedIn ]] || printf '%s\n' "$loggedIn" >"$profileAccountFile"
if ! grep -q "$servingLine" "$home/dovemark.log"; then
  [[ ${#ui[@]} == 0 ]] ||
    fail "Auto Login is off in Dovemark's profile in $home: Dovemark serves once \"Log in\" on its main page is pressed, and without a window nobody can press it.
Run with a display (unset DOVEMARK_HEADLESS), press \"Log in\" (or tick Auto Login on the Setting page)"
  cat <<WAITS

Auto Login is off in Dovemark's profile: Dovemark waits for "Log in" on its
main page. Press it to serve; the addresses follow. (Auto Login is on
Dovemark's Setting page.)

WAITS
  patience=0 wait_started "Dovemark" "$nodeWatch" "$home/dovemark.log" "$servingLine" "$home/dovemark.log" "${refused[@]}"
fi
why=$(sed -n 's/.*local web server start failed: cannot listen on [^ ]* (\([^)]*\)).*/\1/p;T;q' "$home/dovemark.log")
[[ -z $why ]] || fail "Dovemark cannot listen on $bind:$port: $why (another program or run holds port $port: stop it or set DOVEMARK_PORT)"
localPort=$(sed -n 's/.*local web server listening on .*:\([0-9]*\)\.$/\1/p;T;q' "$home/dovemark.log")
# The account Dovemark logged in with: the run's, or one signed up in its
# wizard, whose password only its owner knows.
account=$loggedIn
if [[ -z $account || $account == "$user" ]]; then
  if [[ -n $password ]] && book_matches "$user" "$password"; then
    login="log in as $user with password $password"
  else
    login="log in as $user with the password set on Dovemark's Setting page (it is not stored here)"
  fi
else
  login="log in as $account with the password chosen at its sign-up (or since on Dovemark's Setting page)"
fi

public="http://127.0.0.1:$publicPort/"
onThisMachine="All three addresses are on this machine: the two through the tunnel are"
if grep -q '] Public mode is off: ' "$home/dovemark.log"; then
  public="off (Public mode is unticked on Dovemark's Setting page)"
  onThisMachine="Both addresses are on this machine: the one through the tunnel is"
fi

cat <<BANNER

Dovemark is running. Open in a browser:
  local network:               http://$host:$localPort/
  through the tunnel:          http://127.0.0.1:$tunnelPort/
  public website (no log-in):  $public
  $login

$onThisMachine
the node service's internet side, played by libslirp on 127.0.0.1. Pages
are plain HTTP with Basic log-in. Uploads are stored in
  $storage/
and stay there between runs. Ctrl-C stops everything.

BANNER
touch "$home/banner.shown"

# Until Ctrl-C, until the person quits Dovemark, or until one of the two
# ends by itself.
wait -n "$nodeWatch" "$standinWatch" || true
if kill -0 "$nodeWatch" 2>/dev/null; then
  fail "the node-service stand-in $(ended_how standin); stopping Dovemark too (read $home/standin.log)"
fi
# Status 0 is a person's end (Quit, the window's close box, a restart the
# screens ask for): the run's normal end. The demo's settings (loopback
# counts as an address) leave the service no end of its own.
if [[ $(cat "$home/dovemark.status" 2>/dev/null) == 0 ]]; then
  quit=1
  exit 0
fi
fail "Dovemark $(ended_how dovemark); stopping the stand-in too (read $home/dovemark.log)"
