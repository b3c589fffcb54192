# Shared by scripts/run and scripts/test (sourced, not run): finds the
# repository, installs what is missing on a Debian 12 machine, and fetches the
# page's npm modules.

PALLWICK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the program, its tests and their services need (sudo: the
# scripts' own test runs this package step as a normal user). Node and npm
# are handled apart: Debian 12's own nodejs is too old for the page build.
PALLWICK_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates lld
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libayatana-appindicator3-1 libayatana-appindicator3-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libsqlite3-dev sqlite3
  libmariadb-dev mariadb-server mariadb-client
  libcurl4-openssl-dev libssl-dev libboost-dev libboost-system-dev
  libbrotli-dev brotli zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libx11-dev fonts-noto-core fonts-noto-color-emoji
  xvfb xauth dbus dbus-x11 at-spi2-core
  dbus-daemon dbus-bin scrot imagemagick ffmpeg
  sudo
)

section() {
  printf '\n==== %s ====\n' "$*"
}

die() {
  printf 'ERROR: %s\n' "$*" >&2
  exit 1
}

package_installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == ii* ]]
}

# The lists may be kept compressed (…_Packages.lz4).
apt_lists_present() {
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null
}

# bash's `command -v` also names a file that cannot be run, when nothing
# that can is found.
sudo_present() {
  local path
  path="$(command -v sudo 2>/dev/null)" && [[ -x "$path" ]]
}

# Runs a command as root: directly when we are root, else through sudo. Only
# installing packages needs it; the build, the tests and the program run as
# the calling user, and so does every command the program's agent runs.
as_root() {
  if [[ $EUID -eq 0 ]]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs the packages without letting their maintainer scripts start
# services: a system MariaDB started here would take the port the tests' own
# server needs.
apt_install() {
  local made_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null || return 1
    made_policy=1
    as_root chmod 755 /usr/sbin/policy-rc.d || { as_root rm -f /usr/sbin/policy-rc.d; return 1; }
  fi
  local rc=0
  if ! apt_lists_present; then
    as_root apt-get -o DPkg::Lock::Timeout=600 update || rc=$?
  fi
  if (( rc == 0 )); then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@" || {
      # The package lists may be stale: refresh once and try again.
      as_root apt-get update && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@"
    } || rc=$?
  fi
  if (( made_policy )); then as_root rm -f /usr/sbin/policy-rc.d; fi
  return "$rc"
}

node_major() {
  node -e 'process.stdout.write(process.versions.node.split(".")[0])' 2>/dev/null || echo 0
}

install_packages() {
  section "Debian packages"
  local missing=() p
  for p in "${PALLWICK_PACKAGES[@]}"; do
    package_installed "$p" || missing+=("$p")
  done
  if command -v node >/dev/null 2>&1; then
    command -v npm >/dev/null 2>&1 || missing+=(npm)
  else
    missing+=(nodejs npm)
  fi
  if (( ${#missing[@]} )); then
    # What to run by hand when this script cannot: as root, or with sudo.
    local by_hand="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    if [[ $EUID -ne 0 ]] && ! sudo_present; then
      die "packages are missing and sudo is not installed to install them. Run as root: $by_hand  -- then run this script again as yourself"
    fi
    if [[ $EUID -eq 0 ]]; then
      echo "Installing: ${missing[*]}"
    else
      echo "Installing through sudo: ${missing[*]}"
    fi
    apt_install "${missing[@]}" \
      || die "apt-get could not install: ${missing[*]}. Run as root: $by_hand  -- then run this script again"
  else
    echo "All packages present."
  fi
  local major
  major="$(node_major)"
  if (( major < 20 )); then
    die "Node 20 or newer is needed to build the page, found $(node --version 2>/dev/null || echo none) (Debian 12's nodejs is 18): install Node 20 (the README says how) and run again"
  fi
  command -v npm >/dev/null 2>&1 || die "npm is missing"
  echo "Node $(node --version), npm $(npm --version)"
}

# npm ci in $1 when its modules are missing or its lock file changed since
# the last install there.
npm_ci_when_changed() {
  local dir="$1"
  local stamp="$dir/node_modules/.pallwick-lock.sha256"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [[ -d "$dir/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    echo "$(basename "$dir"): up to date."
    return
  fi
  (cd "$dir" && npm ci --no-audit --no-fund)
  echo "$want" > "$stamp"
}

# The page's modules, and the agent SDK that the bridge script runs on.
install_npm_modules() {
  section "npm modules"
  npm_ci_when_changed "$PALLWICK_ROOT/ui"
  npm_ci_when_changed "$PALLWICK_ROOT/scripts"
}

install_all() {
  install_packages
  install_npm_modules
}
