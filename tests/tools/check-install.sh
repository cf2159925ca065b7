#!/bin/bash
# `cmake --install` puts the two modules, and nothing else, into p11-kit's module directory
# under the install prefix and DESTDIR; the installed module loads in pkcs11-tool.
# Usage: check-install.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d /tmp/vela-install.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
status=0
moduleDir=$(pkg-config --variable=p11_module_path p11-kit-1)
p11kitPrefix=$(pkg-config --variable=prefix p11-kit-1)
relative=${moduleDir#"$p11kitPrefix"/}

expect_exactly() {  # description, directory that should hold the two modules and nothing else
  local got want
  got=$(cd "$work/root" && find . -type f -o -type l | sort)
  want=$(printf '.%s/p11vela3dova.so\n.%s/p11vela3morvel.so\n' "$2" "$2")
  if [ "$got" = "$want" ]; then echo "ok   $1"; else echo "FAIL $1: installed"; echo "$got"; echo "wanted"; echo "$want"; status=1; fi
}

DESTDIR="$work/root" cmake --install "$build" >/dev/null || { echo "FAIL cmake --install"; exit 1; }
expect_exactly "the configured prefix" "$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/$relative"
rm -rf "$work/root"
DESTDIR="$work/root" cmake --install "$build" --prefix /opt/vela >/dev/null || { echo "FAIL cmake --install --prefix"; exit 1; }
expect_exactly "another prefix" "/opt/vela/$relative"

# A client names the installed file.
if command -v pkcs11-tool >/dev/null; then
  info=$(pkcs11-tool --module "$work/root/opt/vela/$relative/p11vela3morvel.so" --show-info 2>&1)
  if grep -q "VELA 3.0 PKCS#11 Morvel" <<<"$info"; then echo "ok   pkcs11-tool loads the installed module"
  else echo "FAIL pkcs11-tool loads the installed module:"; echo "$info"; status=1; fi
fi
exit $status
