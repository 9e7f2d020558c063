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

# Generates the given locales (such as de_DE.UTF-8) that the system does not have yet; needs `locales`.
mk_ensure_locales() {
  local wanted=()
  local name
  for name in "$@"; do
    # `locale -a` spells the codeset "utf8".
    if ! locale -a 2>/dev/null | grep -qix "${name/UTF-8/utf8}"; then wanted+=("$name"); fi
  done
  [ ${#wanted[@]} -eq 0 ] && return 0
  for name in "${wanted[@]}"; do
    mk_sudo sed -i "s/^# *\($name \)/\1/" /etc/locale.gen
  done
  mk_sudo locale-gen >/dev/null
}

mk_jobs() { nproc; }
