#!/usr/bin/env bash
# Builds the Windows x64 Lua 5.1 and CPython that the Windows build and its
# tests use, from Debian's own source packages, with mingw-w64:
#   lua/     lua51.dll, lua.exe, include/, lib/liblua51.dll.a, lib/pkgconfig/lua5.1.pc
#   python/  python311.dll, python.exe, Lib/ (the standard library), include/,
#            libs/libpython311.dll.a
# They are built once into a folder keyed by the source versions, the
# compiler and this script, under $VANTOR_CACHE (default ~/.cache/vantor);
# a later run finds them there. The folder is printed as the last line.
set -euo pipefail

CACHE=${VANTOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantor}/windows
CC=x86_64-w64-mingw32-gcc-win32
JOBS=${JOBS:-$(nproc)}
mkdir -p "$CACHE/apt/lists/partial" "$CACHE/apt/cache/archives/partial" "$CACHE/sources"
exec 9>"$CACHE/lock"
flock 9  # one run at a time: the others wait and then find its result

# Debian's own source list, as deb-src entries in a list of our own, so the
# machine's apt setup stays as it is: the deb822 form of Debian's images,
# or the one-line form that the installer and debootstrap write.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  LIST=$CACHE/apt/sources.sources
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$LIST"
else
  LIST=$CACHE/apt/sources.list
  sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$LIST"
