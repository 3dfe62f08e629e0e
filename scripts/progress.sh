#!/usr/bin/env bash
# Boils a long-running tool's output, read on standard input, down to its
# steps: redrawn in place on one line on a terminal, one line per step
# otherwise.
#
#   progress.sh build FOLDER   ninja's lines, for a build in FOLDER (run.sh)
#   progress.sh install        apt-get install's lines (setup.sh)
set -euo pipefail

# The build's progress; nothing at all when everything is up to date.
build_progress() {
  local where=$1 tty=0 width=80
  if [ -t 1 ]; then
    tty=1
    width=$(tput cols 2>/dev/null || echo 80)
  fi
  awk -v tty="$tty" -v width="$((width - 1))" -v where="$where" '
    /^ninja: (Entering directory|no work to do)|Re-checking globbed directories|^-- / { next }
    /^\[[0-9]+\/[0-9]+\] / {
      if (!started) {
        print "Building Velkor-Console in " where " (a first build takes a few minutes)..."
        started = 1
      }
      if (tty) {
        printf "\r%s\033[K", substr($0, 1, width)
        drawn = 1
      } else {
        print
      }
      fflush()
      next
    }
    {
      if (drawn) printf "\n"
      drawn = 0
      print
      fflush()
    }
    END { if (drawn) printf "\n" }
  '
}

# apt-get's steps and a count.
install_progress() {
  local tty=0
  [ -t 1 ] && tty=1
  awk -v tty="$tty" '
    function show(step, count) {
      if (tty) {
        printf "\r  %s %d of %d\033[K", step, count, total
      } else if (step != shown) {
        print "  " step "..."
      }
      shown = step
      fflush()
    }
    / newly installed/ { for (i = 2; i <= NF; i++) if ($i ~ /^newly/) total = $(i - 1) + 0 }
    /^Need to get / { print "  " $0; fflush() }
    /^Get:[0-9]/ { show("downloading", ++got) }
    /^Unpacking / { show("unpacking", ++unpacked) }
    /^Setting up / { show("setting up", ++configured) }
    END { if (tty && shown != "") printf "\n" }
  '
}

case "${1:-}/$#" in
  build/2) build_progress "$2" ;;
  install/1) install_progress ;;
  *)
    echo "usage: ${0##*/} build FOLDER | install" >&2
    exit 2
    ;;
esac
