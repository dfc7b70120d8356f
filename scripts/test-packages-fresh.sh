#!/usr/bin/env bash
# test-packages-fresh.sh: runs scripts/test-packages.sh on a clean clone of
# the committed tree inside a new Debian 12 root (debootstrap, through
# ../shared/fresh-debian.sh or $FRESH_DEBIAN), then removes the root.  About
# nine minutes on the 2-core build machine, most of it installing the build
# dependencies and building.  Without fresh-debian.sh it says so and runs the
# same test on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fresh=${FRESH_DEBIAN:-$root/../shared/fresh-debian.sh}
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

if [[ ! -x $fresh ]]; then
  echo "test-packages-fresh: no $fresh; testing the packages on this machine" >&2
  exec $sudo "$root/scripts/test-packages.sh" "$@"
fi

chroot_dir=$(mktemp -d /tmp/relay-packages.XXXXXX)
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
$sudo "$fresh" "scripts/test-packages.sh $*" "$chroot_dir"
