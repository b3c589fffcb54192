#!/usr/bin/env bash
# Runs the package step of scripts/lib.sh as a normal user, the way a
# developer runs scripts/run or scripts/test, and prints what it printed.
#
#   package_step_as_user.sh sudo|plain|no-sudo [MISSING_PACKAGE]
#
#   sudo     the user may run anything through sudo without a password
#   plain    the user has no sudo rights
#   no-sudo  like plain, and the sudo program is not there at all
#
# MISSING_PACKAGE, an installed package, is reported as missing to the step,
# so that it installs it for real (apt-get finds it already installed and
# changes nothing). Needs root: the user is made in a private copy of /etc
# that ends with this script, so the machine's own users stay as they were.
# Exits with the step's status.
set -euo pipefail
[[ $EUID -eq 0 ]] || { echo "needs root" >&2; exit 2; }
kind="$1"
missing="${2:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lib="$here/../../scripts/lib.sh"

work="$(mktemp -d)"
trap 'rmdir "$work"' EXIT
read -r -d '' inner <<'INNER' || true
set -euo pipefail
kind="$1" missing="$2" lib="$3" work="$4"
mount -t tmpfs -o mode=755 tmpfs "$work"
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc

user=pwscripttest
useradd --no-create-home --home-dir "$work/home" --shell /bin/bash "$user"
mkdir -p "$work/home" && chown "$user:" "$work/home"
if [[ "$kind" == sudo ]]; then
  echo "$user ALL=(root) NOPASSWD: ALL" > /etc/sudoers.d/pwscripttest
  chmod 440 /etc/sudoers.d/pwscripttest
fi
if [[ "$kind" == no-sudo ]]; then
  : > "$work/no-sudo"
  for p in /usr/bin/sudo /bin/sudo; do
    if [[ -e "$p" ]]; then mount --bind "$work/no-sudo" "$p"; fi
  done
fi

# The library alone, where the user can read it; the package step uses no
# other file of the checkout.
mkdir -p "$work/scripts" "$work/shim"
cp "$lib" "$work/scripts/lib.sh"
# dpkg-query that reports the chosen package as not installed.
cat > "$work/shim/dpkg-query" <<SHIM
#!/bin/sh
for a in "\$@"; do [ "\$a" = "$missing" ] && [ -n "$missing" ] && { printf 'un '; exit 0; }; done
exec /usr/bin/dpkg-query "\$@"
SHIM
chmod 755 "$work/shim/dpkg-query"
chmod -R a+rX "$work/scripts" "$work/shim"

rc=0
runuser -u "$user" -- env -i HOME="$work/home" PATH="$work/shim:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
  bash -c 'source "$1"; install_packages' _ "$work/scripts/lib.sh" </dev/null || rc=$?
exit "$rc"
INNER
rc=0
unshare --mount --propagation private bash -c "$inner" _ "$kind" "$missing" "$lib" "$work" || rc=$?
exit "$rc"
