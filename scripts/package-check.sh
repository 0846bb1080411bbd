#!/usr/bin/env bash
# The Debian package as a user gets it: made by CPack in the Release tree
# (scripts/build-release.sh), with the dependencies that dpkg-shlibdeps read
# off the programs; installed with apt-get, used (the installed vessaro-flash
# uploads the packaged sample to its simulated device, man finds its page),
# and removed again. Needs root (CI) or sudo; leaves the machine as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "package check: $*" >&2; exit 1; }
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

if dpkg-query -W -f='${Status}' vessaro-update 2>/dev/null | grep -q "install ok installed"; then
    fail "vessaro-update is installed on this machine already; the check installs and removes its own" \
         "(apt-get remove vessaro-update first)"
fi

build=$(bash "$root/scripts/build-release.sh")
rm -f "$build"/vessaro-update_*.deb
cmake --build "$build" --target package >/dev/null
debs=("$build"/vessaro-update_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one vessaro-update_*.deb in $build, found: ${debs[*]}"
deb=${debs[0]}

# The dependencies are the libraries the programs link, as dpkg-shlibdeps
# named their packages; the Qt ones above all.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6serialport6 libqt6widgets6; do
    [[ $depends =~ (^|[ ,])$lib([ ,]|$) ]] || fail "Depends does not name $lib: $depends"
done

# All three man pages are in the package itself, before anything is installed.
contents=$(dpkg-deb -c "$deb")
for page in vessaro-update vessaro-flash vessaro-devsim; do
    grep -q "\./usr/share/man/man1/$page\.1\.gz\$" <<<"$contents" ||
        fail "the package holds no man page $page.1.gz (was help2man installed when $build was configured?)"
done

export DEBIAN_FRONTEND=noninteractive
remove() { $SUDO apt-get remove -y -qq -o DPkg::Lock::Timeout=300 vessaro-update >/dev/null; }
trap remove EXIT
# Another apt may be running (a parallel install): wait for its lock.
$SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >/dev/null

for file in /usr/bin/vessaro-update /usr/bin/vessaro-flash /usr/bin/vessaro-devsim \
            /usr/share/applications/invalid.vessaro.update.desktop \
            /usr/share/metainfo/invalid.vessaro.update.metainfo.xml \
            /usr/share/icons/hicolor/{16x16,32x32,64x64}/apps/vessaro-update.png \
            /usr/share/man/man1/vessaro-{update,flash,devsim}.1.gz \
            /usr/share/bash-completion/completions/vessaro-{flash,devsim} \
            /usr/share/doc/vessaro-update/copyright \
            /usr/share/doc/vessaro-update/examples/sample.hex; do
    [[ -e $file ]] || fail "the package did not install $file"
done
/usr/bin/vessaro-flash --quiet --simulate /usr/share/doc/vessaro-update/examples/sample.hex ||
    fail "the installed vessaro-flash did not confirm an upload of the packaged sample"
page=$(man -w vessaro-flash) || fail "man does not find vessaro-flash"
[[ $page == /usr/share/man/man1/vessaro-flash.1.gz ]] || fail "man finds vessaro-flash at $page, not in the package"

remove
trap - EXIT
! dpkg-query -W -f='${Status}' vessaro-update 2>/dev/null | grep -q "install ok installed" ||
    fail "vessaro-update is still installed after apt-get remove"
echo "package check: $(basename "$deb") (Depends: $depends) installed, confirmed an upload, removed"
