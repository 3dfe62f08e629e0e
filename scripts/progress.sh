#!/usr/bin/env bash
# Boils a long-running tool's output, read on standard input, down to its
# steps: redrawn in place on one line on a terminal, one line per step
# otherwise.
#
#   progress.sh build FOLDER   ninja's lines, for a build in FOLDER (run.sh)
#   progress.sh install        apt-get install's lines (setup.sh)
set -euo pipefail

# Both filters read with bash's own `read`, which takes a pipe one line at a
# time: awk cannot be trusted with that, since mawk fills its whole input
# buffer before its program sees a line, and the user would see nothing for
# minutes. bash's printf writes each step out as soon as it is done.

# The build's progress; nothing at all when everything is up to date.
build_progress() {
  local where=$1 tty=0 width=80 started=0 drawn=0 line
  local skipped='^ninja: (Entering directory|no work to do)|Re-checking globbed directories|^-- '
  local step='^\[[0-9]+/[0-9]+\] '
  if [ -t 1 ]; then
    tty=1
    # Asked of the terminal itself: inside $(...) standard output is a pipe,
    # and a line longer than the terminal would wrap and never be redrawn.
    local size
    { size=$(stty size <&3 2>/dev/null) || size=""; } 3>&1
    width=${size#* }
    [[ $width =~ ^[1-9][0-9]*$ ]] || width=80
  fi
  width=$((width - 1))
  # The last line may come without its newline.
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ $skipped ]]; then
      continue
    fi
    if [[ $line =~ $step ]]; then
      if [ "$started" = 0 ]; then
        printf '%s\n' "Building Velkor-Console in $where (a first build takes a few minutes)..."
        started=1
      fi
      if [ "$tty" = 1 ]; then
        printf '\r%s\033[K' "${line:0:width}"
        drawn=1
      else
        printf '%s\n' "$line"
      fi
      continue
    fi
    if [ "$drawn" = 1 ]; then
      printf '\n'
    fi
    drawn=0
    printf '%s\n' "$line"
  done
  if [ "$drawn" = 1 ]; then
    printf '\n'
  fi
}

# One of apt-get's steps (STEP COUNT), shown by install_progress, whose
# tty, total and shown it reads and sets.
install_step() {
  if [ "$tty" = 1 ]; then
    printf '\r  %s %d of %d\033[K' "$1" "$2" "$total"
  elif [ "$1" != "$shown" ]; then
    printf '  %s...\n' "$1"
  fi
  shown=$1
}

# apt-get's steps and a count: the count of new packages comes from the
# "N newly installed" line before the first step.
install_progress() {
  local tty=0 total=0 got=0 unpacked=0 configured=0 shown="" line i
  local -a fields
  [ -t 1 ] && tty=1
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line == *" newly installed"* ]]; then
      read -ra fields <<<"$line"
      for ((i = 1; i < ${#fields[@]}; i++)); do
        if [[ ${fields[i]} == newly* ]]; then
          # The word before it, as a number ("12" or "12,").
          [[ ${fields[i - 1]} =~ ^[0-9]* ]]
          total=$((10#0${BASH_REMATCH[0]}))
        fi
      done
    fi
    if [[ $line == "Need to get "* ]]; then
      printf '  %s\n' "$line"
    fi
    if [[ $line =~ ^Get:[0-9] ]]; then
      install_step downloading $((++got))
    fi
    if [[ $line == "Unpacking "* ]]; then
      install_step unpacking $((++unpacked))
    fi
    if [[ $line == "Setting up "* ]]; then
      install_step "setting up" $((++configured))
    fi
  done
  if [ "$tty" = 1 ] && [ -n "$shown" ]; then
    printf '\n'
  fi
}

case "${1:-}/$#" in
  build/2) build_progress "$2" ;;
  install/1) install_progress ;;
  *)
    echo "usage: ${0##*/} build FOLDER | install" >&2
    exit 2
    ;;
esac
