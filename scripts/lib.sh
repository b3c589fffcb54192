# Shared by scripts/run and scripts/test (sourced, not run): finds the
# repository, installs what is missing on a Debian 12 machine, and fetches the
# page's npm modules.

PALLWICK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the program, its tests and their services need. Node and npm
# are handled apart: Debian 12's own nodejs is too old for the page build.
PALLWICK_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libayatana-appindicator3-1 libayatana-appindicator3-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libsqlite3-dev sqlite3
  libmariadb-dev mariadb-server mariadb-client
  libcurl4-openssl-dev libssl-dev libboost-dev libboost-system-dev
  libbrotli-dev brotli zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libx11-dev fonts-noto-core fonts-noto-color-emoji
  xvfb xauth dbus dbus-x11 at-spi2-core
  ffmpeg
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

apt_lists_present() {
  compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null
}

# Installs the packages without letting their maintainer scripts start
# services: a system MariaDB started here would take the port the tests' own
# server needs.
apt_install() {
  local made_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  local rc=0
  if ! apt_lists_present; then
    apt-get -o DPkg::Lock::Timeout=600 update || rc=$?
  fi
  if (( rc == 0 )); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@" || {
      # The package lists may be stale: refresh once and try again.
      apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@"
    } || rc=$?
  fi
  if (( made_policy )); then rm -f /usr/sbin/policy-rc.d; fi
  return "$rc"
}

node_major() {
  node -e 'process.stdout.write(process.versions.node.split(".")[0])' 2>/dev/null || echo 0
}

install_packages() {
  section "Debian packages"
  [[ $EUID -eq 0 ]] || die "run as root: missing packages are installed with apt-get"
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
    echo "Installing: ${missing[*]}"
    apt_install "${missing[@]}" || die "apt-get could not install: ${missing[*]}"
  else
    echo "All packages present."
  fi
  local major
  major="$(node_major)"
  if (( major < 20 )); then
    die "Node 20 or newer is needed to build the page, found $(node --version 2>/dev/null || echo none) (Debian 12's nodejs is 18): install Node 20 and run again"
  fi
  command -v npm >/dev/null 2>&1 || die "npm is missing"
  echo "Node $(node --version), npm $(npm --version)"
}

# npm ci when the modules are missing or the lock file changed since the last
# install.
install_npm_modules() {
  section "npm modules"
  local ui="$PALLWICK_ROOT/ui"
  local stamp="$ui/node_modules/.pallwick-lock.sha256"
  local want
  want="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
  if [[ -d "$ui/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    echo "Up to date."
    return
  fi
  (cd "$ui" && npm ci --no-audit --no-fund)
  echo "$want" > "$stamp"
}

install_all() {
  install_packages
  install_npm_modules
}