fi
APT=(-o Dir::Etc::SourceList="$LIST" -o Dir::Etc::SourceParts=/nonexistent
     -o Dir::State::Lists="$CACHE/apt/lists" -o Dir::Cache="$CACHE/apt/cache"
     -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
# Offline, the lists fetched last time still do.
apt-get "${APT[@]}" -qq update || ls "$CACHE/apt/lists/"*Sources* >/dev/null

# The newest version of each source package that the mirror still serves;
# files fetched before are kept and not fetched again.
fetch() {
  local package=$1 version
  for version in $(apt-cache "${APT[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -rV -u); do
    if (cd "$CACHE/sources" && apt-get "${APT[@]}" -qq source --download-only "$package=$version" >/dev/null 2>&1); then
      echo "$CACHE/sources/${package}_${version#*:}.dsc"
      return
    fi
  done
  echo "build-deps.sh: no source of $package could be fetched" >&2
  exit 1
}
LUA_DSC=$(fetch lua5.1)
PYTHON_DSC=$(fetch python3.11)

KEY=$( { cat "$LUA_DSC" "$PYTHON_DSC" "$0"; $CC --version; } | sha256sum | cut -c1-16)
OUT=$CACHE/$KEY
if [ -f "$OUT/done" ]; then
  echo "$OUT"
  exit 0
fi

echo "build-deps.sh: building Lua 5.1 and CPython for Windows into $OUT, once (minutes)" >&2
WORK=$(mktemp -d "$CACHE/build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# apt has checked the files against Debian's signed index; dpkg-source's
# own check of the uploader's signature needs a keyring that is not here.
for dsc in "$LUA_DSC:lua" "$PYTHON_DSC:python"; do
  dpkg-source -q -x "${dsc%:*}" "$WORK/${dsc##*:}" >/dev/null 2>"$WORK/unpack.log" || { cat "$WORK/unpack.log" >&2; exit 1; }
done
STAGE=$WORK/out
mkdir -p "$STAGE/lua/include" "$STAGE/lua/lib/pkgconfig" "$STAGE/python/libs"
WINFLAGS=(-O2 -static-libgcc)

# Lua 5.1: the core and its libraries as lua51.dll, the stand-alone
# interpreter linked against it.
(
  cd "$WORK/lua/src"
  core=$(ls *.c | grep -v -x -e lua.c -e luac.c -e print.c)
  $CC "${WINFLAGS[@]}" -DLUA_BUILD_AS_DLL -shared -o "$STAGE/lua/lua51.dll" $core \
    -Wl,--out-implib,"$STAGE/lua/lib/liblua51.dll.a"
  $CC "${WINFLAGS[@]}" -DLUA_BUILD_AS_DLL -o "$STAGE/lua/lua.exe" lua.c "$STAGE/lua/lib/liblua51.dll.a"
  cp lua.h luaconf.h lualib.h lauxlib.h ../etc/lua.hpp "$STAGE/lua/include/"
)
version=$(sed -n 's/^#define LUA_RELEASE.*"Lua \(.*\)"/\1/p' "$WORK/lua/src/lua.h")
cat > "$STAGE/lua/lib/pkgconfig/lua5.1.pc" <<EOF
prefix=\${pcfiledir}/../..
Name: Lua
Description: Lua 5.1 for Windows x64 (lua51.dll)
Version: $version
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -llua51
EOF

# CPython: its configure does not cross-build to Windows, so the native build
# of the same source only makes the generated frozen modules, and the files
# that PCbuild's pythoncore project lists are compiled with PC/pyconfig.h.
PY=$WORK/python
mkdir "$WORK/native"
(
  cd "$WORK/native"
  "$PY/configure" -q --without-ensurepip CFLAGS=-O0 PYTHON_FOR_REGEN=/usr/bin/python3 >/dev/null
  make -s -j "$JOBS" Python/deepfreeze/deepfreeze.c Python/frozen_modules/getpath.h >/dev/null 2>&1
)
cp "$WORK/native/Python/frozen_modules/"*.h "$PY/Python/frozen_modules/"
cp "$WORK/native/Python/deepfreeze/deepfreeze.c" "$PY/Python/deepfreeze/"

cd "$PY"
# gcc rejects a static definition after the header's extern declaration.
sed -i -z 's/\nstatic int\n_Py_CheckPython3(void)/\nint\n_Py_CheckPython3(void)/' Python/dynload_win.c
DLL_VERSION=$(sed -n 's/^#define PY_VERSION[[:space:]]*"\([0-9]*\)\.\([0-9]*\).*/\1\2/p' Include/patchlevel.h)
DOTTED=${DLL_VERSION:0:1}.${DLL_VERSION:1}
CFLAGS=("${WINFLAGS[@]}" -IInclude -IInclude/internal -IPC -IPython
        -DWIN32 -D_USRDLL -DPy_BUILD_CORE -DPy_BUILD_CORE_BUILTIN -DPy_ENABLE_SHARED
        "-DMS_DLL_ID=\"$DOTTED\"" '-DPY3_DLLNAME=L"python3"')
# zlib is left out (Debian's source has no copy of it for Windows).
sources=$(grep -o 'ClCompile Include="[^"]*"' PCbuild/pythoncore.vcxproj | sed 's/.*="\.\.\\\(.*\)"/\1/' |
          tr '\\' '/' | grep -v -e zlib)
mkdir -p "$WORK/obj"
compile() {
  local extra=()
  case $1 in
    Modules/getpath.c) extra=(-DPREFIX=NULL -DEXEC_PREFIX=NULL -DVERSION=NULL '-DVPATH="..\\.."'
                              '-DPYDEBUGEXT=""' '-DPLATLIBDIR="DLLs"') ;;
    Python/sysmodule.c) extra=('-DVPATH="..\\.."') ;;
  esac
  $CC "${CFLAGS[@]}" "${extra[@]}" -w -c "$1" -o "$WORK/obj/${1//\//_}.o" || touch "$WORK/failed"
}
for source in $sources; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  compile "$source" &
done
wait
[ ! -e "$WORK/failed" ]
$CC -shared -static-libgcc -o "$STAGE/python/python$DLL_VERSION.dll" "$WORK"/obj/*.o \
  -Wl,--out-implib,"$STAGE/python/libs/libpython$DLL_VERSION.dll.a" \
  -lversion -lws2_32 -lpathcch -lbcrypt -ladvapi32 -lshell32 -lole32 -loleaut32
$CC "${WINFLAGS[@]}" -municode -IInclude -IPC -o "$STAGE/python/python.exe" Programs/python.c \
  "$STAGE/python/libs/libpython$DLL_VERSION.dll.a"
cp -r Include "$STAGE/python/include"
cp PC/pyconfig.h "$STAGE/python/include/"
# The standard library without its test suite and the GUI tools.
tar -C Lib --exclude=test --exclude=idlelib --exclude=tkinter --exclude=turtledemo \
  --exclude=__pycache__ -cf - . | (mkdir "$STAGE/python/Lib" && tar -C "$STAGE/python/Lib" -xf -)

touch "$STAGE/done"
rm -rf "$OUT"
mv "$STAGE" "$OUT"
echo "$OUT"
