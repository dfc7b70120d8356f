#!/usr/bin/env bash
# test-packages-fresh.sh: runs scripts/test-packages.sh on a clean clone of
# the committed tree inside a new Debian 12 root (debootstrap, through
# fresh-debian.sh), then removes the root.  About nine minutes on the 2-core
# build machine, most of it installing the build dependencies and building.
# fresh-debian.sh is $FRESH_DEBIAN, or ../shared/fresh-debian.sh beside the
# repository (beside its main worktree, from another worktree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
common=$(cd "$root" && cd "$(git rev-parse --git-common-dir)/.." && pwd)
fresh=${FRESH_DEBIAN:-$common/../shared/fresh-debian.sh}
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

# The package test installs into the system it runs on: never this one.
if [[ ! -x $fresh ]]; then
  echo "test-packages-fresh: no $fresh (set FRESH_DEBIAN); on a machine" \
    "made for it, scripts/test-packages.sh runs the same test in place" >&2
  exit 2
fi

chroot_dir=$(mktemp -d /tmp/relay-packages.XXXXXX)
chmod 755 "$chroot_dir" # the root's "/": every user of the system crosses it
remove_root() {
  # Never delete through a mount that is still there (/dev, /proc, /sys).
  for d in proc sys dev; do
    if mountpoint -q "$chroot_dir/$d"; then
      echo "test-packages-fresh: $chroot_dir/$d still mounted; root kept" >&2
      return
    fi
  done
  $sudo rm -rf --one-file-system "$chroot_dir" "$chroot_dir.debootstrap.log"
}
trap remove_root EXIT
cd "$root"
$sudo "$fresh" "scripts/test-packages.sh --install-here $*" "$chroot_dir"
