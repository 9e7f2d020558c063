# Shared by tools/run and tools/test.
set -euo pipefail
MK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mk_sudo() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages named in the given lists that are not installed yet.
mk_install_packages() {
  local missing=()
  local pkg
  for list in "$@"; do
    while read -r pkg; do
      [ -z "$pkg" ] && continue
      if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
      fi
    done <"$list"
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    mk_sudo apt-get update -qq
    mk_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

mk_jobs() { nproc; }
